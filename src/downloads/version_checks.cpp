#include "downloads/version_checks.hpp"

#include <algorithm>
#include <array>

#include "core/tool_lookup.hpp"
#include "downloads/queue.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::downloads {
namespace {

constexpr std::string_view kInvalidVersion = "У версии нет данных App Store — проверить нельзя.";
constexpr std::string_view kInvalidApp = "У приложения нет данных App Store — проверить нельзя.";


using Needles = std::initializer_list<std::string_view>;

std::vector<std::string> error_texts(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.is_object()) continue;
    const auto it = line.find("error");
    if (it != line.end() && it->is_string()) out.push_back(util::ascii_lower(it->get_ref<const std::string&>()));
  }
  return out;
}

bool any_contains(const std::vector<std::string>& texts, Needles needles) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return t.find(n) != std::string::npos; });
  });
}

std::optional<CheckVerdict> classify_texts(const std::vector<std::string>& texts) {
  using namespace check_stops;
  if (texts.empty()) return std::nullopt;
  if (any_contains(texts, {"unicorn", "sap signer", "sap runtime"})) return CheckVerdict::stopped(kToolBroken);
  if (any_contains(texts, {"license is required", "license required", "not purchased", "no license",
                           "purchased by a different", "bought by a different", "redownload unavailable"}))
    return CheckVerdict::unavailable();
  if (any_contains(texts, {"password token", "token expired", "authenticate", "not logged", "failed to get account",
                           "keyring", "keychain", "sign in"}))
    return CheckVerdict::stopped(kSignInAgain);
  if (any_contains(texts, {"too many", "rate limit"})) return CheckVerdict::stopped(kRate);
  if (std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return reports_http_status(t, "429"); }))
    return CheckVerdict::stopped(kRate);
  if (std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return reports_server_error(t); }))
    return CheckVerdict::stopped(kAppleServer);
  if (any_contains(texts, {"network", "timeout", "no such host", "connection", "dial tcp", "eof"}))
    return CheckVerdict::stopped(kNetwork);
  return CheckVerdict::unknown();
}


bool valid_id(std::string_view id) { return !id.empty() && id.size() <= 20 && util::all_ascii_digits(id); }

// A display version worth showing: not empty, not too long, no control characters.
std::optional<std::string> clean_version(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (!is_version_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string_view status_of(const CheckVerdict& v) {
  switch (v.kind) {
    case CheckVerdict::Kind::available:
      return "available";
    case CheckVerdict::Kind::unavailable:
      return "unavailable";
    case CheckVerdict::Kind::stop:
      return "stop";
    case CheckVerdict::Kind::unknown:
    case CheckVerdict::Kind::cancelled:
      break;
  }
  return "unknown";
}

Json stop_json(const CheckVerdict& v) {
  if (v.kind != CheckVerdict::Kind::stop) return nullptr;
  return Json::array({std::string(v.stop.code), std::string(v.stop.message)});
}

}  // namespace

std::optional<CheckVerdict> classify_check_error(const std::vector<Json>& lines) {
  return classify_texts(error_texts(lines));
}

bool reports_http_status(std::string_view text, std::string_view code) {
  for (std::string_view prefix : {"http ", "status code: ", "status code ", "status: ", "status "}) {
    std::string needle(prefix);
    needle += code;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
      const std::size_t after = at + needle.size();
      if (after == text.size() || text[after] < '0' || text[after] > '9') return true;
    }
  }
  return false;
}

bool reports_server_error(std::string_view text) {
  if (text.find("app store server error") != std::string_view::npos) return true;
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (std::string_view prefix : {"http ", "status code: ", "status code ", "status: ", "status "}) {
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
      const std::size_t d = at + prefix.size();
      if (d < text.size() && text[d] == '5' && digit(d + 1) && digit(d + 2) && !digit(d + 3)) return true;
    }
  }
  return false;
}

CheckVerdict parse_version_list(bool success, std::string_view output) {
  const auto lines = json_lines(output);
  if (auto verdict = classify_check_error(lines)) return *verdict;
  if (!success || lines.empty()) return CheckVerdict::unknown();
  for (const auto& line : lines) {
    if (!line.is_object()) continue;
    const auto it = line.find("externalVersionIdentifiers");
    if (it != line.end() && it->is_array() && !it->empty()) return CheckVerdict::available();
  }
  return CheckVerdict::unknown();
}

VersionVerdict parse_version_check(bool success, std::string_view output) {
  const auto lines = json_lines(output);
  const auto texts = error_texts(lines);
  // Gone from the store is the answer, whatever else the client complains about.
  if (any_contains(texts, {"no longer available"})) return {CheckVerdict::unavailable(), std::nullopt};
  if (auto verdict = classify_texts(texts)) return {*verdict, std::nullopt};
  const Json* found = nullptr;
  for (const auto& line : lines) {
    if (!line.is_object()) continue;
    const auto it = line.find("displayVersion");
    if (it != line.end() && it->is_string()) {
      found = &*it;
      break;
    }
  }
  if (found == nullptr) return {CheckVerdict::unknown(), std::nullopt};
  auto version = clean_version(found->get_ref<const std::string&>());
  if (!version || !success) return {CheckVerdict::unknown(), std::nullopt};
  return {CheckVerdict::available(), std::move(version)};
}

CheckStop stop_for_failed_run(const app::CommandError& error) {
  return error.code == "timeout" ? check_stops::kTimeout : check_stops::kToolMissing;
}

std::optional<app::CommandError> check_version_ids(std::string_view app_store_id,
                                                   std::string_view external_version_id) {
  if (util::is_decimal_id(app_store_id) && util::is_decimal_id(external_version_id)) return std::nullopt;
  return app::CommandError{"invalid", std::string(kInvalidVersion)};
}

