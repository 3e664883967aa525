// The catalog check: for a list of catalog keys, whether the signed-in Apple
// ID can obtain each application. Keys resolve through the server in batches
// of 25, each application is asked of the App Store client's version list one
// after the other, 700 ms apart, and every verdict goes to the window as the
// event "catalog-check" as soon as it is known. Verdicts feed the resolve
// cache, so catalog_take needs no request for what a check found available.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads/downloads.hpp"
#include "downloads/version_checks.hpp"
#include "library/catalog_resolve.hpp"
#include "util/json.hpp"

namespace tamrisk::catalog {

// Set by catalog_check_cancel, cleared when a check starts its work; read by
// the running check and its client runs.
extern std::atomic<bool> check_cancelled;

inline constexpr std::string_view kCheckEvent = "catalog-check";
inline constexpr std::chrono::milliseconds kCheckSpacing{700};

// The answer of catalog_check: {"stop": null} or {"stop": [code, message]}.
struct CheckResult {
  std::optional<std::pair<std::string, std::string>> stop;
  Json serialize() const;
};

// What a check takes from outside, replaceable in tests.
struct CheckDeps {
  AccountSource account;
  BatchResolver resolve;
  std::function<downloads::CheckVerdict(const std::string&)> list_versions;
  std::function<void(const Json&)> emit;  // one "catalog-check" payload
  std::function<void(std::chrono::milliseconds)> pause;
};

// The body of catalog_check; holds the operation-running flag of `state`
// from its busy check to its answer.
app::CmdResult<CheckResult> catalog_check(downloads::DownloadControl& state, const std::vector<std::string>& keys,
                                          const CheckDeps& deps);

// The App Store client's version list for one application as the check asks
// it: only once the sign-in preparation is ready, cut short by check_cancelled.
downloads::CheckVerdict ask_versions(const std::string& app_store_id);

// The check's commands: catalog_check, catalog_check_cancel.
const std::vector<app::Command>& check_commands();

}  // namespace tamrisk::catalog
