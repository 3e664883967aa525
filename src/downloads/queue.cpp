#include "downloads/queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/command_error.hpp"
#include "core/email.hpp"
#include "devices/account_snapshot.hpp"
#include "platform/uuid.hpp"
#include "util/atomic_file.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;

bool is_bundle_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::optional<devices::AppRef> app_ref(const std::optional<AppOfRequest>& app) {
  if (!app) return std::nullopt;
  return devices::AppRef{app->bundle_id, app->app_store_id};
}

AccountAttribution attribution_of(const devices::BoundAccount& a) { return {a.dsid, a.email_hash, a.email_masked}; }

// Trimmed, same length, equal ignoring ASCII case.
bool same_email(std::string_view a, std::string_view b) {
  return util::equals_ignoring_ascii_case(util::trim_white_space(a), util::trim_white_space(b));
}

bool any_flag_set(const DownloadControl& s) {
  return s.operation_running->load() || s.installing.load() || s.transfer_open.load();
}

constexpr std::string_view kPartialSuffix = ".partial.ipa";
constexpr const char* kQueueKinds[] = {"Downloads", "PersonalDownloads"};

// The name download preparation gives a queue folder: a lower-case UUID.
bool is_queue_folder_name(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// What a download leaves when it ends with the program: the partial package
// ("<id>.partial.ipa") and the App Store client's own temporary files beside
// it, whose names begin with the partial package's name and a dot.
bool is_partial_leftover(std::string_view name) {
  const auto at = name.find(kPartialSuffix);
  if (at == std::string_view::npos || at == 0) return false;
  const auto rest = name.substr(at + kPartialSuffix.size());
  return rest.empty() || (rest.front() == '.' && rest.size() > 1);
}

bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// The mark of a queue folder: "<kind>-<uuid>" in the marks folder.
std::optional<fs::path> mark_of(const fs::path& folder) {
  const std::string id = folder.filename().string();
  const std::string kind = folder.parent_path().filename().string();
  if (!is_queue_folder_name(id) ||
      std::none_of(std::begin(kQueueKinds), std::end(kQueueKinds), [&](const char* k) { return kind == k; }))
    return std::nullopt;
  return queue_marks_dir(folder.parent_path().parent_path()) / (kind + "-" + id);
}

// The queue folder a mark's name names, when it is one.
std::optional<fs::path> folder_of_mark(const fs::path& app_data, std::string_view name) {
  for (const char* kind : kQueueKinds) {
    const std::string_view k(kind);
    if (name.size() == k.size() + 37 && name.substr(0, k.size()) == k && name[k.size()] == '-' &&
        is_queue_folder_name(name.substr(k.size() + 1)))
      return app_data / kind / std::string(name.substr(k.size() + 1));
  }
  return std::nullopt;
}

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
PrepareProbe& probe_slot() {
  static PrepareProbe p;
  return p;
}

// Waits for the sign-in preparation as long as it makes progress.
app::CmdResult<util::Unit> wait_for_preparation(DownloadControl& state, const PrepareProbe& probe,
                                                const PrepareWait& wait) {
  state.stop.exchange(false);
  auto view = probe ? probe() : std::nullopt;
  if (!view) return util::Unit{};
  std::uint64_t done = view->done;
  int ticks = 0;
  while (ticks < wait.ticks) {
    if (view->ready) return util::Unit{};
    if (state.stop.load() || view->reason == "missing_tool") break;
    std::this_thread::sleep_for(wait.tick);
    view = probe();
    if (!view) return util::Unit{};  // the preparation went away: nothing left to wait for
    if (view->done > done) {
      done = view->done;
      ticks = 0;
    } else {
      ++ticks;
    }
  }
  if (ticks >= wait.ticks && view->ready) return util::Unit{};
  if (state.stop.load()) return app::fail("cancelled", "Очередь остановлена.");
  if (view->reason == "missing_tool") return app::fail("missing_tool", "Вход в аккаунт недоступен. Переустановите приложение.");
  return app::fail("login_prepare", "Программа ещё готовит файлы для связи с Apple. Проверьте интернет и повторите.");
}

}  // namespace

bool is_version_text(std::string_view text) {
  constexpr std::size_t kMaxVersionChars = 64;
  std::size_t chars = 0;
  bool ok = true;
  util::for_each_code_point(text, [&](char32_t cp) {
    if (util::is_control(cp) || ++chars > kMaxVersionChars) ok = false;
    return ok;
  });
  return ok;
}

bool validate_download_request(const DownloadRequest& r) {
  // An empty external version id asks for the latest version, as none does.
  if (r.external_version_id && !r.external_version_id->empty() && !util::is_decimal_id(*r.external_version_id))
    return false;
  if (r.version && !is_version_text(*r.version)) return false;
  // Leading zeros pass ("00", "012"): the package check compares the ids as numbers.
  const auto& sid = r.app_store_id;
  if (sid.empty() || sid.size() > 20 || !util::all_ascii_digits(sid) || sid == "0") return false;
  const auto& bid = r.bundle_id;
  if (bid.empty() || bid.size() > 255 || !std::all_of(bid.begin(), bid.end(), is_bundle_char)) return false;
  return true;
}

