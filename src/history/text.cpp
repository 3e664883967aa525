#include "history/text.hpp"

#include <cctype>
#include <vector>

#include "history/redact.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::text {
namespace {

constexpr std::size_t kKeptChars = 500;
constexpr std::size_t kPrivateFrom = 8;

// Lines split at line feeds, a carriage return before one dropped, no empty
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> clean_line(std::string_view text, std::optional<std::string_view> private_text) {
  std::optional<std::string> lowered;
  if (private_text) {
    std::string p(*private_text);
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p.size() >= kPrivateFrom) lowered = std::move(p);
  }
  std::string joined;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined += history::redact_closure(line);
  }
  std::string result;
  for (const auto& token : history::split_tokens(joined, lowered ? std::optional<std::string_view>(*lowered)
                                                                  : std::nullopt)) {
    if (!result.empty()) result.push_back(' ');
    result += token;
  }
  // The end of a message says most; keep its last characters.
  const std::size_t chars = util::char_count(result);
  if (chars > kKeptChars) {
    std::size_t drop = chars - kKeptChars;
    std::size_t i = 0;
    while (drop > 0 && i < result.size()) {
      util::detail::decode_one(result, i);
      --drop;
    }
    result.erase(0, i);
  }
  auto trimmed = util::trim_white_space(result);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tamrisk::text