std::optional<app::CommandError> check_purchase_id(std::string_view app_store_id) {
  if (valid_id(app_store_id)) return std::nullopt;
  return app::CommandError{"invalid", std::string(kInvalidApp)};
}

Json version_check_json(const VersionVerdict& v) {
  Json out = Json::object();
  out["status"] = status_of(v.verdict);
  out["version"] = v.verdict.kind == CheckVerdict::Kind::available ? json_or_null(v.version) : Json(nullptr);
  out["stop"] = stop_json(v.verdict);
  return out;
}

Json purchase_check_json(const CheckVerdict& v) {
  Json out = Json::object();
  out["status"] = status_of(v);
  out["stop"] = stop_json(v);
  return out;
}

// ---------------------------------------------------------------------------
// Runs of the client.

namespace {

// Whether the account answer names somebody the checks can ask for.
bool signed_in(const AppleAccount& account) {
  return account.available && (account.dsid.has_value() || account.email_hash.has_value());
}

// The frame both commands share once the ids passed: the account, the
// preparation and the client's run. The run's output, or the stop that ends
// the check before it.
app::CmdResult<util::Result<ToolOutput, CheckStop>> run_check(CheckStop signed_out, const std::vector<std::string>& args,
                                                              const CheckRuntime& rt) {
  using Run = util::Result<ToolOutput, CheckStop>;
  auto account = account_status(rt.run);
  if (!account) return util::Err{std::move(account).error()};
  if (!signed_in(*account)) return Run(util::Err{signed_out});
  if (rt.prepared && !rt.prepared()) return Run(util::Err{check_stops::kPreparing});
  auto out = rt.run(args);
  if (!out) return Run(util::Err{stop_for_failed_run(out.error())});
  return Run(std::move(out).value());
}

}  // namespace

app::CmdResult<VersionVerdict> version_check(DownloadControl& control, std::string_view app_store_id,
                                             std::string_view external_version_id, const CheckRuntime& rt) {
  if (auto invalid = check_version_ids(app_store_id, external_version_id)) return util::Err{std::move(*invalid)};
  auto guard = control.ensure_not_busy();
  if (!guard) return util::Err{std::move(guard).error()};
  auto run = run_check(check_stops::kVersionSignIn,
                       {"get-version-metadata", "--app-id", std::string(app_store_id), "--external-version-id",
                        std::string(external_version_id)},
                       rt);
  if (!run) return util::Err{std::move(run).error()};
  if (!*run) return VersionVerdict{CheckVerdict::stopped(run->error()), std::nullopt};
  return parse_version_check((*run)->success, (*run)->output);
}

app::CmdResult<CheckVerdict> purchase_check(DownloadControl& control, std::string_view app_store_id,
                                            const CheckRuntime& rt) {
  if (auto invalid = check_purchase_id(app_store_id)) return util::Err{std::move(*invalid)};
  auto guard = control.ensure_not_busy();
  if (!guard) return util::Err{std::move(guard).error()};
  auto run = run_check(check_stops::kPurchaseSignIn,
                       {"list-versions", "--app-id", std::string(app_store_id), "--platform", "iphone"}, rt);
  if (!run) return util::Err{std::move(run).error()};
  if (!*run) return CheckVerdict::stopped(run->error());
  return parse_version_list((*run)->success, (*run)->output);
}

PreparationGate registered_preparation() {
  auto probe = preparation_probe();
  if (!probe) return {};
  // A preparation that has gone (the program is ending) holds nothing back.
  return [probe = std::move(probe)] {
    const auto view = probe();
    return !view || view->ready;
  };
}

CheckVerdict list_versions_at(const std::optional<std::filesystem::path>& tool, std::string_view app_store_id,
                              const std::atomic<bool>& cancelled, const PreparationGate& prepared,
                              std::chrono::milliseconds limit) {
  if (cancelled.load()) return CheckVerdict::cancelled();
  if (!valid_id(app_store_id)) return CheckVerdict::unknown();
  if (prepared && !prepared()) return CheckVerdict::stopped(check_stops::kPreparing);
  if (!tool) return CheckVerdict::stopped(check_stops::kToolMissing);
  auto out = run_ipatool_at(*tool, {"list-versions", "--app-id", std::string(app_store_id), "--platform", "iphone"},
                            limit, &cancelled);
  if (!out) {
    // A run cut short because the flag was raised is the watcher's answer.
    if (cancelled.load()) return CheckVerdict::cancelled();
    return CheckVerdict::stopped(stop_for_failed_run(out.error()));
  }
  return parse_version_list(out->success, out->output);
}

CheckVerdict list_versions(std::string_view app_store_id, const std::atomic<bool>& cancelled,
                           const PreparationGate& prepared) {
  return list_versions_at(process::find_tool("ipatool"), app_store_id, cancelled, prepared);
}

const std::vector<app::Command>& check_commands() {
  static const std::vector<app::Command> table = {
      {"version_check", app::Runs::async,
       [](app::Call& c) {
         auto control = c.state<DownloadControl>("state");
         const auto id = c.arg<std::string>("appStoreId");
         const auto external = c.arg<std::string>("externalVersionId");
         return app::answer(version_check(*control, id, external),
                            [](VersionVerdict&& v) { return version_check_json(v); });
       }},
      {"purchase_check", app::Runs::async,
       [](app::Call& c) {
         auto control = c.state<DownloadControl>("state");
         const auto id = c.arg<std::string>("appStoreId");
         return app::answer(purchase_check(*control, id), [](CheckVerdict&& v) { return purchase_check_json(v); });
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads
