// The fast reader of JSON documents that are read in bulk, such as the lines
// of a long journal: simdjson's DOM, walked in place without copying. A
// document is taken whole or refused: nothing but white space may follow it (a
// NUL byte neither), strings must be UTF-8 with their control characters
// escaped, and nesting stays within the depth given. Duplicate keys are kept
// as they come, so a record reader sees every member and decides.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::util {

using FastJson = simdjson::dom::element;
using FastObject = simdjson::dom::object;
using FastArray = simdjson::dom::array;

// Bytes that must be readable (whatever they hold) after a text handed to
// FastJsonReader::read_padded.
inline constexpr std::size_t kFastJsonPadding = simdjson::SIMDJSON_PADDING;

// One parser and its buffers; a reader serves one thread, and what it read
// stays valid until its next read.
class FastJsonReader {
 public:
  explicit FastJsonReader(std::size_t max_depth);

  // The document in `text`, or nothing.
  std::optional<FastJson> read(std::string_view text);
  // The same without a copy: kFastJsonPadding bytes after `text` are readable.
  std::optional<FastJson> read_padded(std::string_view text);
  // Gives back the memory a large document took (what it read is gone); the
  // next read takes what it needs again.
  void release();
  // The longest document the reader now has room for.
  std::size_t capacity() const { return parser_.capacity(); }

 private:
  simdjson::dom::parser parser_;
  std::string copy_;
  std::size_t max_depth_;
};

// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent.
inline std::optional<std::uint64_t> fast_count(FastJson v) {
  switch (v.type()) {
    case simdjson::dom::element_type::UINT64:
      return v.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = v.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tamrisk::util
