// The records of the transfer history and their JSON forms. A run is one line
// of History/runs.jsonl; live attempt files and the views embed the same
// records. Writers emit the keys in declaration order, compactly; readers skip
// keys they do not list, refuse a listed key given twice, a missing required
// key, a null where nothing is optional and numbers outside their width.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "devices/masking.hpp"
#include "util/fast_json.hpp"
#include "util/json.hpp"

namespace tamrisk::history {

// A UUID as its 16 bytes; ordered as one big-endian number.
using Uuid = std::array<std::uint8_t, 16>;

// Any standard text form: 36 characters with hyphens, 32 digits, braced, or
// after "urn:uuid:"; hexadecimal digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// 36 lower-case characters 8-4-4-4-12.
std::string uuid_text(const Uuid& id);

struct Account {
  std::string mask;
  std::optional<std::string> fp;
  bool operator==(const Account&) const = default;
};

struct Step {
  std::string step;
  std::uint64_t at = 0;
  bool ok = false;
  bool stopped = false;
  bool operator==(const Step&) const = default;
};

struct Stop {
  std::string code;
  std::optional<std::string> detail;
  std::optional<std::string> phase;
  std::optional<std::uint64_t> at;
  bool operator==(const Stop&) const = default;
};

struct Device {
  std::string model;
  std::string name;
  std::string ios;
  bool operator==(const Device&) const = default;
};

using DeviceRef = devices::DeviceRef;

struct LoginEvent {
  std::string e;
  std::uint64_t at = 0;
  bool operator==(const LoginEvent&) const = default;
};

struct Item {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> app_store_id;
  std::string version;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> account;
  bool from_file = false;
  std::optional<std::string> icon;
  std::optional<std::string> from;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<Account> buy;
  std::optional<Account> use;
  std::optional<std::string> error_code;
  std::vector<Step> steps;
  std::optional<bool> store;
  std::optional<std::vector<std::string>> store_in;
  std::optional<std::string> storefront;
  std::optional<std::string> version_from;
  std::optional<std::string> latest_code;
  std::optional<std::string> detail;
  bool operator==(const Item&) const = default;
};

struct Run {
  Uuid id{};
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string outcome;
  Device device;
  std::uint32_t placeholders = 0;
  std::vector<std::string> accounts;
  std::vector<Item> items;
  bool restored = false;
  std::optional<std::string> kind;
  std::optional<std::string> stage;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason;
  std::optional<std::string> device_label;
  std::optional<DeviceRef> source;
  std::optional<std::string> app_version;
  std::uint32_t rev = 0;
  std::vector<LoginEvent> login_trail;
  std::optional<std::string> phone_key;
  std::optional<Stop> stop;
  bool operator==(const Run&) const = default;
};

Json to_json(const Account& v);
Json to_json(const Step& v);
Json to_json(const Stop& v);
Json to_json(const Device& v);
Json to_json(const DeviceRef& v);
Json to_json(const LoginEvent& v);
Json to_json(const Item& v);
Json to_json(const Run& v);

// Compact text of a JSON value; text that is not UTF-8 is repaired, never a
// reason to fail.
std::string compact(const Json& v);

// Parses one JSON document, refusing nothing but bad JSON, nesting deeper than
// 64 levels and anything after the document but white space. A member that
// repeats a key of its object is kept under a marked name, so that the record
// readers can refuse a listed key given twice.
std::optional<Json> parse_strict(std::string_view text);

// Readers; each throws app::ArgTypeError with a Russian reason.
Account read_account(const Json& v);
Step read_step(const Json& v);
Stop read_stop(const Json& v);
Device read_device(const Json& v);
DeviceRef read_device_ref(const Json& v);
LoginEvent read_login_event(const Json& v);
Item read_item(const Json& v);

// Nesting beyond this makes a record unreadable.
inline constexpr std::size_t kMaxRecordDepth = 64;

// One journal line as a run, or nothing.
std::optional<Run> parse_run_line(std::string_view line);
// Which fields of a line a reader keeps: all, or those that the journal's
// checks and its index look at (the others are checked, then left empty).
enum class RunFields { kAll, kIndexed };
// The same into `out`, whose texts and lists are reused; false when the line
// is not a run. `padded`: util::kFastJsonPadding bytes after the line are
// readable, so it is read in place.
bool read_run_line(util::FastJsonReader& reader, std::string_view line, bool padded, Run& out,
                   RunFields fields = RunFields::kAll);

// A helper for readers of JSON objects: a listed key's value with its
// absence, null and duplicate rules.
class Fields {
 public:
  // Throws unless `v` is an object; `record` names it in the reason.
  Fields(const Json& v, std::string_view record);

  // The value, or null when absent. A key given twice throws.
  const Json* find(std::string_view key) const;
  const Json& required(std::string_view key) const;

  std::string req_string(std::string_view key) const;
  // Absent: empty text; null is an error.
  std::string def_string(std::string_view key) const;
  // Absent or null: nothing.
  std::optional<std::string> opt_string(std::string_view key) const;
  std::uint64_t req_u64(std::string_view key) const;
  std::uint32_t req_u32(std::string_view key) const;
  std::uint64_t def_u64(std::string_view key) const;
  std::uint32_t def_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::int32_t req_i32(std::string_view key) const;
  bool req_bool(std::string_view key) const;
  bool def_bool(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  Uuid req_uuid(std::string_view key) const;

  template <class T, class F>
  std::vector<T> req_list(std::string_view key, F&& read) const {
    return list_of<T>(key, required(key), read);
  }
  // Absent: empty list; null is an error.
  template <class T, class F>
  std::vector<T> def_list(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    return list_of<T>(key, *v, read);
  }
  template <class T, class F>
  std::optional<std::vector<T>> opt_list(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return list_of<T>(key, *v, read);
  }
  template <class T, class F>
  std::optional<T> opt_record(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return wrap(key, [&] { return read(*v); });
  }
  template <class T, class F>
  T req_record(std::string_view key, F&& read) const {
    const Json& v = required(key);
    return wrap(key, [&] { return read(v); });
  }

  // Runs `f`, naming the key in the reason of its failure.
  template <class F>
  auto wrap(std::string_view key, F&& f) const -> decltype(f());

 private:
  template <class T, class F>
  std::vector<T> list_of(std::string_view key, const Json& v, F&& read) const {
    return wrap(key, [&] {
      if (!v.is_array()) throw app::ArgTypeError("ожидался массив, получено: " + app::json_type_name(v));
      std::vector<T> out;
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(read(e));
      return out;
    });
  }
  const Json& object_;
  bool repeats_ = false;  // some member of the object was given twice
};

template <class F>
auto Fields::wrap(std::string_view key, F&& f) const -> decltype(f()) {
  try {
    return f();
  } catch (const app::ArgTypeError& e) {
    throw app::ArgTypeError("поле `" + std::string(key) + "`: " + e.what());
  }
}

}  // namespace tamrisk::history
