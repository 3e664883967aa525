// libFuzzer target: the masking of what was typed (a password, a code) in
// text a program printed, which undoes backslash, percent and XML escapes to
// find it. Any bytes must give a bounded answer, never a crash or a hang;
// the typed value, standing in the text as it is or written whole in one of
// those escapes, never survives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace {

// The value with every byte (or every character) written as an escape.
std::string escaped(std::string_view value, int how) {
  std::string out;
  char buf[16];
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = i;
    const char32_t cp = tamrisk::util::detail::decode_one(value, i);
    const bool valid = cp != 0xFFFD || value.substr(at, 3) == "\xEF\xBF\xBD";
    for (std::size_t k = at; !valid && k < i; ++k) {  // an invalid byte: Go writes \x, URLs and XML pass it
      const auto byte = static_cast<unsigned char>(value[k]);
      if (how == 0 || how == 1) std::snprintf(buf, sizeof buf, how == 0 ? "%%%02X" : "%%%02x", byte);
      else if (how == 2 || how == 3) std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      else buf[0] = static_cast<char>(byte), buf[1] = '\0';
      out += buf;
    }
    if (!valid) continue;
    switch (how) {
      case 0:
      case 1:
        for (std::size_t k = at; k < i; ++k) {
          std::snprintf(buf, sizeof buf, how == 0 ? "%%%02X" : "%%%02x", static_cast<unsigned char>(value[k]));
          out += buf;
        }
        break;
      case 2:
      case 3:
        if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, how == 2 ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(cp));
        } else {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          std::snprintf(buf, sizeof buf, how == 2 ? "\\u%04x\\u%04x" : "\\u%04X\\u%04X", 0xD800 + (v >> 10),
                        0xDC00 + (v & 0x3FF));
        }
        out += buf;
        break;
      default:
        std::snprintf(buf, sizeof buf, how == 4 ? "&#%u;" : "&#x%X;", static_cast<unsigned>(cp));
        out += buf;
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;  // a line the client reads is bounded likewise
  const std::size_t length = 1 + data[0] % 24;
  if (size < 1 + length) return 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, length);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);
  // As the text holds it, a masked value is "***": a value with a "*" may
  // meet one at the seam.
  const bool checkable = value.find('*') == std::string_view::npos;
  (void)tamrisk::util::mask_typed(rest, {value, rest.substr(0, 6)});
  for (int how = -1; how < 6; ++how) {
    const std::string form = how < 0 ? std::string(value) : escaped(value, how);
    // Spaces around it: nothing beside it can make it part of another escape.
    const std::string alone = " " + form + " ";
    const std::string text = std::string(rest) + alone + std::string(rest);
    const std::string masked = tamrisk::util::mask_typed(text, {value});
    if (masked.size() > 3 * text.size()) std::abort();
    if (!checkable) continue;
    // As it is, it goes wherever it stands; escaped, where it was written so
    // (the same escape's text may stand elsewhere for something else).
    if (masked.find(value) != std::string::npos) std::abort();
    const std::string told = tamrisk::util::mask_typed(alone, {value});
    if (told.find(value) != std::string::npos || told.find(form) != std::string::npos) std::abort();
  }
  return 0;
}
