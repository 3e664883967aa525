// A journal line read with the fast reader into a Run, by the rules of the
// record forms: listed keys matched exactly and at most once, required ones
// present, kinds and widths checked, null only where a field is optional,
// every other key skipped, whatever it holds.
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "history/records.hpp"

namespace tamrisk::history {
namespace {

using util::FastJson;
using Type = simdjson::dom::element_type;

struct Unreadable {};

// Every field, or only what the journal's checks and its index look at; the
// others are still checked for their kind.
thread_local bool t_whole = true;

constexpr std::string_view kMadeUpPhoneKey = "run:";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Keys are a few letters: compared in place rather than through a call.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The members of one object under the record's listed keys.
template <std::size_t N>
struct Members {
  std::array<std::optional<FastJson>, N> at{};

  Members(FastJson v, const std::array<std::string_view, N>& keys) {
    if (v.type() != Type::OBJECT) throw Unreadable{};
    // Lines come with their keys in the record's order, so the key after the
    // last one found is tried first.
    std::size_t next = 0;
    for (auto [key, value] : util::FastObject(v)) {
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = next + k < N ? next + k : next + k - N;
        if (!same_key(keys[i], key)) continue;
        if (at[i]) throw Unreadable{};
        at[i] = value;
        next = i + 1;
        break;
      }
    }
  }
  // The bound, though every index is a constant below N, keeps each size's
  // accessors apart: GCC 14 folds the identical bodies of two sizes into one
  // and then reports the larger size's indexes against the smaller array.
  FastJson need(std::size_t i) const {
    if (i >= N || !at[i]) throw Unreadable{};
    return *at[i];
  }
  // Present and not null.
  bool given(std::size_t i) const { return i < N && at[i] && at[i]->type() != Type::NULL_VALUE; }
};

std::string_view text_of(FastJson v) {
  if (v.type() != Type::STRING) throw Unreadable{};
  return v.get_string().value_unsafe();
}

std::uint64_t count_of(FastJson v) {
  auto n = util::fast_count(v);
  if (!n) throw Unreadable{};
  return *n;
}

std::uint32_t count32_of(FastJson v) {
  const std::uint64_t n = count_of(v);
  if (n > 0xFFFFFFFFu) throw Unreadable{};
  return static_cast<std::uint32_t>(n);
}

bool flag_of(FastJson v) {
  if (v.type() != Type::BOOL) throw Unreadable{};
  return v.get_bool().value_unsafe();
}

template <std::size_t N>
void req_text(const Members<N>& m, std::size_t i, std::string& out) {
  out.assign(text_of(m.need(i)));
}
// A field the index does not need: checked, and kept only when whole.
template <std::size_t N>
void def_text_kept(const Members<N>& m, std::size_t i, std::string& out);
template <std::size_t N>
void opt_text_kept(const Members<N>& m, std::size_t i, std::optional<std::string>& out);
// Absent: empty; null is not a text.
template <std::size_t N>
void def_text(const Members<N>& m, std::size_t i, std::string& out) {
  if (!m.at[i])
    out.clear();
  else
    out.assign(text_of(*m.at[i]));
}
template <std::size_t N>
void opt_text(const Members<N>& m, std::size_t i, std::optional<std::string>& out) {
  if (!m.given(i)) {
    out.reset();
  } else if (out) {
    out->assign(text_of(*m.at[i]));
  } else {
    out.emplace(text_of(*m.at[i]));
  }
}

template <std::size_t N>
void def_text_kept(const Members<N>& m, std::size_t i, std::string& out) {
  if (t_whole) return def_text(m, i, out);
  if (m.at[i]) (void)text_of(*m.at[i]);
  out.clear();
}
template <std::size_t N>
void opt_text_kept(const Members<N>& m, std::size_t i, std::optional<std::string>& out) {
  if (t_whole) return opt_text(m, i, out);
  if (m.given(i)) (void)text_of(*m.at[i]);
  out.reset();
}

// Reads each element of an array with `read`, reusing what `out` holds.
template <class T, class F>
void list_of(FastJson v, std::vector<T>& out, F&& read) {
  if (v.type() != Type::ARRAY) throw Unreadable{};
  const util::FastArray array(v);
  out.resize(array.size());
  std::size_t i = 0;
  for (FastJson e : array) read(e, out[i++]);
}
// The same for a list the index does not need: only checked unless whole.
template <class T, class F>
void list_kept(FastJson v, std::vector<T>& out, F&& read) {
  if (t_whole) return list_of(v, out, read);
  if (v.type() != Type::ARRAY) throw Unreadable{};
  thread_local T scratch{};
  for (FastJson e : util::FastArray(v)) read(e, scratch);
  out.clear();
}

void read_account(FastJson v, Account& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"mask", "fp"};
  const Members m(v, kKeys);
  req_text(m, 0, out.mask);
  opt_text(m, 1, out.fp);
}

