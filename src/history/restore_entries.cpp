#include "history/restore.hpp"

#include <set>

#include "history/attempt.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::history {

namespace {

bool is_count(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !is_count(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<bool> bool_of(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A stop or a step that gives one of its keys twice is refused. The list
// answers are read with repeated members kept under a marked name.
bool repeats_any(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (object.contains(std::string(util::kRepeatedKeyMark) + key)) return true;
  return false;
}

// The three texts every item needs.
std::optional<Item> item_base(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto bundle = text_of(v, "bundle_id");
  auto name = text_of(v, "name");
  auto status = text_of(v, "status");
  if (!bundle || !name || !status) return std::nullopt;
  Item item;
  item.bundle_id = std::move(*bundle);
  item.name = std::move(*name);
  item.status = std::move(*status);
  item.app_store_id = text_of(v, "app_store_id");
  item.version = text_of(v, "version").value_or("");
  item.reason = text_of(v, "reason");
  return item;
}

std::optional<Step> read_server_step(const Json& v) {
  if (!v.is_object() || repeats_any(v, {"step", "at", "ok", "stopped"})) return std::nullopt;
  auto step = text_of(v, "step");
  auto at = count_of(v, "at");
  auto ok = bool_of(v, "ok");
  if (!step || !at || !ok) return std::nullopt;
  const Json* stopped = member(v, "stopped");
  if (stopped != nullptr && !stopped->is_boolean()) return std::nullopt;
  return Step{std::move(*step), *at, *ok, stopped != nullptr && stopped->get<bool>()};
}

std::optional<Stop> read_server_stop(const Json* v) {
  if (v == nullptr || !v->is_object() || repeats_any(*v, {"code", "detail", "phase", "at"})) return std::nullopt;
  auto code = text_of(*v, "code");
  if (!code) return std::nullopt;
  Stop stop;
  stop.code = std::move(*code);
  for (auto [key, field] : {std::pair{"detail", &stop.detail}, std::pair{"phase", &stop.phase}}) {
    const Json* f = member(*v, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *field = f->get<std::string>();
  }
  if (const Json* at = member(*v, "at"); at != nullptr && !at->is_null()) {
    if (!is_count(*at)) return std::nullopt;
    stop.at = at->get<std::uint64_t>();
  }
  return stop;
}

template <class F>
std::optional<std::vector<Item>> read_items(const Json& entry, F&& read) {
  const Json* items = member(entry, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<Item> out;
  out.reserve(items->size());
  for (const auto& e : *items) {
    auto item = read(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// The fields both list entries carry and the journal's checks. Values are kept
// as the server sent them.
std::optional<Run> finish_run(Run run) {
  run.restored = true;
  if (!validate_run(run)) return std::nullopt;
  return run;
}

bool read_common(const Json& entry, Run& run) {
  auto id = text_of(entry, "id");
  if (!id) return false;
  auto uuid = parse_uuid(*id);
  if (!uuid) return false;
  auto started = count_of(entry, "started_at");
  auto finished = count_of(entry, "finished_at");
  auto outcome = text_of(entry, "outcome");
  if (!started || !finished || !outcome) return false;
  run.id = *uuid;
  run.started_at = *started;
  run.finished_at = *finished;
  run.outcome = std::move(*outcome);
  return true;
}

}  // namespace

std::optional<Item> parse_server_run_items(const Json& v) {
  auto item = item_base(v);
  if (!item) return std::nullopt;
  item->from_file = bool_of(v, "from_file").value_or(false);
  return item;
}

std::optional<Item> parse_server_items(const Json& v) {
  auto item = item_base(v);
  if (!item) return std::nullopt;
  if (const Json* buy = member(v, "buy"); buy != nullptr && buy->is_object()) item->account = text_of(*buy, "mask");
  item->from_file = bool_of(v, "file").value_or(false);
  item->from = text_of(v, "from");
  item->error_code = text_of(v, "error_code");
  item->store = bool_of(v, "store");
  if (const Json* codes = member(v, "store_in"); codes != nullptr && codes->is_array()) {
    item->store_in.emplace();
    for (const auto& c : *codes)
      if (c.is_string()) item->store_in->push_back(c.get<std::string>());
  }
  item->storefront = text_of(v, "storefront");
  item->version_from = text_of(v, "version_from");
  item->latest_code = text_of(v, "latest_code");
  if (const Json* steps = member(v, "steps"); steps != nullptr && steps->is_array()) {
    for (const auto& s : *steps) {
      auto step = read_server_step(s);
      if (!step) {
        item->steps.clear();
        break;
      }
      item->steps.push_back(std::move(*step));
    }
  }
  return item;
}

std::optional<Run> parse_server_run(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto items = read_items(entry, parse_server_run_items);
  if (!items) return std::nullopt;
  Run run;
  if (!read_common(entry, run)) return std::nullopt;
  run.device.model = text_of(entry, "device_model").value_or("");
  const auto placeholders = count_of(entry, "placeholders");
  if (!placeholders || *placeholders > 0xFFFFFFFFu) return std::nullopt;
  run.placeholders = static_cast<std::uint32_t>(*placeholders);
  run.items = std::move(*items);
  return finish_run(std::move(run));
}

std::optional<Run> parse_server_attempt(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto items = read_items(entry, parse_server_items);
  if (!items) return std::nullopt;
  Run run;
  if (!read_common(entry, run)) return std::nullopt;
  run.device.model = text_of(entry, "target_model").value_or("");
  const auto placeholders = count_of(entry, "placeholders");
  run.placeholders = placeholders && *placeholders <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(*placeholders) : 0;
  run.kind = text_of(entry, "kind");
  run.stage = text_of(entry, "stage");
  run.reason_code = text_of(entry, "reason_code");
  run.reason = text_of(entry, "reason");
  // A stop the journal does not know is dropped; the attempt, a record of
  // what happened on the phone, is kept without it.
  if (auto stop = read_server_stop(member(entry, "stop"))) run.stop = validate_stop(std::move(*stop));
  run.items = std::move(*items);
  std::set<std::string> accounts;
  for (const auto& item : run.items)
    if (item.account) accounts.insert(*item.account);
  run.accounts.assign(accounts.begin(), accounts.end());
  return finish_run(std::move(run));
}

}  // namespace tamrisk::history
