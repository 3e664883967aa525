// The reader of every JSON text that comes from outside the program: command
// arguments from the page or the command line, files on disk and answers of
// other programs and servers. It bounds the nesting depth, so no later copy,
// comparison or serialisation of the value (all recursive) can run out of
// stack, and names the line and column of what it refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::util {

// Far beyond any document of ours (the deepest nest a few levels), far below
// what a thread's stack allows a recursive walk of the value.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct JsonReadOptions {
  // A key given twice in one object is refused; otherwise the last value
  // stands at the first one's place, as the library's own parser does.
  bool refuse_duplicate_keys = false;
};

// One JSON document, or a Russian sentence that says where and why it is not
// one ("строка L, столбец C: ...").
Result<Json, std::string> parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace tamrisk::util
