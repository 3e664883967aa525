#include "history/filters.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "util/unicode.hpp"

namespace tamrisk::history {
namespace {

constexpr std::array<std::string_view, 23> kLoginEvents = {
    "window_open",   "prepare_wait",  "prepare_ready",  "prepare_failed",  "apple_check",    "email_sent",
    "email_edit",    "password_sent", "password_again", "password_wrong",  "code_asked",     "code_sent",
    "code_help",     "code_wrong",    "apple_limit",    "apple_no_answer", "account_locked", "keychain_failed",
    "login_failed",  "wrong_account", "retry",          "cancelled",       "signed_in"};

constexpr std::array<std::string_view, 6> kFinalStatuses = {"failed",    "skipped",     "installed",
                                                            "cancelled", "unavailable", "account_skipped"};

constexpr std::array<std::string_view, 6> kSteps = {"file", "check", "verify", "install", "download",
                                                    "download_pinned"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_bundle_id(std::string_view b) {
  return !b.empty() && b.size() <= 255 &&
         std::all_of(b.begin(), b.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool valid_code(std::string_view c) {
  if (c.size() < 2 || c.size() > 48 || !(c[0] >= 'a' && c[0] <= 'z')) return false;
  return std::all_of(c.begin(), c.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

bool valid_app_store_id(std::string_view s) {
  return !s.empty() && s.size() <= 20 && s[0] != '0' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_stop_code(std::string_view s) {
  return s == "crashed" || s == "app_closed" || s == "user_stopped" || s == "queue_halted";
}

std::vector<LoginEvent> filter_login_trail(const std::vector<LoginEvent>& trail) {
  std::vector<LoginEvent> out;
  for (const auto& e : trail)
    if (among(kLoginEvents, e.e)) out.push_back(e);
  return out;
}

std::vector<LoginEvent> apply_login_trail(const std::vector<LoginEvent>& trail) {
  auto kept = filter_login_trail(trail);
  if (kept.size() <= 60) return kept;
  std::vector<LoginEvent> out(kept.begin(), kept.begin() + 10);
  out.insert(out.end(), kept.end() - 50, kept.end());
  return out;
}

std::vector<ItemInput> account_skipped_closure(std::vector<ItemInput> items) {
  std::vector<ItemInput> out;
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    if (out.size() >= 500) break;
    if (!valid_bundle_id(item.bundle_id) || !among(kFinalStatuses, item.status)) continue;
    // Bundle ids are ASCII here, so the Unicode lower case is the ASCII one.
    if (!seen.insert(util::unicode_lower(item.bundle_id)).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

bool is_file_or_download_step(std::string_view name) { return among(kSteps, name); }

Json step_payloads(const std::vector<Step>& steps) {
  Json out = Json::array();
  for (const auto& s : steps) {
    if (!is_file_or_download_step(s.step)) continue;
    Json j = {{"step", s.step}, {"at", s.at}, {"ok", s.ok}};
    if (s.stopped) j["stopped"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tamrisk::history
