#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace tamrisk::util {

std::string unicode_lower(std::string_view text) {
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

}  // namespace tamrisk::util
