// Unicode text operations through ICU: full lowercase mapping and trimming of
// White_Space characters.
#pragma once

#include <string>
#include <string_view>

namespace tamrisk::util {

// The full Unicode lowercase mapping of the whole text (one character may
// become several). Invalid UTF-8 is repaired first.
std::string unicode_lower(std::string_view text);

// Removes Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// True when the text holds a character that is not White_Space (what is left
// after trim_white_space is not empty), looking no further than that one.
bool has_non_white_space(std::string_view text);

// True when the code point has the White_Space property.
bool is_white_space(char32_t cp);

// Control characters U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace tamrisk::util
