#include "history/records.hpp"

#include <cctype>
#include <limits>

#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using app::ArgTypeError;

std::optional<Uuid> from_digits(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = util::hex_digit(digits[2 * i]);
    const int lo = util::hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<Uuid> from_hyphenated(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(t[i]);
  return from_digits(digits);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view t) {
  if (t.size() == 32) return from_digits(t);
  if (t.size() == 36) return from_hyphenated(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return from_hyphenated(t.substr(1, 36));
  if (t.size() == 45 && util::equals_ignoring_ascii_case(t.substr(0, 9), "urn:uuid:"))
    return from_hyphenated(t.substr(9));
  return std::nullopt;
}

std::string uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Fields

Fields::Fields(const Json& v, std::string_view record) : object_(v) {
  if (!v.is_object())
    throw ArgTypeError("ожидался объект " + std::string(record) + ", получено: " + app::json_type_name(v));
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key().compare(0, util::kRepeatedKeyMark.size(), util::kRepeatedKeyMark) == 0) repeats_ = true;
}

const Json* Fields::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return nullptr;
  if (repeats_ && object_.contains(std::string(util::kRepeatedKeyMark) + std::string(key)))
    throw ArgTypeError("поле `" + std::string(key) + "` указано дважды");
  return &*it;
}

const Json& Fields::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) throw ArgTypeError("нет обязательного поля `" + std::string(key) + "`");
  return *v;
}

std::string Fields::req_string(std::string_view key) const {
  return wrap(key, [&] { return app::ArgReader<std::string>::read(required(key)); });
}

std::string Fields::def_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return {};
  return wrap(key, [&] { return app::ArgReader<std::string>::read(*v); });
}

std::optional<std::string> Fields::opt_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return app::ArgReader<std::string>::read(*v); });
}

std::uint64_t Fields::req_u64(std::string_view key) const {
  return wrap(key, [&] { return app::ArgReader<std::uint64_t>::read(required(key)); });
}

std::uint32_t Fields::req_u32(std::string_view key) const {
  return wrap(key, [&] { return app::ArgReader<std::uint32_t>::read(required(key)); });
}

std::uint64_t Fields::def_u64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return 0;
  return wrap(key, [&] { return app::ArgReader<std::uint64_t>::read(*v); });
}

std::uint32_t Fields::def_u32(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return 0;
  return wrap(key, [&] { return app::ArgReader<std::uint32_t>::read(*v); });
}

std::optional<std::uint64_t> Fields::opt_u64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return app::ArgReader<std::uint64_t>::read(*v); });
}

std::int32_t Fields::req_i32(std::string_view key) const {
  return wrap(key, [&] { return app::ArgReader<std::int32_t>::read(required(key)); });
}

bool Fields::req_bool(std::string_view key) const {
  return wrap(key, [&] { return app::ArgReader<bool>::read(required(key)); });
}

bool Fields::def_bool(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return false;
  return wrap(key, [&] { return app::ArgReader<bool>::read(*v); });
}

std::optional<bool> Fields::opt_bool(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wrap(key, [&] { return app::ArgReader<bool>::read(*v); });
}

Uuid Fields::req_uuid(std::string_view key) const {
  return wrap(key, [&] {
    const std::string text = app::ArgReader<std::string>::read(required(key));
    auto id = parse_uuid(text);
    if (!id) throw ArgTypeError("это не UUID");
    return *id;
  });
}

// ---------------------------------------------------------------------------
// Writers

