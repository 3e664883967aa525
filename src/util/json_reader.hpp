// The reader of every JSON text that comes from outside the program: command
// arguments from the page or the command line, files on disk and answers of
// other programs and servers. It bounds the nesting depth, so no later copy,
// comparison or serialisation of the value (all recursive) can run out of
// stack, and names the line and column of what it refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
  // When the last value is kept: receives the JSON pointer of every repeated
  // member ("/request/bundleId"), so that a record with a stricter rule than
  // the text around it can still refuse it.
  std::vector<std::string>* repeated_keys = nullptr;
  // When the last value is not kept: a member that repeats a key of its object
  // stays beside the first under the marked name kRepeatedKeyMark + key (a
  // third one adds nothing), so that a reader with a rule per key can refuse
  // the keys it lists and let the others repeat.
  bool mark_repeated_keys = false;
  // Containers nested deeper than this are refused (at most kMaxJsonDepth).
  std::size_t max_depth = kMaxJsonDepth;
};

// The prefix of a repeated member's name under mark_repeated_keys. No key of
// ours starts with this byte, so a marked name never meets a listed one.
inline constexpr std::string_view kRepeatedKeyMark = "\x01repeated:";

// One JSON document, or a Russian sentence that says where and why it is not
// one ("строка L, столбец C: ..."). Nothing may follow the document but white
// space; a NUL byte anywhere refuses the text.
Result<Json, std::string> parse_json(std::string_view text, const JsonReadOptions& options = {});

// The library's parser takes a NUL byte for the end of its input, so a
// document followed by a NUL and more bytes would read as whole. No JSON text
// holds a raw NUL: every reader refuses text with one.
inline bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Runs a SAX reader of ours over the whole text: strict (nothing but white
// space after the document) and never over a NUL byte.
template <class BasicJson, class Sax>
bool sax_parse_whole(std::string_view text, Sax* sax) {
  if (has_nul_byte(text)) return false;
  return BasicJson::sax_parse(text.begin(), text.end(), sax, nlohmann::detail::input_format_t::json, true);
}

// The JSON pointer token of an object key ("~" and "/" escaped).
std::string json_pointer_token(std::string_view key);

// The JSON pointer of a member of the top-level object: "/" and its token.
std::string json_pointer_of_member(std::string_view key);

}  // namespace tamrisk::util
