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
#include <type_traits>
#include <vector>

#include "core/dispatcher.hpp"
#include "devices/masking.hpp"
#include "util/fast_json.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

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

// Readers; each throws app::ArgTypeError with a Russian reason.
Account read_account(const Json& v);
Step read_step(const Json& v);
Stop read_stop(const Json& v);
Device read_device(const Json& v);
DeviceRef read_device_ref(const Json& v);
LoginEvent read_login_event(const Json& v);
Item read_item(const Json& v);

// Nesting beyond this makes a record file unreadable. A journal line may nest
// deeper, or hold numbers beyond 64 bits, under keys its records do not list:
// those are skipped whatever they hold.
inline constexpr std::size_t kMaxRecordDepth = 64;

// How a record file is read: a member that repeats a key of its object is kept
// marked, so that the readers refuse a listed key given twice.
inline constexpr util::JsonReadOptions kRecordReading{.mark_repeated_keys = true, .max_depth = kMaxRecordDepth};

// The longest line read as a run. A run holds at most 500 applications whose
// texts are clipped when recorded (about 6 KB each at most), and a restored
// one comes in an answer of at most 4,000,000 bytes: twice the larger of
// these. Longer lines are unreadable.
inline constexpr std::size_t kMaxRunLine = std::size_t(8) << 20;

// One journal line as a run, or nothing. A byte-order mark before the object
// is passed over, as other readers of JSON do.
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

// ---------------------------------------------------------------------------
// Tables of fields: a record is read by read_fields from the list of its
// members, each with its key and what its absence means. Members that are
// std::optional are absent or null as nothing; the others are either required
// or, when absent, empty (null stays an error). A member that is a record, or
// a list of records, names the reader of one.

enum class Presence { required, defaulted, optional };

namespace field_detail {
template <class T>
struct Shape {
  using Element = T;  // what a nested reader reads
};
template <class T>
struct Shape<std::optional<T>> : Shape<T> {};
template <class T>
struct Shape<std::vector<T>> {
  using Element = T;
};
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsScalar = std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t> ||
                                  std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
                                  std::is_same_v<T, bool> || std::is_same_v<T, Uuid>;
}  // namespace field_detail

template <class R, class M>
struct Field {
  using Element = typename field_detail::Shape<M>::Element;
  std::string_view key;
  M R::*member;
  Presence presence;
  Element (*read)(const Json&) = nullptr;  // records and lists of records
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member,
                               typename Field<R, M>::Element (*read)(const Json&) = nullptr) {
  static_assert(!field_detail::kIsOptional<M>, "an optional member is read with `optional`");
  return {key, member, Presence::required, read};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member,
                                typename Field<R, M>::Element (*read)(const Json&) = nullptr) {
  static_assert(!field_detail::kIsOptional<M>, "an optional member is read with `optional`");
  return {key, member, Presence::defaulted, read};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member,
                               typename Field<R, M>::Element (*read)(const Json&) = nullptr) {
  static_assert(field_detail::kIsOptional<M>, "only a std::optional member may be absent as nothing");
  return {key, member, Presence::optional, read};
}

namespace field_detail {

inline std::string read_text(const Json& v) { return app::ArgReader<std::string>::read(v); }

template <class E>
auto element_reader(E (*read)(const Json&)) {
  if constexpr (std::is_same_v<E, std::string>) {
    return read != nullptr ? read : &read_text;
  } else {
    return read;
  }
}

// One member of a record, by the shape of its type.
template <class M, class E>
void read_member(const Fields& f, std::string_view key, Presence presence, E (*read)(const Json&), M& out) {
  const bool req = presence == Presence::required;
  if constexpr (kIsOptional<M>) {
    using V = typename M::value_type;
    if constexpr (std::is_same_v<V, std::string>) {
      out = f.opt_string(key);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
      out = f.opt_u64(key);
    } else if constexpr (std::is_same_v<V, bool>) {
      out = f.opt_bool(key);
    } else if constexpr (kIsList<V>) {
      out = f.opt_list<E>(key, element_reader(read));
    } else {
      static_assert(!kIsScalar<V>, "no reader for this optional scalar");
      out = f.opt_record<V>(key, read);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = req ? f.req_string(key) : f.def_string(key);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    out = req ? f.req_u64(key) : f.def_u64(key);
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    out = req ? f.req_u32(key) : f.def_u32(key);
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    out = f.req_i32(key);  // no record has a defaulted signed member
  } else if constexpr (std::is_same_v<M, bool>) {
    out = req ? f.req_bool(key) : f.def_bool(key);
  } else if constexpr (std::is_same_v<M, Uuid>) {
    out = f.req_uuid(key);
  } else if constexpr (kIsList<M>) {
    out = req ? f.req_list<E>(key, element_reader(read)) : f.def_list<E>(key, element_reader(read));
  } else {
    out = f.req_record<M>(key, read);
  }
}

}  // namespace field_detail

// The record from its table: the members in the table's order, each by the
// rules above; `record` names the record in the reasons.
template <class R, class... M>
R read_fields(const Json& v, std::string_view record, const Field<R, M>&... fields) {
  Fields f(v, record);
  R out{};
  (field_detail::read_member(f, fields.key, fields.presence, fields.read, out.*(fields.member)), ...);
  return out;
}

}  // namespace tamrisk::history
