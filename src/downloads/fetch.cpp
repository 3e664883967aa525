#include "downloads/fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tool_lookup.hpp"
#include "downloads/queue.hpp"
#include "downloads/verify.hpp"
#include "history/live.hpp"
#include "platform/runtime.hpp"
#include "update/required.hpp"
#include "util/text.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "Скачивание остановлено. Неполный пакет удалён.";

// The partial file goes on every way out unless it became the package.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    std::error_code ec;
    // The client's own part file beside it, left when the client was killed.
    fs::remove(path_.string() + ".tmp", ec);
    if (keep_) return;
    fs::remove(path_, ec);  // best effort: a leftover is removed by the next preparation
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// Runs `fn` as a task of the runtime; its result comes through the future.
template <class F>
auto spawn_task(F fn) -> std::future<decltype(fn())> {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  platform::Runtime::get().spawn(platform::Task([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }));
  return future;
}

std::string taken(std::future<std::string>& f) {
  try {
    return f.get();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

DownloadResult stopped_result(const std::atomic<bool>& stop) {
  return download_error(stop.load() ? "cancelled" : "stop", kStopped, 0);
}

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::optional<fs::path> find_ipatool() { return process::find_tool("ipatool"); }

app::CmdResult<fs::path> missing_tool_error(const ToolLookup& lookup) {
  auto tool = lookup();
  if (!tool) return app::fail("missing_tool", "Скачивание недоступно. Переустановите приложение.");
  return std::move(*tool);
}

app::CmdResult<platform::Child> download_start_error(util::Result<platform::Child, std::error_code> started) {
  if (!started) return app::fail("launch_failed", "Не удалось запустить скачивание.");
  return std::move(started).value();
}

app::CommandError save_ipa_error() { return {"save", "Не удалось сохранить проверенный IPA."}; }

fs::path partial_path(const fs::path& folder, std::string_view app_store_id) {
  return folder / (std::string(app_store_id) + ".partial.ipa");
}

fs::path package_path(const fs::path& folder, std::string_view app_store_id) {
  return folder / (std::string(app_store_id) + ".ipa");
}

app::CmdResult<DownloadResult> download(shell::AppHandle& app, DownloadControl& state, const DownloadRequest& request,
                                        const std::optional<ExpectedAccount>& purchase_account,
                                        std::atomic<bool>& started, const IpatoolRunner& run,
                                        const ToolLookup& lookup, const DownloadTimings& timings) {
  if (!validate_download_request(request))
    return app::fail("invalid_app", "Некорректный App Store ID или идентификатор приложения.");
  bool idle = false;
  if (!state.operation_running->compare_exchange_strong(idle, true, std::memory_order_seq_cst))
    return app::fail("busy", "Уже выполняется другая операция.");
  OperationGuard running(state.operation_running);

  if (state.stop.load()) return download_error("cancelled", "Очередь остановлена.", 0);
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state.folder_mutex);
    folder = state.folder;
  }
  if (!folder) return app::fail("folder", "Сначала подготовьте папку скачивания.");
  auto queue = check_account_unchanged(state, run);
  if (!queue) return util::Err{std::move(queue).error()};
  if (queue->saved_only)
    return app::fail("saved_only", "Эта часть ставится из сохранённых файлов, скачивание не выполняется.");
  const AppOfRequest app_of{request.bundle_id, request.app_store_id};
  std::optional<AccountAttribution> snapshot;
  if (request.expected_account) {
    auto s = account_snapshot_error(request.expected_account, app_of);
    if (!s) return util::Err{std::move(s).error()};
    snapshot = std::move(*s);
  }
  auto account = account_status(run);
  if (!account) return util::Err{std::move(account).error()};
  for (const auto* candidate : {&queue->expected_account, &snapshot}) {
    if (*candidate && !account_matches(**candidate, *account))
      return app::fail("account_mismatch", "Для этого приложения нужен другой Apple Account. Скачивание не началось.");
  }
  const std::optional<std::string> account_email =
      state.personal_mode.load() ? std::nullopt : queue->recorded_email;

  PartialFile partial(partial_path(*folder, request.app_store_id));
  const fs::path package = package_path(*folder, request.app_store_id);
  auto slot = state.progress_record;
  {
    std::lock_guard lock(slot->mutex);
    slot->value = {};
    slot->value.app_store_id = request.app_store_id;
    slot->value.phase = "requesting";
  }
  if (auto required = app_update::update_required_message()) return util::Err{std::move(*required)};
  auto tool = missing_tool_error(lookup);
  if (!tool) return util::Err{std::move(tool).error()};

  const bool specific_version = has_text(request.external_version_id);
  platform::SpawnSpec spec;
  spec.program = *tool;
  spec.own_group = true;
  spec.term_grace = kClientEndGrace;
  spec.args = {"--format", "json", "download", "--app-id", request.app_store_id,
               "--platform", "iphone", "--output", partial.path().string()};
  if (specific_version) {
    spec.args.push_back("--external-version-id");
    spec.args.push_back(*request.external_version_id);
  }
  auto spawned = download_start_error(platform::Child::spawn(spec));
  if (!spawned) return util::Err{std::move(spawned).error()};
  platform::Child child = std::move(spawned).value();
  started.store(true);
  history::note_item_status(app, request.bundle_id, "downloading");

  // Once the client has ended, its streams are read a short while longer and
  // then dropped: what it left behind may still hold them open.
  auto cut = std::make_shared<std::atomic<bool>>(false);
  auto out_pump = spawn_task([fd = std::make_shared<platform::UniqueFd>(child.take_stdout()), slot, cut] {
    return download_progress::pump_output(std::move(*fd), slot->mutex, slot->value, cut.get());
  });
  auto err_reader = spawn_task([fd = std::make_shared<platform::UniqueFd>(child.take_stderr()), cut] {
    return read_pipe_to_end(std::move(*fd), cut.get());
  });
  auto drain_readers = [&] {
    const auto until = Clock::now() + timings.drain;
    for (auto* f : {&out_pump, &err_reader})
      if (f->wait_until(until) != std::future_status::ready) cut->store(true);
  };
  auto settle_readers = [&] {
    drain_readers();
    (void)taken(out_pump);
    (void)taken(err_reader);
  };

  const auto start = Clock::now();
  auto last_sample = start;
  auto last_progress = start;
  std::uint64_t sample_bytes = 0;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    if (state.stop.load() || Clock::now() - start > timings.limit) {
      child.kill_and_reap();
      settle_readers();
      return stopped_result(state.stop);
    }
    {
      std::lock_guard lock(slot->mutex);
      auto& p = slot->value;
      if (auto size = size_of(partial.path())) p.bytes = std::max(p.bytes, *size);
      const auto now = Clock::now();
      const double since_sample = std::chrono::duration<double>(now - last_sample).count();
      if (since_sample >= 1.0) {
        p.speed_bytes_per_second =
            static_cast<double>(p.bytes > sample_bytes ? p.bytes - sample_bytes : 0) / since_sample;
        if (p.bytes > sample_bytes) last_progress = now;
        sample_bytes = p.bytes;
        last_sample = now;
      }
      p.elapsed_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      p.seconds_since_progress =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last_progress).count());
    }
    auto polled = child.try_wait();
    if (!polled) {
      child.kill_and_reap();
      settle_readers();
      return app::fail("download_failed", "Не удалось получить результат скачивания.");
    }
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    std::this_thread::sleep_for(timings.poll);
  }

  drain_readers();
  std::string output = taken(out_pump);
  output += taken(err_reader);
  if (!status->success()) {
    std::optional<AccountAttribution> purchase = matches_expected_account(request.expected_account, app_of);
    if (!purchase) purchase = matches_expected_account(purchase_account, app_of);
    DownloadResult r = classify_download_error(util::utf8_lossy(output));
    r = purchase_refusal_error(std::move(r), purchase, *account);
    r.version_retry = is_store_unavailability(r, specific_version);
    return r;
  }

  {
    std::lock_guard lock(slot->mutex);
    slot->value.phase = "verifying";
    if (auto size = size_of(partial.path())) slot->value.bytes = *size;
    slot->value.speed_bytes_per_second = 0;
  }
  auto verifying = platform::Runtime::get().spawn_blocking(
      [path = partial.path().string(), req = request] { return verify_blocking(path, req); });
  VerifyResult verified = util::Unit{};
  try {
    verified = verifying.get();
  } catch (const std::exception&) {
    return app::fail("verification", "Не удалось проверить IPA.");
  }
  if (!verified) return download_error("error", verified.error(), 0);
  if (state.stop.load()) return download_error("cancelled", "Скачивание остановлено.", 0);

  std::error_code ec;
  fs::rename(partial.path(), package, ec);
  // The verified bytes stay where they are when the move fails; the next
  // preparation clears what is left.
  partial.keep();
  if (ec) return util::Err{save_ipa_error()};

  DownloadResult r = download_error("ready", "Пакет скачан. App Store ID, bundle ID и целостность проверены.", 0);
  r.bytes = size_of(package).value_or(0);
  r.version = read_package_version(package).value_or("");
  const auto from_package = specific_version ? std::nullopt : read_package_external_version(package);
  const PackageSidecar sidecar = make_sidecar(request, r.bytes, r.version, from_package, account_email);
  r.external_version_id = sidecar.external_version_id;
  if (write_sidecar(package, sidecar)) {
    fs::remove(package, ec);
    return app::fail("save", "Не удалось сохранить сведения установочного файла. Повторите скачивание.");
  }
  return r;
}