template <std::size_t N>
void opt_account(const Members<N>& m, std::size_t i, std::optional<Account>& out) {
  if (!m.given(i)) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read_account(*m.at[i], *out);
}

void read_step(FastJson v, Step& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"step", "at", "ok", "stopped"};
  const Members m(v, kKeys);
  req_text(m, 0, out.step);
  out.at = count_of(m.need(1));
  out.ok = flag_of(m.need(2));
  out.stopped = m.at[3] ? flag_of(*m.at[3]) : false;
}

void read_stop(FastJson v, Stop& out) {
  static constexpr std::array<std::string_view, 4> kKeys = {"code", "detail", "phase", "at"};
  const Members m(v, kKeys);
  req_text(m, 0, out.code);
  opt_text(m, 1, out.detail);
  opt_text(m, 2, out.phase);
  out.at = m.given(3) ? std::optional(count_of(*m.at[3])) : std::nullopt;
}

void read_login_event(FastJson v, LoginEvent& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"e", "at"};
  const Members m(v, kKeys);
  req_text(m, 0, out.e);
  out.at = count_of(m.need(1));
}

void read_item(FastJson v, Item& out) {
  static constexpr std::array<std::string_view, 22> kKeys = {
      "bundleId", "name",  "appStoreId", "version", "status",    "reason",      "account",    "fromFile",
      "icon",     "from",  "size",       "sha256",  "buy",       "use",         "errorCode",  "steps",
      "store",    "storeIn", "storefront", "versionFrom", "latestCode", "detail"};
  const Members m(v, kKeys);
  req_text(m, 0, out.bundle_id);
  req_text(m, 1, out.name);
  opt_text(m, 2, out.app_store_id);
  def_text_kept(m, 3, out.version);
  req_text(m, 4, out.status);
  opt_text_kept(m, 5, out.reason);
  opt_text(m, 6, out.account);
  out.from_file = m.at[7] ? flag_of(*m.at[7]) : false;
  opt_text(m, 8, out.icon);
  opt_text_kept(m, 9, out.from);
  out.size = m.at[10] ? count_of(*m.at[10]) : 0;
  opt_text_kept(m, 11, out.sha256);
  opt_account(m, 12, out.buy);
  opt_account(m, 13, out.use);
  opt_text_kept(m, 14, out.error_code);
  if (m.at[15])
    list_kept(*m.at[15], out.steps, read_step);
  else
    out.steps.clear();
  out.store = m.given(16) ? std::optional(flag_of(*m.at[16])) : std::nullopt;
  if (!m.given(17)) {
    out.store_in.reset();
  } else {
    if (!out.store_in) out.store_in.emplace();
    list_kept(*m.at[17], *out.store_in, [](FastJson e, std::string& s) { s.assign(text_of(e)); });
  }
  opt_text_kept(m, 18, out.storefront);
  opt_text_kept(m, 19, out.version_from);
  opt_text_kept(m, 20, out.latest_code);
  opt_text_kept(m, 21, out.detail);
}

void read_run(FastJson v, Run& out) {
  static constexpr std::array<std::string_view, 20> kKeys = {
      "id",     "startedAt", "finishedAt", "outcome",     "device",  "placeholders", "accounts",
      "items",  "restored",  "kind",       "stage",       "reasonCode", "reason",    "deviceLabel",
      "source", "appVersion", "rev",       "loginTrail",  "phoneKey", "stop"};
  const Members m(v, kKeys);
  const auto id = parse_uuid(text_of(m.need(0)));
  if (!id) throw Unreadable{};
  out.id = *id;
  out.started_at = count_of(m.need(1));
  out.finished_at = count_of(m.need(2));
  req_text(m, 3, out.outcome);
  {
    static constexpr std::array<std::string_view, 3> kDevice = {"model", "name", "ios"};
    const Members d(m.need(4), kDevice);
    req_text(d, 0, out.device.model);
    def_text(d, 1, out.device.name);
    def_text_kept(d, 2, out.device.ios);
  }
  out.placeholders = count32_of(m.need(5));
  if (m.at[6])
    list_kept(*m.at[6], out.accounts, [](FastJson e, std::string& s) { s.assign(text_of(e)); });
  else
    out.accounts.clear();
  list_of(m.need(7), out.items, read_item);
  out.restored = m.at[8] ? flag_of(*m.at[8]) : false;
  opt_text(m, 9, out.kind);
  opt_text_kept(m, 10, out.stage);
  opt_text_kept(m, 11, out.reason_code);
  opt_text_kept(m, 12, out.reason);
  opt_text(m, 13, out.device_label);
  if (!m.given(14)) {
    out.source.reset();
  } else {
    static constexpr std::array<std::string_view, 2> kRef = {"model", "label"};
    const Members d(*m.at[14], kRef);
    if (!out.source) out.source.emplace();
    req_text(d, 0, out.source->model);
    def_text(d, 1, out.source->label);
  }
  opt_text_kept(m, 15, out.app_version);
  out.rev = m.at[16] ? count32_of(*m.at[16]) : 0;
  if (m.at[17])
    list_kept(*m.at[17], out.login_trail, read_login_event);
  else
    out.login_trail.clear();
  opt_text(m, 18, out.phone_key);
  // Earlier builds gave restored runs a made-up key "run:<id>"; such a run
  // knows no phone.
  if (out.phone_key && out.phone_key->starts_with(kMadeUpPhoneKey)) out.phone_key.reset();
  if (!m.given(19)) {
    out.stop.reset();
  } else {
    if (!out.stop) out.stop.emplace();
    read_stop(*m.at[19], *out.stop);
  }
}

// What the fast reader cannot hold but a key the records do not list may:
// a number beyond 64 bits (or beyond a double's range) and nesting deeper than
// the reader's bound. In a copy of the line such values are masked: each is
// replaced by "-1" and spaces, a value that no listed key takes (no field is
// negative), so a listed key that held one stays unreadable while an unlisted
// one is skipped. What is masked is checked as JSON here; the reader checks
// the rest of the copy.
namespace masking {

// Containers nested deeper than this are masked: a run's own records go five
// deep.
constexpr std::size_t kDepth = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that starts with the quote at `i`, its escapes and
// surrogate pairs checked (its UTF-8 is checked beforehand); npos when bad.
std::size_t string_end(std::string_view s, std::size_t i) {
  auto code_unit = [&s](std::size_t at) -> long {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    for (std::size_t k = at + 2; k < at + 6; ++k)
      if (!is_hex(s[k])) return -1;
    return std::stol(std::string(s.substr(at + 2, 4)), nullptr, 16);
  };
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (static_cast<unsigned char>(c) < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (i + 1 >= s.size()) return std::string_view::npos;
    const char e = s[i + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return std::string_view::npos;
      ++i;
      continue;
    }
    const long unit = code_unit(i);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::string_view::npos;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = code_unit(i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return std::string_view::npos;
      i += 6;
    }
    i += 5;
  }
  return std::string_view::npos;
}

// The end of the number that starts at `i` by JSON's grammar, followed by
// what may follow a value; npos when it is no number.
std::size_t number_end(std::string_view s, std::size_t i) {
  auto digits = [&](std::size_t at) {
    while (at < s.size() && is_digit(s[at])) ++at;
    return at;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  i = s[i] == '0' ? i + 1 : digits(i);
  if (i < s.size() && s[i] == '.') {
    const std::size_t from = i + 1;
    i = digits(from);
    if (i == from) return std::string_view::npos;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t from = i;
    i = digits(from);
    if (i == from) return std::string_view::npos;
  }
  if (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') return std::string_view::npos;
  return i;
}

// Whether a number (valid by the grammar) lies beyond what the reader holds:
// an integer outside the signed and unsigned 64-bit ranges, or any other
// number beyond a double's range (one too small for a double reads as 0).
bool beyond_reader(std::string_view number) {
  const bool negative = number.front() == '-';
  const std::string_view magnitude = negative ? number.substr(1) : number;
  if (magnitude.find_first_of(".eE") == std::string_view::npos) {
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return magnitude.size() > limit.size() || (magnitude.size() == limit.size() && magnitude > limit);
  }
  double value = 0;
  const auto read = std::from_chars(number.data(), number.data() + number.size(), value);
  if (read.ec == std::errc()) return std::isinf(value);
  // Out of range: too large, or too small. The decimal exponent of its first
  // significant digit tells which.
  const std::size_t exp_at = magnitude.find_first_of("eE");
  const std::string_view mantissa = magnitude.substr(0, exp_at);
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = magnitude.substr(exp_at + 1);
    const bool down = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    for (const char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (down) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  if (mantissa.substr(0, point) != "0") return exponent + static_cast<std::int64_t>(point) - 1 > 0;
  const std::size_t first = mantissa.find_first_not_of("0.", point);
  return first != std::string_view::npos && exponent - static_cast<std::int64_t>(first - point) > 0;
}

// The end of the container that starts at `i`, everything in it checked as
// JSON; npos when it is not sound.
std::size_t container_end(std::string_view s, std::size_t i) {
  enum class Next { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose };
  std::vector<bool> in_object;  // one flag per open container
  Next next = Next::kValue;
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    switch (next) {
      case Next::kKeyOrClose:
      case Next::kKey:
        if (next == Next::kKeyOrClose && c == '}') break;
        if (c != '"') return std::string_view::npos;
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        next = Next::kColon;
        continue;
      case Next::kColon:
        if (c != ':') return std::string_view::npos;
        ++i;
        next = Next::kValue;
        continue;
      case Next::kValueOrClose:
      case Next::kValue:
        if (next == Next::kValueOrClose && c == ']') break;
        if (c == '{' || c == '[') {
          in_object.push_back(c == '{');
          ++i;
          next = c == '{' ? Next::kKeyOrClose : Next::kValueOrClose;
          continue;
        }
        if (c == '"') {
          i = string_end(s, i);
        } else if (c == '-' || is_digit(c)) {
          i = number_end(s, i);
        } else {
          const std::size_t at = i;
          i = std::string_view::npos;
          for (const std::string_view word : {"true", "false", "null"})
            if (s.substr(at, word.size()) == word) i = at + word.size();
        }
        if (i == std::string_view::npos) return i;
        next = Next::kCommaOrClose;
        continue;
      case Next::kCommaOrClose:
        if (c == ',') {
          ++i;
          next = in_object.back() ? Next::kKey : Next::kValue;
          continue;
        }
        break;
    }
    // A container closes here.
    if (in_object.empty() || c != (in_object.back() ? '}' : ']')) return std::string_view::npos;
    in_object.pop_back();
    ++i;
    if (in_object.empty()) return i;
    next = Next::kCommaOrClose;
  }
  return std::string_view::npos;
}

void mask(std::string& copy, std::size_t from, std::size_t to) {
  copy.replace(from, to - from, to - from, ' ');
  copy[from] = '-';
  copy[from + 1] = '1';
}

// The line with its unreadable values masked; nothing when none is there or
// the line is not sound where it was looked at.
std::optional<std::string> masked(std::string_view line) {
  if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
  std::string copy(line);
  bool changed = false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    std::size_t end = i + 1;
    if (c == '"') {
      end = string_end(line, i);
    } else if (c == '{' || c == '[') {
      if (depth < kDepth) {
        ++depth;
      } else {
        end = container_end(line, i);
        if (end != std::string_view::npos) mask(copy, i, end);
        changed = true;
      }
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (c == '-' || is_digit(c)) {
      end = number_end(line, i);
      if (end != std::string_view::npos && beyond_reader(line.substr(i, end - i))) {
        mask(copy, i, end);
        changed = true;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    i = end;
  }
  if (!changed) return std::nullopt;
  return copy;
}

}  // namespace masking

}  // namespace

bool read_run_line(util::FastJsonReader& reader, std::string_view line, bool padded, Run& out, RunFields fields) {
  if (line.size() > kMaxRunLine) return false;
  if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  auto doc = padded ? reader.read_padded(line) : reader.read(line);
  if (!doc) {
    // Refused whole: perhaps for what an unlisted key holds.
    const auto copy = masking::masked(line);
    if (copy) doc = reader.read(*copy);
  }
  if (!doc) return false;
  t_whole = fields == RunFields::kAll;
  try {
    read_run(*doc, out);
    return true;
  } catch (const Unreadable&) {
    return false;
  }
}

std::optional<Run> parse_run_line(std::string_view line) {
  thread_local util::FastJsonReader reader(kMaxRecordDepth);
  Run run;
  const bool read = read_run_line(reader, line, false, run);
  // A thread that met one large line does not keep its memory.
  if (line.size() > (std::size_t(1) << 20)) reader.release();
  if (!read) return std::nullopt;
  return run;
}

}  // namespace tamrisk::history
