#include "history/record.hpp"

#include <algorithm>

#include "history/accounts.hpp"
#include "history/attempt.hpp"
#include "history/filters.hpp"
#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStepsForStop = 8;
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kMaxIconBytes = 262144;

bool has_step(const Item& item, std::string_view name, std::optional<bool> ok) {
  return std::any_of(item.steps.begin(), item.steps.end(),
                     [&](const Step& s) { return s.step == name && (!ok || s.ok == *ok); });
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The device name as the texts may hold it, when long enough to be worth
// hiding.
std::optional<std::string> hideable_name(std::string_view name) {
  const auto trimmed = util::trim_white_space(name);
  if (util::char_count(trimmed) < 2) return std::nullopt;
  return std::string(trimmed);
}

void merge_item(Item& item, const Item& partner, const std::optional<std::string>& device_name) {
  item.from = partner.from;
  item.size = partner.size;
  item.sha256 = partner.sha256;
  item.buy = partner.buy;
  item.use = partner.use;
  item.steps = partner.steps;
  item.store = partner.store;
  item.store_in = partner.store_in;
  item.storefront = partner.storefront;
  item.version_from = partner.version_from;
  item.latest_code = partner.latest_code;
  item.detail = partner.detail;
  if (item.detail && device_name) item.detail = util::replace_all(*item.detail, *device_name, "iPhone");
  if (!item.error_code) item.error_code = partner.error_code;
  if (partner.buy) item.account = partner.buy->mask;
  if (item.version.empty()) item.version = partner.version;
}

// Marks where the stop interrupted an item that the attempt last knew as
// being fetched or installed.
void mark_stopped(Item& item, const Item& partner, const Stop& stop, std::uint64_t at) {
  std::optional<std::string> name;
  if (partner.status == "pending") {
    if (item.steps.empty()) return;
  } else if (partner.status == "downloading") {
    if (has_step(item, "file", true) || has_step(item, "download", true) || has_step(item, "download_pinned", true))
      return;
    name = has_step(item, "download", false) ? "download_pinned" : "download";
  } else if (partner.status == "installing") {
    if (has_step(item, "install", true)) return;
    name = "install";
  } else {
    return;
  }
  if (name) {
    if (has_step(item, *name, false)) return;
    if (item.steps.size() < kMaxStepsForStop) {
      std::uint64_t latest = at;
      for (const auto& s : item.steps) latest = std::max(latest, s.at);
      item.steps.push_back({*name, latest, false, true});
    }
  }
  if (!item.error_code || item.status == "cancelled") item.error_code = stop.code;
}

}  // namespace

Run build_run_record(Run run, const Live& live, std::uint64_t now) {
  const auto device_name = hideable_name(run.device.name);
  std::vector<const Item*> partners;
  for (auto& item : run.items) {
    auto p = std::find_if(live.items.begin(), live.items.end(),
                          [&](const Item& i) { return i.bundle_id == item.bundle_id; });
    partners.push_back(p == live.items.end() ? nullptr : &*p);
    if (p != live.items.end()) merge_item(item, *p, device_name);
  }

  std::optional<std::uint64_t> stop_time;
  if (live.stop) {
    run.stop = live.stop;
    stop_time = live.stop->at.value_or(now);
  } else if (run.stop) {
    if (!run.stop->phase) run.stop->phase = stage_of_status(live.items);
    if (!run.stop->at) run.stop->at = run.finished_at;
    stop_time = run.stop->at;
  }
  if (run.stop && stop_time && !live.items.empty())
    for (std::size_t i = 0; i < run.items.size(); ++i)
      if (partners[i]) mark_stopped(run.items[i], *partners[i], *run.stop, *stop_time);

  run.accounts.clear();
  for (const auto& item : run.items)
    if (item.account && std::find(run.accounts.begin(), run.accounts.end(), *item.account) == run.accounts.end())
      run.accounts.push_back(*item.account);

  if (live.admitted) {
    run.kind = "run";
    run.stage.reset();
    run.reason_code.reset();
    run.reason.reset();
  } else {
    run.kind = "blocked";
    run.stage = live.stage;
    if (!run.reason_code) run.reason_code = live.stage + "_failed";
  }
  run.device_label = live.target.label.empty() ? std::nullopt : std::optional(live.target.label);
  run.phone_key = live.udid_hash;
  run.source = live.source;
  run.app_version = std::string(kAppVersion);
  run.rev = live.rev + 1;
  run.login_trail = live.login_trail;
  return run;
}

