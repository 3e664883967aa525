#include "util/text.hpp"

#include <algorithm>
#include <cstdint>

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

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Spaces and format characters that Go does not print as they are.
bool go_invisible(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// A text as Go's %q writes it, without the quotes around it.
std::string go_quoted(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = i;
    const char32_t c = detail::decode_one(value, i);
    if (c == 0xFFFD && !(i - at == 3 && value.substr(at, 3) == "\xEF\xBF\xBD")) {
      for (std::size_t k = at; k < i; ++k) append_hex(out, "\\x", static_cast<unsigned char>(value[k]), 2);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) append_hex(out, "\\x", c, 2);
    else if (go_invisible(c)) append_hex(out, c < 0x10000 ? "\\u" : "\\U", c, c < 0x10000 ? 4 : 8);
    else out.append(value.substr(at, i - at));
  }
  return out;
}

// Go's %+q (strconv.QuoteToASCII): as %q, but every character beyond ASCII
// written as an escape too.
std::string go_ascii_quoted(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = i;
    const char32_t c = detail::decode_one(value, i);
    if (c < 0x80) {
      out += go_quoted(value.substr(at, i - at));
    } else if (c == 0xFFFD && !(i - at == 3 && value.substr(at, 3) == "\xEF\xBF\xBD")) {
      for (std::size_t k = at; k < i; ++k) append_hex(out, "\\x", static_cast<unsigned char>(value[k]), 2);
    } else {
      append_hex(out, c < 0x10000 ? "\\u" : "\\U", c, c < 0x10000 ? 4 : 8);
    }
  }
  return out;
}

// A text as a JSON encoder writes it inside a string; `html` as Go's
// encoding/json does by default (<, > and & escaped too); `ascii` as encoders
// that keep to ASCII do (every other character a \u escape, beyond the Basic
// Multilingual Plane a surrogate pair).
std::string json_quoted(std::string_view value, bool html, bool ascii = false) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = i;
    const auto c = static_cast<unsigned char>(value[i]);
    if (ascii && c >= 0x80) {
      const char32_t cp = detail::decode_one(value, i);
      if (cp < 0x10000) {
        append_hex(out, "\\u", cp, 4);
      } else {
        append_hex(out, "\\u", 0xD800 + ((cp - 0x10000) >> 10), 4);
        append_hex(out, "\\u", 0xDC00 + ((cp - 0x10000) & 0x3FF), 4);
      }
      continue;
    }
    ++i;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) append_hex(out, "\\u", c, 4);
    else out.push_back(value[at]);
  }
  return out;
}

// A text as a form field's value is sent (Go's url.QueryEscape): letters,
// digits and "-_.~" as they are, a space as "+", every other byte as %XX.
std::string form_encoded(std::string_view value) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> typed_forms(std::string_view value) {
  std::vector<std::string> forms;
  if (value.empty()) return forms;
  const std::string quoted = go_quoted(value);
  const std::string ascii_quoted = go_ascii_quoted(value);
  for (std::string form : {std::string(value), quoted, ascii_quoted, json_quoted(value, false),
                           json_quoted(value, true), json_quoted(value, false, true), json_quoted(quoted, false),
                           json_quoted(ascii_quoted, false), form_encoded(value)})
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  return forms;
}

std::string mask_typed(std::string_view text, const std::vector<std::string_view>& typed) {
  std::vector<std::string> forms;
  for (const auto value : typed)
    for (auto& form : typed_forms(value)) forms.push_back(std::move(form));
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& form : forms) out = replace_all(out, form, "***");
  return out;
}

}  // namespace tamrisk::util