app::CmdResult<util::Unit> open_download_folder(const std::optional<fs::path>& app_data, DownloadControl& state,
                                                const fs::path& opener, std::chrono::milliseconds limit) {
  fs::path folder;
  {
    std::lock_guard lock(state.folder_mutex);
    if (state.folder) {
      folder = *state.folder;
    } else if (app_data) {
      folder = *app_data / "Downloads";
    }
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
      return app::fail("folder", "Папка скачивания ещё не создана.");
  }
  platform::SpawnSpec spec;
  spec.program = opener;
  spec.args = {folder.string()};
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  auto child = platform::Child::spawn(spec);
  if (!child) return app::fail("folder", "Не удалось открыть папку.");
  auto ended = child->wait_until(Clock::now() + limit);
  if (!ended || !ended->has_value() || !(*ended)->success()) {
    child->kill_and_reap();
    return app::fail("folder", "Не удалось открыть папку.");
  }
  return util::Unit{};
}

const std::vector<app::Command>& fetch_commands() {
  static const std::vector<app::Command> table = {
      {"download_app", app::Runs::async,
       [](app::Call& c) {
         (void)c.arg<std::string>("queueId");  // required, though nothing reads it back
         const auto request = c.arg<DownloadRequest>("request");
         const auto purchase = c.arg<std::optional<ExpectedAccount>>("purchaseAccount");
         auto state = c.state<DownloadControl>("state");
         if (auto required = app_update::update_required_message()) return app::fail_with(std::move(*required));
         std::atomic<bool> started{false};
         auto r = download(c.app(), *state, request, purchase, started);
         if (!r) return app::fail_with(std::move(r).error());
         r->started = started.load();
         return app::ok(r->serialize());
       }},
      {"open_download_folder", app::Runs::async,
       [](app::Call& c) {
         auto state = c.state<DownloadControl>("state");
         return app::answer(open_download_folder(c.app().app_data_dir(), *state),
                            [](util::Unit&&) { return Json(nullptr); });
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads
