#include "util/unicode.hpp"

#include <algorithm>
#include <optional>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace tamrisk::util {

namespace {

// ASCII and the basic Cyrillic letters (U+0400 to U+045F: most names on a
// Russian phone) lower character by character, as the full mapping does for
// them: A-Z by 0x20, U+0410-U+042F by 0x20, U+0400-U+040F by 0x50. Nothing
// when the text has any other character.
std::optional<std::string> lower_ascii_cyrillic(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 0x20);
      continue;
    }
    // Two-byte sequences D0 80 - D1 9F are U+0400 - U+045F.
    const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
    if ((next & 0xC0) != 0x80 || (c != 0xD0 && !(c == 0xD1 && next <= 0x9F))) return std::nullopt;
    if (c == 0xD0) {
      char32_t cp = 0x400 + (next & 0x3F);
      if (cp <= 0x40F) cp += 0x50;
      else if (cp <= 0x42F) cp += 0x20;
      out[i] = static_cast<char>(0xC0 | (cp >> 6));
      out[i + 1] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Most names and identifiers need no round trip through UTF-16.
  if (auto fast = lower_ascii_cyrillic(text)) return std::move(*fast);
  const std::string valid = utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view trim_white_space(std::string_view text) {
  // Find the first and the last code point that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = detail::decode_one(text, i);
    if (!is_white_space(cp)) {
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool has_non_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!is_white_space(detail::decode_one(text, i))) return true;
  return false;
}

}  // namespace tamrisk::util