app::CmdResult<std::optional<AccountAttribution>> account_snapshot_error(const std::optional<ExpectedAccount>& expected,
                                                                         const std::optional<AppOfRequest>& app) {
  if (!expected) return std::optional<AccountAttribution>();
  if (!expected->binding_token) return app::fail("account_snapshot", "Обновите сведения об аккаунте с телефона.");
  auto binding = devices::check_account_snapshot(*expected->binding_token, app_ref(app));
  if (!binding) return util::Err{std::move(binding).error()};
  if (!binding->account) return std::optional<AccountAttribution>();
  return std::optional<AccountAttribution>(attribution_of(*binding->account));
}

std::optional<AccountAttribution> matches_expected_account(const std::optional<ExpectedAccount>& expected,
                                                           const AppOfRequest& app) {
  if (!expected || !expected->binding_token) return std::nullopt;
  auto found = devices::check_account_snapshot_for_download(*expected->binding_token, app_ref(app));
  if (!found || !found->has_value()) return std::nullopt;
  AccountAttribution a = attribution_of(**found);
  if (expected->dsid && a.dsid && *expected->dsid == *a.dsid) {
    if (!(expected->email_hash && a.email_hash && *expected->email_hash == *a.email_hash)) a.email_hash.reset();
    return a;
  }
  if (expected->email_hash && a.email_hash && *expected->email_hash == *a.email_hash) return a;
  return std::nullopt;
}

app::CmdResult<std::optional<std::string>> saved_account_error(bool use_saved,
                                                               const std::optional<std::string>& saved_account) {
  std::optional<std::string> usable;
  if (saved_account) {
    std::string text = util::ascii_lower(util::trim_white_space(*saved_account));
    if (util::email_hash(text)) usable = std::move(text);
  }
  if (use_saved && usable) return usable;
  if (!use_saved && !usable) return std::optional<std::string>();
  return app::fail("saved_account", "Выберите, под каким Apple ID сохранены файлы.");
}

app::CommandError download_folder_error() { return {"folder", "Не удалось подготовить папку скачивания."}; }

bool account_matches(const AccountAttribution& a, const AppleAccount& account) {
  if (!account.available) return false;
  if (a.dsid && account.dsid) return *a.dsid == *account.dsid;
  return a.email_hash && account.email_hash && *a.email_hash == *account.email_hash;
}

app::CmdResult<QueueRecord> check_account_unchanged(DownloadControl& state, const IpatoolRunner& run) {
  std::optional<QueueRecord> queue;
  {
    std::lock_guard lock(state.queue_mutex);
    queue = state.queue;
  }
  if (!queue) return app::fail("account", "Начните перенос заново, чтобы проверить аккаунт копии.");
  auto account = account_status(run);
  if (!account) return util::Err{std::move(account).error()};
  const bool unchanged = queue->recorded_email
                             ? account->available && account->email && same_email(*account->email, *queue->recorded_email)
                             : !account->available && queue->saved_only;
  if (!unchanged)
    return app::fail("account_changed",
                     "Аккаунт изменился. Начните перенос заново: копии другого аккаунта автоматически не используются.");
  return std::move(*queue);
}

void set_preparation_probe(PrepareProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

PrepareProbe preparation_probe() {
  std::lock_guard lock(probe_mutex());
  return probe_slot();
}

fs::path queue_marks_dir(const fs::path& app_data) { return app_data / "queue-folders"; }

void clear_queue_folder(const fs::path& folder) {
  const auto mark = mark_of(folder);
  // Marks are read and removed only in a folder of the program's own: one
  // that is a link leads where nothing is the program's.
  if (!mark || !is_plain_folder(mark->parent_path())) return;
  std::error_code ec;
  if (is_plain_folder(folder)) {
    for (fs::directory_iterator f(folder, ec), end; !ec && f != end; f.increment(ec)) {
      std::error_code e2;
      if (is_partial_leftover(f->path().filename().string()) && f->is_regular_file(e2) && !f->is_symlink(e2))
        fs::remove(f->path(), e2);
    }
    // A folder that holds nothing else goes too.
    std::error_code e3;
    if (fs::is_empty(folder, e3) && !e3) fs::remove(folder, e3);
  }
  // Nothing writes there any more: the folder is no longer this program's to clear.
  fs::remove(*mark, ec);
}

void clear_earlier_queues(const fs::path& app_data) {
  const fs::path marks = queue_marks_dir(app_data);
  if (!is_plain_folder(marks)) return;
  // Only marks count; whatever else lies there is not the program's to take.
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator m(marks, ec), end; !ec && m != end; m.increment(ec)) {
    std::error_code e2;
    if (!m->is_regular_file(e2) || m->is_symlink(e2)) continue;
    if (auto folder = folder_of_mark(app_data, m->path().filename().string())) folders.push_back(*folder);
  }
  for (const auto& folder : folders) clear_queue_folder(folder);
}

