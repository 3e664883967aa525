#include "history/attempt.hpp"

#include <algorithm>
#include <unordered_set>

#include "history/accounts.hpp"
#include "history/filters.hpp"
#include "history/text.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace {

constexpr std::size_t kMaxItems = 500;
constexpr std::size_t kMaxSteps = 8;
constexpr std::uint64_t kStopAhead = 60000;

template <class... T>
bool one_of(std::string_view v, T... set) {
  return ((v == set) || ...);
}

bool is_item_status(std::string_view s) {
  return one_of(s, "pending", "downloading", "installing", "installed", "skipped", "failed", "cancelled",
                "unavailable", "account_skipped");
}

bool is_step(std::string_view s) {
  return one_of(s, "check", "download", "download_pinned", "file", "verify", "install");
}

std::optional<DeviceRef> device_ref(const BeginDevice& d) { return devices::normalize_device_ref({d.model, d.label}); }

// Store codes the history knows, in their fixed order, each once.
std::optional<std::vector<std::string>> store_codes(const std::optional<std::vector<std::string>>& in) {
  if (!in || in->size() >= 3) return std::nullopt;
  std::vector<std::string> out;
  for (const char* code : {"ru", "us"})
    if (std::find(in->begin(), in->end(), code) != in->end()) out.emplace_back(code);
  return out;
}

Stop stop_from(const StopInput& in, const Live& live, std::uint64_t now) {
  Stop stop;
  stop.code = in.code;
  stop.phase = stage_of_status(live.items);
  stop.at = (in.at && *in.at >= live.started_at && *in.at <= now + kStopAhead) ? *in.at : now;
  if (in.detail && valid_code(*in.detail)) stop.detail = in.detail;
  return stop;
}