namespace {
template <class T>
void put_if(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
}  // namespace

Json to_json(const Account& v) {
  Json j = {{"mask", v.mask}};
  put_if(j, "fp", v.fp);
  return j;
}

Json to_json(const Step& v) {
  Json j = {{"step", v.step}, {"at", v.at}, {"ok", v.ok}};
  if (v.stopped) j["stopped"] = true;
  return j;
}

Json to_json(const Stop& v) {
  Json j = {{"code", v.code}};
  put_if(j, "detail", v.detail);
  put_if(j, "phase", v.phase);
  put_if(j, "at", v.at);
  return j;
}

Json to_json(const Device& v) { return {{"model", v.model}, {"name", v.name}, {"ios", v.ios}}; }
Json to_json(const DeviceRef& v) { return {{"model", v.model}, {"label", v.label}}; }
Json to_json(const LoginEvent& v) { return {{"e", v.e}, {"at", v.at}}; }

Json to_json(const Item& v) {
  Json j = Json::object();
  j["bundleId"] = v.bundle_id;
  j["name"] = v.name;
  j["appStoreId"] = json_or_null(v.app_store_id);
  j["version"] = v.version;
  j["status"] = v.status;
  j["reason"] = json_or_null(v.reason);
  j["account"] = json_or_null(v.account);
  j["fromFile"] = v.from_file;
  j["icon"] = json_or_null(v.icon);
  put_if(j, "from", v.from);
  if (v.size != 0) j["size"] = v.size;
  put_if(j, "sha256", v.sha256);
  if (v.buy) j["buy"] = to_json(*v.buy);
  if (v.use) j["use"] = to_json(*v.use);
  put_if(j, "errorCode", v.error_code);
  if (!v.steps.empty()) {
    Json steps = Json::array();
    for (const auto& s : v.steps) steps.push_back(to_json(s));
    j["steps"] = std::move(steps);
  }
  put_if(j, "store", v.store);
  if (v.store_in) j["storeIn"] = *v.store_in;
  put_if(j, "storefront", v.storefront);
  put_if(j, "versionFrom", v.version_from);
  put_if(j, "latestCode", v.latest_code);
  put_if(j, "detail", v.detail);
  return j;
}

Json to_json(const Run& v) {
  Json j = Json::object();
  j["id"] = uuid_text(v.id);
  j["startedAt"] = v.started_at;
  j["finishedAt"] = v.finished_at;
  j["outcome"] = v.outcome;
  j["device"] = to_json(v.device);
  j["placeholders"] = v.placeholders;
  j["accounts"] = v.accounts;
  Json items = Json::array();
  for (const auto& i : v.items) items.push_back(to_json(i));
  j["items"] = std::move(items);
  if (v.restored) j["restored"] = true;
  put_if(j, "kind", v.kind);
  put_if(j, "stage", v.stage);
  put_if(j, "reasonCode", v.reason_code);
  put_if(j, "reason", v.reason);
  put_if(j, "deviceLabel", v.device_label);
  if (v.source) j["source"] = to_json(*v.source);
  put_if(j, "appVersion", v.app_version);
  if (v.rev != 0) j["rev"] = v.rev;
  if (!v.login_trail.empty()) {
    Json trail = Json::array();
    for (const auto& e : v.login_trail) trail.push_back(to_json(e));
    j["loginTrail"] = std::move(trail);
  }
  put_if(j, "phoneKey", v.phone_key);
  if (v.stop) j["stop"] = to_json(*v.stop);
  return j;
}

// ---------------------------------------------------------------------------
// Readers

Account read_account(const Json& v) {
  return read_fields(v, "Account", required("mask", &Account::mask), optional("fp", &Account::fp));
}

Step read_step(const Json& v) {
  return read_fields(v, "Step", required("step", &Step::step), required("at", &Step::at), required("ok", &Step::ok),
                     defaulted("stopped", &Step::stopped));
}

Stop read_stop(const Json& v) {
  return read_fields(v, "Stop", required("code", &Stop::code), optional("detail", &Stop::detail),
                     optional("phase", &Stop::phase), optional("at", &Stop::at));
}

Device read_device(const Json& v) {
  return read_fields(v, "Device", required("model", &Device::model), defaulted("name", &Device::name),
                     defaulted("ios", &Device::ios));
}

DeviceRef read_device_ref(const Json& v) {
  return read_fields(v, "DeviceRef", required("model", &DeviceRef::model), defaulted("label", &DeviceRef::label));
}

LoginEvent read_login_event(const Json& v) {
  return read_fields(v, "LoginEvent", required("e", &LoginEvent::e), required("at", &LoginEvent::at));
}

Item read_item(const Json& v) {
  return read_fields(v, "Item", required("bundleId", &Item::bundle_id), required("name", &Item::name),
                     optional("appStoreId", &Item::app_store_id), defaulted("version", &Item::version),
                     required("status", &Item::status), optional("reason", &Item::reason),
                     optional("account", &Item::account), defaulted("fromFile", &Item::from_file),
                     optional("icon", &Item::icon), optional("from", &Item::from), defaulted("size", &Item::size),
                     optional("sha256", &Item::sha256), optional("buy", &Item::buy, read_account),
                     optional("use", &Item::use, read_account), optional("errorCode", &Item::error_code),
                     defaulted("steps", &Item::steps, read_step), optional("store", &Item::store),
                     optional("storeIn", &Item::store_in), optional("storefront", &Item::storefront),
                     optional("versionFrom", &Item::version_from), optional("latestCode", &Item::latest_code),
                     optional("detail", &Item::detail));
}

}  // namespace tamrisk::history
