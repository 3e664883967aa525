// Binary property lists for tests and benchmarks: written by libplist, or
// laid out object by object to hold what no writer writes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::test {

// libplist's binary or XML form of a node (its writers return nothing before
// libplist 2.3, an error code from then on).
template <class Write>
std::string plist_written(plist_t node, Write write) {
  char* bytes = nullptr;
  std::uint32_t len = 0;
  write(node, &bytes, &len);
  std::string out = bytes ? std::string(bytes, len) : std::string();
  std::free(bytes);
  return out;
}
inline std::string plist_binary(plist_t node) { return plist_written(node, plist_to_bin); }
inline std::string plist_xml(plist_t node) { return plist_written(node, plist_to_xml); }

// A binary list of the given encoded objects (1-byte offsets and object
// references), the first object on top.
inline std::string bplist_of(const std::vector<std::string>& objects) {
  std::string out = "bplist00", offsets;
  for (const auto& o : objects) {
    offsets += static_cast<char>(out.size());
    out += o;
  }
  const std::size_t table = out.size();
  out += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  trailer[31] = static_cast<char>(table);
  return out + trailer;
}

// Encoded text objects; ASCII lengths from 15 on follow the marker as a
// one-byte integer object.
inline std::string ascii_object(std::string_view s) {
  if (s.size() < 15) return static_cast<char>(0x50 | s.size()) + std::string(s);
  return std::string{'\x5F', '\x10', static_cast<char>(s.size())} + std::string(s);
}
inline std::string utf16_object(std::u16string_view s) {
  std::string out(1, static_cast<char>(0x60 | s.size()));
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

}  // namespace tamrisk::test
