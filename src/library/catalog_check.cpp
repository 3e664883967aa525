#include "library/catalog_check.hpp"

#include <algorithm>
#include <thread>


namespace tamrisk::catalog {

std::atomic<bool> check_cancelled{false};

namespace {

using downloads::CheckVerdict;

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

downloads::CheckVerdict ask_versions(const std::string& app_store_id) {
  return downloads::list_versions(app_store_id, check_cancelled, downloads::registered_preparation());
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
         deps.list_versions = ask_versions;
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
