#include "history/payloads.hpp"

#include <algorithm>

#include "history/accounts.hpp"
#include "history/filters.hpp"
#include "history/record.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {

namespace {

constexpr std::size_t kMaxSteps = 8;
constexpr std::size_t kLabelChars = 60;
constexpr std::size_t kDetailChars = 500;

Json code_or_null(const std::optional<std::string>& code) {
  return code && valid_code(*code) ? Json(*code) : Json(nullptr);
}

Json redacted_or_null(const std::optional<std::string>& text) {
  return text ? Json(redact_emails(*text)) : Json(nullptr);
}

bool is_lower_hex(std::string_view s, std::size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An account leaves only when its mask still has the form of one.
std::optional<Json> account_payload(const std::optional<Account>& account) {
  if (!account) return std::nullopt;
  const std::string& mask = account->mask;
  const auto at = mask.find('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string_view local = std::string_view(mask).substr(0, at);
  const std::string_view domain = std::string_view(mask).substr(at + 1);
  if (domain.empty() || domain.size() > 253) return std::nullopt;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  if (!mask_email(mask)) return std::nullopt;
  bool white = false;
  util::for_each_code_point(local, [&](char32_t cp) {
    white = util::is_white_space(cp);
    return !white;
  });
  if (white) return std::nullopt;
  return Json{{"fp", account->fp && account->fp->size() == 32 ? Json(*account->fp) : Json(nullptr)}, {"mask", mask}};
}

Json step_list(const std::vector<Step>& steps) {
  Json out = Json::array();
  for (const auto& s : steps) {
    if (out.size() >= kMaxSteps) break;
    if (!is_file_or_download_step(s.step)) continue;
    Json j{{"at", s.at}, {"ok", s.ok}, {"step", s.step}};
    if (s.stopped) j["stopped"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

bool stop_passes(const Stop& stop) {
  if (!is_stop_code(stop.code)) return false;
  if (stop.detail && !valid_code(*stop.detail)) return false;
  if (stop.phase && *stop.phase != "installing" && *stop.phase != "downloading" && *stop.phase != "before_download")
    return false;
  return true;
}

Json stop_payload(const Stop& stop) {
  Json j = Json::object();
  if (stop.at) j["at"] = *stop.at;
  j["code"] = stop.code;
  if (stop.detail) j["detail"] = *stop.detail;
  if (stop.phase) j["phase"] = *stop.phase;
  return j;
}

Json device_ref_or_null(const std::optional<DeviceRef>& ref) {
  return ref ? device_ref_payload(ref->model, ref->label) : Json(nullptr);
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) (void)util::detail::decode_one(text, i);
  return util::utf8_lossy(text.substr(0, i));
}

Json device_ref_payload(std::string_view model, std::string_view label) {
  return Json{{"label", first_chars(label, kLabelChars)}, {"model", std::string(model)}};
}

Json run_item_payload(const Item& item) {
  return Json{{"app_store_id", json_or_null(item.app_store_id)},
              {"bundle_id", item.bundle_id},
              {"from_file", item.from_file},
              {"name", item.name},
              {"reason", redacted_or_null(item.reason)},
              {"status", item.status},
              {"version", item.version}};
}

Json run_payload(const std::vector<Run>& runs) {
  Json out = Json::array();
  for (const auto& run : runs) {
    Json items = Json::array();
    for (const auto& item : run.items) items.push_back(run_item_payload(item));
    out.push_back(Json{{"device_model", run.device.model},
                       {"finished_at", run.finished_at},
                       {"id", uuid_text(run.id)},
                       {"items", std::move(items)},
                       {"outcome", run.outcome},
                       {"placeholders", run.placeholders},
                       {"started_at", run.started_at}});
  }
  return out;
}

Json item_payload(const Item& item) {
  Json j = Json::object();
  j["app_store_id"] = json_or_null(item.app_store_id);
  j["bundle_id"] = item.bundle_id;
  if (auto buy = account_payload(item.buy)) j["buy"] = std::move(*buy);
  if (item.detail) j["detail"] = first_chars(redact_emails(*item.detail), kDetailChars);
  j["error_code"] = code_or_null(item.error_code);
  j["file"] = item.from_file;
  j["from"] = item.from && (*item.from == "src" || *item.from == "lib" || *item.from == "stub") ? *item.from : "src";
  if (item.latest_code && valid_code(*item.latest_code)) j["latest_code"] = *item.latest_code;
  j["name"] = item.name;
  j["reason"] = redacted_or_null(item.reason);
  j["sha256"] = item.sha256 && is_lower_hex(*item.sha256, 64) ? Json(*item.sha256) : Json(nullptr);
  j["size"] = item.size;
  j["status"] = item.status;
  j["steps"] = step_list(item.steps);
  if (item.store) j["store"] = *item.store;
  if (item.store_in) {
    Json codes = Json::array();
    for (const auto& c : *item.store_in)
      if (c == "ru" || c == "us") codes.push_back(c);
    j["store_in"] = std::move(codes);
  }
  if (item.storefront && item.storefront->size() == 2 &&
      std::all_of(item.storefront->begin(), item.storefront->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    j["storefront"] = *item.storefront;
  if (auto use = account_payload(item.use)) j["use"] = std::move(*use);
  j["version"] = item.version;
  if (item.version_from && (*item.version_from == "phone" || *item.version_from == "latest"))
    j["version_from"] = *item.version_from;
  return j;
}

Json attempt_payload(const std::vector<Run>& runs) {
  Json out = Json::array();
  for (const auto& run : runs) {
    const bool blocked = run.kind && *run.kind == "blocked";
    Json items = Json::array();
    for (const auto& item : run.items) items.push_back(item_payload(item));
    Json trail = nullptr;
    if (!run.login_trail.empty()) {
      trail = Json::array();
      for (const auto& e : apply_login_trail(run.login_trail)) trail.push_back(Json{{"at", e.at}, {"e", e.e}});
    }
    Json stage = nullptr;
    if (blocked) stage = run.stage && (*run.stage == "login" || *run.stage == "device") ? *run.stage : "device";
    out.push_back(Json{{"app_version", json_or_null(run.app_version)},
                       {"finished_at", run.finished_at},
                       {"id", uuid_text(run.id)},
                       {"items", std::move(items)},
                       {"kind", blocked ? "blocked" : "run"},
                       {"login_trail", std::move(trail)},
                       {"outcome", run.outcome},
                       {"placeholders", run.placeholders},
                       {"reason", redacted_or_null(run.reason)},
                       {"reason_code", code_or_null(run.reason_code)},
                       {"rev", run.rev == 0 ? 1u : run.rev},
                       {"source", device_ref_or_null(run.source)},
                       {"stage", std::move(stage)},
                       {"started_at", run.started_at},
                       {"stop", run.stop && stop_passes(*run.stop) ? stop_payload(*run.stop) : Json(nullptr)},
                       {"target", device_ref_payload(run.device.model, run.device_label.value_or(""))}});
  }
  return out;
}

Json live_attempt_payload(const std::vector<Live>& attempts) {
  Json out = Json::array();
  for (const auto& live : attempts) {
    Json items = Json::array();
    for (const auto& item : live.items) {
      Json j = item_payload(item);
      j.erase("detail");
      items.push_back(std::move(j));
    }
    out.push_back(Json{{"app_version", std::string(kAppVersion)},
                       {"id", uuid_text(live.id)},
                       {"items", std::move(items)},
                       {"kind", "run"},
                       {"placeholders", live.placeholders},
                       {"rev", live.rev},
                       {"source", device_ref_or_null(live.source)},
                       {"started_at", live.started_at},
                       {"target", device_ref_payload(live.target.model, live.target.label)}});
  }
  return out;
}

}  // namespace tamrisk::history
