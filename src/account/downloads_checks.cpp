#include "account/downloads_checks.hpp"

#include <algorithm>
#include <array>

#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::downloads {
namespace {

constexpr std::string_view kInvalidVersion = "У версии нет данных App Store — проверить нельзя.";
constexpr std::string_view kInvalidApp = "У приложения нет данных App Store — проверить нельзя.";

// Longest display version taken, in characters.
constexpr std::size_t kMaxVersionChars = 64;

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
  if (any_contains(texts, {"network", "timeout", "no such host", "connection", "dial tcp", "eof"}))
    return CheckVerdict::stopped(kNetwork);
  return CheckVerdict::unknown();
}

bool all_digits(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_id(std::string_view id) { return !id.empty() && id.size() <= 20 && all_digits(id); }

bool valid_nonzero_id(std::string_view id) {
  return valid_id(id) && std::any_of(id.begin(), id.end(), [](char c) { return c != '0'; });
}

// A display version worth showing: not empty, not too long, no control characters.
std::optional<std::string> clean_version(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t chars = 0;
  bool ok = true;
  util::for_each_code_point(trimmed, [&](char32_t cp) {
    if (util::is_control(cp) || ++chars > kMaxVersionChars) ok = false;
    return ok;
  });
  if (!ok) return std::nullopt;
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

std::vector<Json> check_answer_lines(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto value = util::parse_json(line)) lines.push_back(std::move(*value));
    start = end + 1;
  }
  return lines;
}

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

CheckVerdict parse_version_list(bool success, std::string_view output) {
  const auto lines = check_answer_lines(output);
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
  const auto lines = check_answer_lines(output);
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
  if (valid_nonzero_id(app_store_id) && valid_nonzero_id(external_version_id)) return std::nullopt;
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

}  // namespace tamrisk::downloads