void apply_item(Item& item, const Progress& change, const Live& live, const std::optional<Account>& use,
                std::uint64_t now) {
  if (change.status && is_item_status(*change.status)) item.status = *change.status;
  if (change.step && is_step(*change.step)) {
    std::erase_if(item.steps, [&](const Step& s) { return s.step == *change.step; });
    if (item.steps.size() < kMaxSteps) item.steps.push_back({*change.step, now, change.ok.value_or(true), false});
  }
  if (change.code && valid_code(*change.code)) item.error_code = change.code;
  if (change.storefront) {
    const std::string sf = util::ascii_lower(*change.storefront);
    if (sf.size() == 2 && std::all_of(sf.begin(), sf.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      item.storefront = sf;
  }
  if (change.version_from && one_of(*change.version_from, "phone", "latest")) item.version_from = change.version_from;
  if (change.latest_code && valid_code(*change.latest_code)) item.latest_code = change.latest_code;
  if (change.detail) {
    if (auto d = clean_detail(*change.detail, live.udid, live.device_name)) item.detail = std::move(d);
  }
  if (change.version) {
    std::string v = clip(*change.version, 100);
    if (!v.empty()) item.version = std::move(v);
  }
  if (change.size && *change.size != 0) item.size = *change.size;
  if (change.file) item.from_file = *change.file;
  if (use) item.use = use;
}

}  // namespace

std::string clip(std::string_view text, std::size_t chars) {
  return util::take_printable(util::trim_white_space(text), chars);
}

std::string stage_of_status(const std::vector<Item>& items) {
  if (std::any_of(items.begin(), items.end(), [](const Item& i) { return i.status == "installing"; }))
    return "installing";
  // An item still fetching its package: downloading, with no fetch done yet.
  const bool fetching = std::any_of(items.begin(), items.end(), [](const Item& i) {
    return i.status == "downloading" && std::none_of(i.steps.begin(), i.steps.end(), [](const Step& s) {
             return s.ok && one_of(s.step, "file", "download", "download_pinned");
           });
  });
  return fetching ? "downloading" : "before_download";
}

std::optional<Stop> validate_stop(Stop stop) {
  if (!is_stop_code(stop.code)) return std::nullopt;
  if (stop.detail && !valid_code(*stop.detail)) return std::nullopt;
  if (stop.phase && !one_of(*stop.phase, "installing", "downloading", "before_download")) return std::nullopt;
  return stop;
}

std::optional<std::string> clean_detail(std::string_view text, const std::optional<std::string>& udid,
                                        const std::optional<std::string>& device_name) {
  std::string work(text);
  if (device_name) {
    const auto name = util::trim_white_space(*device_name);
    if (util::char_count(name) >= 2) work = util::replace_all(work, name, " ");
  }
  return text::clean_line(work, udid ? std::optional<std::string_view>(*udid) : std::nullopt);
}

CmdResult<Unit> attempt_begin(shell::AppHandle& app, HistoryControl& control, const BeginInput& input) {
  auto target = device_ref(input.target);
  if (!target) return util::Err{history_error("Некорректная запись истории.")};

  std::vector<Item> items;
  std::unordered_set<std::string> seen;
  const std::size_t looked = std::min(input.items.size(), kMaxItems);
  for (std::size_t n = 0; n < looked; ++n) {
    const BeginItem& in = input.items[n];
    if (!valid_bundle_id(in.bundle_id)) continue;
    if (!seen.insert(util::ascii_lower(in.bundle_id)).second) continue;
    Item item;
    item.buy = account_for_attempt(app, in.buy);
    item.name = clip(in.name, 120);
    if (item.name.empty()) item.name = clip(in.bundle_id, 120);
    item.bundle_id = in.bundle_id;
    if (in.app_store_id && valid_app_store_id(*in.app_store_id)) item.app_store_id = in.app_store_id;
    item.version = clip(in.version, 100);
    if (one_of(in.from, "src", "lib", "stub")) item.from = in.from;
    item.store_in = store_codes(in.store_in);
    item.store = in.store;
    item.status = "pending";
    if (item.buy) item.account = item.buy->mask;
    items.push_back(std::move(item));
  }
  if (items.empty()) return util::Err{history_error("Некорректная запись истории.")};

  Live live;
  live.id = input.id;
  live.started_at = input.started_at;
  live.rev = 1;
  live.target = std::move(*target);
  if (input.source) live.source = device_ref(*input.source);
  live.placeholders = input.placeholders;
  live.udid_hash = udid_hash(input.udid);
  live.stage = "device";
  live.items = std::move(items);
  live.udid = input.udid;
  if (input.device_name) {
    std::string name = clip(*input.device_name, 80);
    if (util::char_count(name) >= 2) live.device_name = std::move(name);
  }
  // The first file is written under the lock as well, so a progress change
  // that follows at once can never be overtaken by the begin's older content.
  std::lock_guard lock(control.attempts_mutex);
  auto& slot = control.attempts[live.id];
  slot = std::move(live);
  write_live(app, slot);
  return Unit{};
}

void attempt_progress(shell::AppHandle& app, HistoryControl& control, const Uuid& id,
                      const std::optional<std::string>& bundle_id, const Progress& change) {
  // Computing a fingerprint may wait for its key: before the lock.
  const std::optional<Account> use = change.use ? account_for_attempt(app, change.use) : std::nullopt;
  const std::uint64_t now = control.now();
  bool wake = false;
  {
    std::lock_guard lock(control.attempts_mutex);
    auto it = control.attempts.find(id);
    if (it == control.attempts.end()) return;
    Live& live = it->second;
    if (change.stage && one_of(*change.stage, "login", "device")) live.stage = *change.stage;
    if (change.login_trail) live.login_trail = apply_login_trail(*change.login_trail);
    if (change.stop && !live.stop && is_stop_code(change.stop->code)) live.stop = stop_from(*change.stop, live, now);
    if (bundle_id) {
      auto item = std::find_if(live.items.begin(), live.items.end(),
                               [&](const Item& i) { return i.bundle_id == *bundle_id; });
      if (item != live.items.end()) apply_item(*item, change, live, use, now);
    }
    ++live.rev;
    write_live(app, live);
    wake = live.admitted;
  }
  if (wake) control.wakeup.notify();
}

}  // namespace tamrisk::history
