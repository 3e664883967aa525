#include "downloads/queue.hpp"

#include <algorithm>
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

void remove_partial_files(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator dir(root, ec), end; !ec && dir != end; dir.increment(ec)) {
    std::error_code e2;
    if (!dir->is_directory(e2) || dir->is_symlink(e2) || !is_queue_folder_name(dir->path().filename().string()))
      continue;
    bool removed = false;
    for (fs::directory_iterator f(dir->path(), e2), fend; !e2 && f != fend; f.increment(e2)) {
      std::error_code e3;
      const std::string name = f->path().filename().string();
      if (name.size() > kPartialSuffix.size() && name.ends_with(kPartialSuffix) && f->is_regular_file(e3) &&
          !f->is_symlink(e3))
        removed = fs::remove(f->path(), e3) || removed;
    }
    // A folder that held nothing else goes too.
    if (removed && fs::is_empty(dir->path(), e2) && !e2) fs::remove(dir->path(), e2);
  }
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
  // partial package left in a queue folder is the remains of a download that
  // ended with the program, or a checked one whose move failed, which nothing
  // lists and no message names. Neither is of use to anyone.
  for (const char* kind : {"Downloads", "PersonalDownloads"}) remove_partial_files(*app_data / kind);
  const fs::path root = *app_data / (personal ? "PersonalDownloads" : "Downloads");
  const auto id = platform::uuid_v4();
  if (!id) return util::Err{download_folder_error()};
  const fs::path folder = root / *id;
  std::error_code ec;
  ec = util::create_private_dirs(folder);
  if (ec) return util::Err{download_folder_error()};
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
  if (folder) {
    std::error_code ec;
    if (fs::is_empty(*folder, ec) && !ec) fs::remove(*folder, ec);
  }
  return util::Unit{};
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