std::string clean_item_texts(std::string_view text, std::string_view device_name) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    out += mask_contact_tokens(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    out.push_back(' ');
    start = sp + 1;
  }
  if (auto name = hideable_name(device_name)) out = util::replace_all(out, *name, "iPhone");
  if (auto home = platform::home_dir()) {
    const std::string h = home->string();
    if (h.size() >= 2 && util::is_valid_utf8(h)) out = util::replace_char_or_str(out, h);
  }
  return clip(out, 200);
}

std::optional<std::string> cache_icon(shell::AppHandle& app, std::string_view data_url) {
  if (data_url.substr(0, kPngPrefix.size()) != kPngPrefix) return std::nullopt;
  auto bytes = platform::base64_decode(data_url.substr(kPngPrefix.size()));
  if (!bytes || bytes->size() < 8 || bytes->size() > kMaxIconBytes ||
      std::string_view(*bytes).substr(0, 8) != kPngSignature)
    return std::nullopt;
  const std::string name = platform::sha256_hex(*bytes);
  auto base = app.app_data_dir();
  if (!base) return std::nullopt;
  const fs::path dir = *base / "CatalogIcons";
  const fs::path file = dir / (name + ".png");
  std::string existing;
  if (!util::read_file(file, existing, kMaxIconBytes) && existing == *bytes) return name;
  if (util::create_private_dirs(dir)) return std::nullopt;
  util::AtomicWriteOptions options;
  options.unique_temp = true;
  if (util::write_file_atomic(file, *bytes, options)) return std::nullopt;
  return name;
}

CmdResult<Run> HistoryControl::build_run(RunInput input, const IconMap& icons, shell::AppHandle& app) {
  Run run;
  run.id = input.id;
  run.started_at = input.started_at;
  run.finished_at = input.finished_at;
  run.outcome = std::move(input.outcome);
  run.device = {clip(input.device.model, 40), clip(input.device.name, 80), clip(input.device.ios, 20)};
  run.placeholders = input.placeholders;
  for (auto& in : account_skipped_closure(std::move(input.items))) {
    Item item;
    item.bundle_id = in.bundle_id;
    item.name = clip(in.name, 120);
    if (item.name.empty()) item.name = clip(in.bundle_id, 120);
    item.version = clip(in.version, 100);
    item.status = in.status;
    if (in.app_store_id && valid_app_store_id(*in.app_store_id)) item.app_store_id = in.app_store_id;
    if (in.reason) item.reason = non_empty(clean_item_texts(*in.reason, run.device.name));
    if (in.account) item.account = mask_email(*in.account);
    if (item.account && std::find(run.accounts.begin(), run.accounts.end(), *item.account) == run.accounts.end())
      run.accounts.push_back(*item.account);
    item.from_file = in.from_file;
    if (in.code && valid_code(*in.code)) item.error_code = in.code;
    if (auto icon = icons.find(item.bundle_id); icon != icons.end()) item.icon = cache_icon(app, icon->second);
    run.items.push_back(std::move(item));
  }
  if (input.reason_code && valid_code(*input.reason_code)) run.reason_code = input.reason_code;
  if (input.reason) run.reason = non_empty(clean_item_texts(*input.reason, input.device.name));
  if (input.stop && is_stop_code(input.stop->code)) {
    Stop stop;
    stop.code = input.stop->code;
    if (input.stop->detail && valid_code(*input.stop->detail)) stop.detail = input.stop->detail;
    stop.at = input.stop->at;
    run.stop = std::move(stop);
  }
  auto valid = validate_run(run);
  if (!valid) return util::Err{std::move(valid).error()};
  return run;
}

CmdResult<Unit> record_finished_run(shell::AppHandle& app, HistoryControl& control, RunInput input,
                                    const IconMap& icons) {
  auto built = control.build_run(std::move(input), icons, app);
  if (!built) return util::Err{std::move(built).error()};
  Run run = std::move(built).value();
  const Uuid id = run.id;
  std::optional<Live> live;
  {
    std::lock_guard lock(control.attempts_mutex);
    if (auto it = control.attempts.find(id); it != control.attempts.end()) live = it->second;
  }
  if (live) run = build_run_record(std::move(run), *live, control.now());
  auto recorded = control.record_run(app, std::move(run));
  if (!recorded) return recorded;
  if (live) {
    {
      std::lock_guard lock(control.attempts_mutex);
      control.attempts.erase(id);
    }
    remove_live(app, id);
    control.wakeup.notify();
  }
  return Unit{};
}

}  // namespace tamrisk::history