app::CmdResult<fs::path> prepare_downloads(const std::optional<fs::path>& app_data, DownloadControl& state,
                                           const PrepareArgs& args, const PrepareProbe& probe,
                                           const IpatoolRunner& run, const PrepareWait& wait) {
  auto saved = saved_account_error(args.use_saved, args.saved_account);
  if (!saved) return util::Err{std::move(saved).error()};
  auto expected = account_snapshot_error(args.expected_account);
  if (!expected) return util::Err{std::move(expected).error()};
  auto account = account_status(run);
  if (!account) return util::Err{std::move(account).error()};
  if (!args.use_saved) {
    if (!*expected) {
      if (!account->available) return app::fail("account", "Войдите в аккаунт перед скачиванием.");
    } else if (!account_matches(**expected, *account)) {
      return app::fail("account_mismatch",
                       "Войдите в аккаунт прежней покупки. Текущий вход не подтверждает нужный аккаунт.");
    }
  }
  if (any_flag_set(state)) return app::fail("busy", "Перенос уже выполняется.");
  if (!args.use_saved) {
    if (auto ready = wait_for_preparation(state, probe, wait); !ready) return util::Err{std::move(ready).error()};
  }

  std::lock_guard flags(state.flags_mutex);
  if (any_flag_set(state)) return app::fail("busy", "Перенос уже выполняется.");
  const bool personal = state.personal_mode.load();
  if (args.mode && *args.mode != (personal ? "personal" : "service"))
    return app::fail("mode", "Проверьте режим аккаунта.");
  if (!app_data) return app::fail("folder", std::string(app::kNoDataFolderText));
  // No download runs now (none can start without a queue's folder): a
  // partial package left in an earlier queue's folder is the remains of a
  // download that ended with the program, or a checked one whose move failed,
  // which nothing lists and no message names. Neither is of use to anyone.
  clear_earlier_queues(*app_data);
  const fs::path root = *app_data / (personal ? "PersonalDownloads" : "Downloads");
  const auto id = platform::uuid_v4();
  if (!id) return util::Err{download_folder_error()};
  const fs::path folder = root / *id;
  // The mark comes first, so that a folder never stands without one (the
  // program may end anywhere): a mark without its folder is merely dropped
  // by the next clean-up. It is made only in a plain folder of marks.
  const fs::path mark = *mark_of(folder);
  if (util::create_private_dirs(mark.parent_path()) || !is_plain_folder(mark.parent_path()))
    return util::Err{download_folder_error()};
  const int made = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) return util::Err{download_folder_error()};
  ::close(made);
  std::error_code ec;
  if (util::create_private_dirs(folder)) {
    fs::remove(mark, ec);
    return util::Err{download_folder_error()};
  }
  {
    std::lock_guard lock(state.folder_mutex);
    state.folder = folder;
  }
  {
    std::lock_guard lock(state.queue_mutex);
    QueueRecord q;
    if (account->available) q.recorded_email = account->email;
    q.saved_account = std::move(*saved);
    q.expected_account = std::move(*expected);
    q.saved_only = args.use_saved;
    state.queue = std::move(q);
  }
  state.stop.exchange(false);
  state.transfer_open.exchange(true);
  return folder;
}

app::CmdResult<util::Unit> end_transfer(DownloadControl& state) {
  std::lock_guard flags(state.flags_mutex);
  if (state.operation_running->load() || state.installing.load())
    return app::fail("busy", "Дождитесь завершения скачивания и установки.");
  state.transfer_open.exchange(false);
  {
    std::lock_guard lock(state.queue_mutex);
    state.queue.reset();
  }
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state.folder_mutex);
    folder = std::exchange(state.folder, std::nullopt);
  }
  // No download runs now: what one left goes, and the folder with it when
  // nothing else is there.
  if (folder) clear_queue_folder(*folder);
  return util::Unit{};
}

void end_for_exit(DownloadControl& state, std::chrono::milliseconds wait) {
  state.stop.exchange(true);
  // While a queue is open, the operation flag is a download's.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  if (state.transfer_open.load()) {
    while (state.operation_running->load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (state.operation_running->load()) return;
  }
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state.folder_mutex);
    folder = state.folder;
  }
  if (folder) clear_queue_folder(*folder);
}

const std::vector<app::Command>& queue_commands() {
  static const std::vector<app::Command> table = {
      {"prepare_downloads", app::Runs::async,
       [](app::Call& c) {
         PrepareArgs args;
         args.mode = c.arg<std::optional<std::string>>("mode");
         args.use_saved = c.arg<bool>("useSaved");
         args.expected_account = c.arg<std::optional<ExpectedAccount>>("expectedAccount");
         args.saved_account = c.arg<std::optional<std::string>>("savedAccount");
         auto state = c.state<DownloadControl>("state");
         return app::answer(prepare_downloads(c.app().app_data_dir(), *state, args, preparation_probe()),
                            [](fs::path&& p) { return Json(util::utf8_lossy(p.string())); });
       }},
      {"end_transfer", app::Runs::async,
       [](app::Call& c) {
         auto state = c.state<DownloadControl>("state");
         return app::answer(end_transfer(*state), [](util::Unit&&) { return Json(nullptr); });
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads
