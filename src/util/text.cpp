#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tamrisk::util {

namespace detail {

char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;  // the offending byte starts the next sequence
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace detail

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string take_printable(std::string_view text, std::size_t limit) {
  // Printable ASCII within the limit (most names and identifiers) stays as it is.
  if (text.size() <= limit &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t kept = 0;
  for_each_code_point(text, [&](char32_t cp) {
    if (kept >= limit) return false;
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      append_utf8(out, cp);
      ++kept;
    }
    return kept < limit;
  });
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = detail::decode_one(s, i);
    if (cp == 0xFFFD) {
      // A literal U+FFFD is three valid bytes; anything else was a repair.
      if (i - start != 3 || s.substr(start, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for_each_code_point(s, [&](char32_t cp) {
    append_utf8(out, cp);
    return true;
  });
  return out;
}

namespace {
char ascii_lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_byte(a[i]) != ascii_lower_byte(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_byte(c);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  util::for_each_code_point(text, [&](char32_t) {
    ++n;
    return true;
  });
  return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  if (from.size() == 1 && to.size() == 1) {
    std::string out(text);
    for (char& c : out)
      if (c == from[0]) c = to[0];
    return out;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string replace_char_or_str(std::string_view text, std::string_view pattern) {
  return replace_all(text, pattern, "~");
}

namespace {

// A text with one layer of escapes undone: its bytes, and for each the span
// [from, to) of the original text it was written as.
struct View {
  std::string bytes;
  std::vector<std::uint32_t> from, to;
};

// An empty view to be filled from `in`.
View made_from(const View& in) {
  View out;
  out.bytes.reserve(in.bytes.size());
  out.from.reserve(in.bytes.size());
  out.to.reserve(in.bytes.size());
  return out;
}

View raw_view(std::string_view text) {
  View v;
  v.bytes.assign(text);
  v.from.resize(text.size());
  v.to.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    v.from[i] = static_cast<std::uint32_t>(i);
    v.to[i] = static_cast<std::uint32_t>(i + 1);
  }
  return v;
}

// Writes what the bytes [at, at + used) of `in` stand for into `out`.
void emit(View& out, const View& in, std::size_t at, std::size_t used, std::string_view bytes) {
  for (const char b : bytes) {
    out.bytes.push_back(b);
    out.from.push_back(in.from[at]);
    out.to.push_back(in.to[at + used - 1]);
  }
}

void emit_code_point(View& out, const View& in, std::size_t at, std::size_t used, char32_t cp) {
  std::string utf8;
  append_utf8(utf8, cp);
  emit(out, in, at, used, utf8);
}

// `digits` hexadecimal digits of either case at s[at].
std::optional<std::uint32_t> hex_at(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Backslash escapes, as JSON and Go's %q and %+q write them (hex digits of
// either case; a pair of \u surrogates is one character).
View unescape_backslashes(const View& in) {
  View out = made_from(in);
  const std::string_view b = in.bytes;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '\\' || i + 1 == b.size()) {
      emit(out, in, i, 1, b.substr(i, 1));
      ++i;
      continue;
    }
    const char c = b[i + 1];
    const char* simple = nullptr;
    switch (c) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case '\'': simple = "'"; break;
      case 'n': simple = "\n"; break;
      case 't': simple = "\t"; break;
      case 'r': simple = "\r"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'a': simple = "\a"; break;
      case 'v': simple = "\v"; break;
      default: break;
    }
    if (simple != nullptr) {
      emit(out, in, i, 2, simple);
      i += 2;
      continue;
    }
    if (c == 'x') {
      if (const auto byte = hex_at(b, i + 2, 2)) {
        const char one = static_cast<char>(*byte);
        emit(out, in, i, 4, std::string_view(&one, 1));
        i += 4;
        continue;
      }
    } else if (c == 'u') {
      if (const auto unit = hex_at(b, i + 2, 4)) {
        if (*unit >= 0xD800 && *unit < 0xDC00 && b.substr(i + 6, 2) == "\\u") {
          if (const auto low = hex_at(b, i + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            emit_code_point(out, in, i, 12, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
            i += 12;
            continue;
          }
        }
        emit_code_point(out, in, i, 6, is_surrogate(*unit) ? 0xFFFD : *unit);
        i += 6;
        continue;
      }
    } else if (c == 'U') {
      if (const auto cp = hex_at(b, i + 2, 8); cp && *cp <= 0x10FFFF && !is_surrogate(*cp)) {
        emit_code_point(out, in, i, 10, *cp);
        i += 10;
        continue;
      }
    }
    emit(out, in, i, 1, b.substr(i, 1));
    ++i;
  }
  return out;
}

// Percent escapes of either case, as URL encoders write them; with
// `plus_space`, a "+" is a space (a form's or a query's value).
View unescape_percent(const View& in, bool plus_space) {
  View out = made_from(in);
  const std::string_view b = in.bytes;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] == '%') {
      if (const auto byte = hex_at(b, i + 1, 2)) {
        const char one = static_cast<char>(*byte);
        emit(out, in, i, 3, std::string_view(&one, 1));
        i += 3;
        continue;
      }
    }
    emit(out, in, i, 1, plus_space && b[i] == '+' ? std::string_view(" ") : b.substr(i, 1));
    ++i;
  }
  return out;
}

// XML and property-list escapes: the five named entities and numeric
// character references, decimal or hexadecimal.
View unescape_xml(const View& in) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  View out = made_from(in);
  const std::string_view b = in.bytes;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] == '&') {
      bool done = false;
      for (const auto& [name, stands_for] : kNamed) {
        if (equals_ignoring_ascii_case(b.substr(i, name.size()), name)) {
          emit(out, in, i, name.size(), stands_for);
          i += name.size();
          done = true;
          break;
        }
      }
      if (done) continue;
      if (b.substr(i + 1, 1) == "#") {
        const bool hex = i + 2 < b.size() && (b[i + 2] == 'x' || b[i + 2] == 'X');
        std::size_t j = i + (hex ? 3 : 2);
        std::uint32_t cp = 0;
        std::size_t digits = 0;
        while (j < b.size() && digits < 8) {
          const int d = hex ? hex_digit(b[j]) : (b[j] >= '0' && b[j] <= '9' ? b[j] - '0' : -1);
          if (d < 0) break;
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
          ++j;
          ++digits;
        }
        if (digits > 0 && j < b.size() && b[j] == ';' && cp <= 0x10FFFF && !is_surrogate(cp)) {
          emit_code_point(out, in, i, j + 1 - i, cp);
          i = j + 1;
          continue;
        }
      }
    }
    emit(out, in, i, 1, b.substr(i, 1));
    ++i;
  }
  return out;
}

enum class Escapes { backslash, percent_plus, percent, xml };

// Whether the text may hold escapes of this kind at all.
bool may_hold(std::string_view bytes, Escapes kind) {
  switch (kind) {
    case Escapes::backslash:
      return bytes.find('\\') != std::string_view::npos;
    case Escapes::percent_plus:
      return bytes.find_first_of("%+") != std::string_view::npos;
    case Escapes::percent:
      return bytes.find('%') != std::string_view::npos;
    case Escapes::xml:
      return bytes.find('&') != std::string_view::npos;
  }
  return false;
}

View unescape(const View& in, Escapes kind) {
  switch (kind) {
    case Escapes::backslash:
      return unescape_backslashes(in);
    case Escapes::percent_plus:
      return unescape_percent(in, true);
    case Escapes::percent:
      return unescape_percent(in, false);
    case Escapes::xml:
      return unescape_xml(in);
  }
  return in;
}

}  // namespace

std::string mask_typed(std::string_view text, const std::vector<std::string_view>& typed) {
  if (text.size() > UINT32_MAX) {  // beyond any text passed on: as it is, whole
    std::string out(text);
    for (const auto value : typed) out = replace_all(out, value, "***");
    return out;
  }
  // The text as it is, and with one or two layers of escapes undone (Go's %q
  // inside JSON, JSON inside a property list, a form body in XML...).
  constexpr Escapes kKinds[] = {Escapes::backslash, Escapes::percent_plus, Escapes::percent, Escapes::xml};
  std::vector<View> views;
  views.push_back(raw_view(text));
  for (const Escapes first : kKinds) {
    if (!may_hold(views.front().bytes, first)) continue;
    View once = unescape(views.front(), first);
    for (const Escapes second : kKinds)
      if (may_hold(once.bytes, second)) views.push_back(unescape(once, second));
    views.push_back(std::move(once));
  }
  // The spans of the text that hold a typed value, in any view.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const auto value : typed) {
    if (value.empty()) continue;
    for (const auto& v : views) {
      for (auto at = v.bytes.find(value); at != std::string::npos; at = v.bytes.find(value, at + value.size()))
        spans.emplace_back(v.from[at], v.to[at + value.size() - 1]);
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  // Spans that overlap are one: no part of a secret that holds a shorter one
  // is left standing.
  std::string out;
  std::size_t done = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::uint32_t start = spans[k].first, end = spans[k].second;
    for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
    out.append(text.substr(done, start - done));
    out.append("***");
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace tamrisk::util
