#include "library/catalog_check.hpp"

#include <algorithm>
#include <thread>

#include "app/process.hpp"
#include "platform/process.hpp"

namespace tamrisk::catalog {

std::atomic<bool> check_cancelled{false};

namespace {

using downloads::CheckVerdict;
namespace stops = downloads::check_stops;

constexpr std::pair<std::string_view, std::string_view> kCancelled{"cancelled", "Проверка остановлена."};
constexpr std::pair<std::string_view, std::string_view> kSignIn{"apple_login",
                                                                "Войдите в Apple ID, чтобы проверить доступность."};

CheckResult stopped(std::string_view code, std::string_view message) {
  return CheckResult{std::pair{std::string(code), std::string(message)}};
}
CheckResult stopped(std::pair<std::string_view, std::string_view> stop) { return stopped(stop.first, stop.second); }

std::string_view status_name(CheckVerdict::Kind kind) {
  switch (kind) {
    case CheckVerdict::Kind::available:
      return "available";
    case CheckVerdict::Kind::unavailable:
      return "unavailable";
    default:
      return "unknown";
  }
}

Json check_event(const std::string& key, std::string_view status) {
  Json e = Json::object();
  e["key"] = key;
  e["status"] = std::string(status);
  return e;
}

bool is_digits(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs the check's batches; the caller holds the operation flag.
app::CmdResult<CheckResult> run_check(const std::vector<std::string>& keys, const CheckDeps& deps) {
  auto& cache = resolve_cache();
  for (std::size_t start = 0; start < keys.size(); start += kBatchKeys) {
    const std::vector<std::string> batch(
        keys.begin() + static_cast<std::ptrdiff_t>(start),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kBatchKeys)));
    auto status = deps.account();
    if (!status) return util::Err{std::move(status).error()};
    const auto& account = status.value();
    if (!account.available || (!account.dsid && !account.email_hash)) return stopped(kSignIn);
    const std::string account_key = account.dsid ? *account.dsid : *account.email_hash;
    {
      std::lock_guard lock(cache.mu);
      if (!cache.account || *cache.account != account_key) {
        cache.account = account_key;
        cache.entries.clear();
      }
    }
    if (check_cancelled.load()) return stopped(kCancelled);

    auto resolved = deps.resolve(batch);
    if (!resolved) return util::Err{std::move(resolved).error()};
    for (const auto& key : batch) {
      const bool carried = std::any_of(resolved->begin(), resolved->end(), [&](const ResolvedApp& a) { return a.key == key; });
      if (!carried) deps.emit(check_event(key, "gone"));
    }
    for (const auto& app : resolved.value()) {
      if (check_cancelled.load()) return stopped(kCancelled);
      const CheckVerdict verdict = deps.list_versions(app.app_store_id);
      if (verdict.kind == CheckVerdict::Kind::cancelled) return stopped(kCancelled);
      if (verdict.kind == CheckVerdict::Kind::stop) return stopped(verdict.stop.code, verdict.stop.message);
      {
        // The binding is compared again: a take or a sign-out may have come between.
        std::lock_guard lock(cache.mu);
        if (cache.account && *cache.account == account_key) {
          if (verdict.kind == CheckVerdict::Kind::available)
            cache.entries.insert_or_assign(app.key, app);
          else
            cache.entries.erase(app.key);
        }
      }
      deps.emit(check_event(app.key, status_name(verdict.kind)));
      deps.pause(kCheckSpacing);
    }
  }
  return CheckResult{};
}

}  // namespace

Json CheckResult::serialize() const {
  Json o = Json::object();
  o["stop"] = stop ? Json::array({stop->first, stop->second}) : Json(nullptr);
  return o;
}

app::CmdResult<CheckResult> catalog_check(downloads::DownloadControl& state, const std::vector<std::string>& keys,
                                          const CheckDeps& deps) {
  if (auto valid = validate_keys(keys, kCheckLimit); !valid) return util::Err{std::move(valid).error()};
  auto guard = state.ensure_not_busy();
  if (!guard) return util::Err{std::move(guard).error()};
  check_cancelled.exchange(false);
  return run_check(keys, deps);  // the guard gives the flag back on every way out
}

CheckVerdict list_app_versions(const std::string& app_store_id) {
  if (check_cancelled.load()) return CheckVerdict::cancelled();
  if (!is_digits(app_store_id)) return CheckVerdict::unknown();
  const auto tool = process::find_tool("ipatool");
  if (!tool) return CheckVerdict::stopped(stops::kToolMissing);
  return list_app_versions_at(*tool, app_store_id);
}

CheckVerdict list_app_versions_at(const std::filesystem::path& tool, const std::string& app_store_id) {
  if (check_cancelled.load()) return CheckVerdict::cancelled();
  if (!is_digits(app_store_id)) return CheckVerdict::unknown();
  platform::SpawnSpec spec;
  spec.program = tool;
  spec.args = {"--format", "json", "--non-interactive", "list-versions", "--app-id", app_store_id, "--platform", "iphone"};
  auto child = platform::Child::spawn(spec);
  if (!child) return CheckVerdict::stopped(stops::kToolMissing);
  // From here every way out kills and reaps the client (the Child does on scope exit).
  const auto deadline = platform::Clock::now() + downloads::kRunLimit;
  // Output is read as every client run reads it (kept up to its cap, the rest
  // drained), so the client never blocks on a full pipe.
  auto streams = downloads::capture_child_output(child->take_stdout(), child->take_stderr(), deadline, &check_cancelled);
  if (!streams) return check_cancelled.load() ? CheckVerdict::cancelled() : CheckVerdict::stopped(stops::kTimeout);
  bool success = false;
  for (;;) {
    const auto now = platform::Clock::now();
    auto exited = child->wait_until(std::min(deadline, now + kCancelPoll));
    if (!exited) return CheckVerdict::stopped(stops::kToolMissing);
    if (exited->has_value()) {
      success = (*exited)->success();
      break;
    }
    if (check_cancelled.load()) return CheckVerdict::cancelled();
    if (platform::Clock::now() >= deadline) return CheckVerdict::stopped(stops::kTimeout);
  }
  std::string output = std::move(streams->first);
  output.push_back('\n');
  output += streams->second;
  return downloads::parse_version_list(success, output);
}

const std::vector<app::Command>& check_commands() {
  static const std::vector<app::Command> table = {
      {"catalog_check", app::Runs::async,
       [](app::Call& c) {
         const auto keys = c.arg<std::vector<std::string>>("keys");
         auto state = c.state<downloads::DownloadControl>("state");
         const auto client = server::Client::process();
         shell::AppHandle& window = c.app();
         CheckDeps deps;
         deps.account = [] { return downloads::account_status(); };
         deps.resolve = [&client](const std::vector<std::string>& batch) { return resolve(*client, batch); };
         deps.list_versions = list_app_versions;
         deps.emit = [&window](const Json& payload) {
           try {
             window.emit(kCheckEvent, payload);
           } catch (const std::exception&) {
             // A lost event is not the check's failure.
           }
         };
         deps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
         return app::answer(catalog_check(*state, keys, deps), [](CheckResult&& r) { return r.serialize(); });
       }},
      {"catalog_check_cancel", app::Runs::sync,
       [](app::Call&) {
         check_cancelled.exchange(true);
         return app::ok();
       }},
  };
  return table;
}

}  // namespace tamrisk::catalog
