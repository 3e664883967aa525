#include "history/records.hpp"

#include <cctype>
#include <deque>
#include <memory>
#include <unordered_set>
#include <limits>

#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using app::ArgTypeError;

// The name under which a repeated member is kept. A key cannot collide with a
// listed one, since no listed key starts with this byte.
constexpr std::string_view kRepeated = "\x01repeated:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> from_digits(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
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

// Builds the document like the DOM reader would, but keeps a repeated member
// under a marked name instead of letting it replace the first. Objects with
// many members get a key index, so no line can make the reading quadratic.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  std::optional<Json> take() {
    if (failed_ || !done_) return std::nullopt;
    return std::move(root_);
  }

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)) != nullptr; }
  bool string(string_t& v) override { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Level& level = stack_.back();
    drop_ = false;
    if (has(level, k)) {
      key_ = std::string(kRepeated) + k;
      // A member given a third time adds nothing: its marked form is there.
      drop_ = has(level, key_);
    } else {
      key_ = std::move(k);
    }
    if (!drop_ && level.keys) level.keys->insert(key_);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  static constexpr std::size_t kIndexFrom = 32;

  struct Level {
    Json* node;
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  static bool has(Level& level, const std::string& k) {
    auto& members = level.node->get_ref<Json::object_t&>();
    if (!level.keys && members.size() < kIndexFrom) {
      for (const auto& m : members)
        if (m.first == k) return true;
      return false;
    }
    if (!level.keys) {
      level.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) level.keys->insert(m.first);
    }
    return level.keys->count(k) != 0;
  }

  bool fail() {
    failed_ = true;
    return false;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = !root_.is_structured();
      return &root_;
    }
    Json& top = *stack_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    if (drop_) {
      dropped_.push_back(std::move(v));
      return &dropped_.back();
    }
    auto& members = top.get_ref<Json::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxRecordDepth) return fail();
    // Records have up to a few dozen members; growing one by one would move
    // them again and again.
    if (v.is_object()) v.get_ref<Json::object_t&>().reserve(24);
    Json* p = place(std::move(v));
    stack_.push_back({p, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Json root_;
  std::vector<Level> stack_;
  std::deque<Json> dropped_;  // values of members given a third time
  std::string key_;
  bool drop_ = false;
  bool failed_ = false;
  bool done_ = false;
};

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

std::optional<Json> parse_strict(std::string_view text) {
  // The parser takes a NUL byte for the end of the text, so a document with a
  // tail behind a NUL would pass whole; raw NUL is never valid JSON anyway.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StrictBuilder builder;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
      return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

// ---------------------------------------------------------------------------
// Fields

Fields::Fields(const Json& v, std::string_view record) : object_(v) {
  if (!v.is_object())
    throw ArgTypeError("ожидался объект " + std::string(record) + ", получено: " + app::json_type_name(v));
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key().compare(0, kRepeated.size(), kRepeated) == 0) repeats_ = true;
}

const Json* Fields::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return nullptr;
  if (repeats_ && object_.contains(std::string(kRepeated) + std::string(key)))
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

namespace {
std::string read_text(const Json& v) { return app::ArgReader<std::string>::read(v); }
}  // namespace

Account read_account(const Json& v) {
  Fields f(v, "Account");
  return {f.req_string("mask"), f.opt_string("fp")};
}

Step read_step(const Json& v) {
  Fields f(v, "Step");
  Step s;
  s.step = f.req_string("step");
  s.at = f.req_u64("at");
  s.ok = f.req_bool("ok");
  s.stopped = f.def_bool("stopped");
  return s;
}

Stop read_stop(const Json& v) {
  Fields f(v, "Stop");
  return {f.req_string("code"), f.opt_string("detail"), f.opt_string("phase"), f.opt_u64("at")};
}

Device read_device(const Json& v) {
  Fields f(v, "Device");
  Device d;
  d.model = f.req_string("model");
  d.name = f.def_string("name");
  d.ios = f.def_string("ios");
  return d;
}

DeviceRef read_device_ref(const Json& v) {
  Fields f(v, "DeviceRef");
  DeviceRef d;
  d.model = f.req_string("model");
  d.label = f.def_string("label");
  return d;
}

LoginEvent read_login_event(const Json& v) {
  Fields f(v, "LoginEvent");
  LoginEvent e;
  e.e = f.req_string("e");
  e.at = f.req_u64("at");
  return e;
}

Item read_item(const Json& v) {
  Fields f(v, "Item");
  Item i;
  i.bundle_id = f.req_string("bundleId");
  i.name = f.req_string("name");
  i.app_store_id = f.opt_string("appStoreId");
  i.version = f.def_string("version");
  i.status = f.req_string("status");
  i.reason = f.opt_string("reason");
  i.account = f.opt_string("account");
  i.from_file = f.def_bool("fromFile");
  i.icon = f.opt_string("icon");
  i.from = f.opt_string("from");
  i.size = f.def_u64("size");
  i.sha256 = f.opt_string("sha256");
  i.buy = f.opt_record<Account>("buy", read_account);
  i.use = f.opt_record<Account>("use", read_account);
  i.error_code = f.opt_string("errorCode");
  i.steps = f.def_list<Step>("steps", read_step);
  i.store = f.opt_bool("store");
  i.store_in = f.opt_list<std::string>("storeIn", read_text);
  i.storefront = f.opt_string("storefront");
  i.version_from = f.opt_string("versionFrom");
  i.latest_code = f.opt_string("latestCode");
  i.detail = f.opt_string("detail");
  return i;
}

}  // namespace tamrisk::history
