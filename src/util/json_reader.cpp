#include "util/json_reader.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace tamrisk::util {
namespace {

// Hands the parser one byte at a time and remembers the last one it read, so
// the reader knows where in the text a callback stands.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** last = nullptr;

  reference operator*() const {
    *last = at;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++at;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
  bool operator!=(const TrackingIterator& other) const { return at != other.at; }
};

// "строка L, столбец C" for the byte at `offset` (columns count characters).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return "строка " + std::to_string(line) + ", столбец " + std::to_string(column);
}

// Builds the value without recursion; the parser itself keeps its nesting in
// a bit vector, so the depth bound here is the only one needed.
class Reader : public nlohmann::json_sax<Json> {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : text_(text), options_(options), last_(text.data()) {}

  const char** last() { return &last_; }
  Json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return fail_here("двоичные данные не допускаются"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    repeated_ = !f.keys.insert(k).second;
    drop_ = false;
    if (repeated_) {
      if (options_.refuse_duplicate_keys) return fail_here("поле " + k + " указано дважды");
      if (options_.repeated_keys != nullptr) options_.repeated_keys->push_back(pointer_to(k));
      if (options_.mark_repeated_keys) {
        // Kept under its marked name; a member given a third time adds nothing.
        std::string marked = std::string(kRepeatedKeyMark) + k;
        drop_ = !f.keys.insert(marked).second;
        repeated_ = false;
        key_ = std::move(marked);
        return true;
      }
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // `position` counts the characters read, the offending one included.
    if (position > text_.size()) {
      error_ = position_text(text_, text_.size()) + ": неожиданный конец данных";
    } else {
      error_ = position_text(text_, position == 0 ? 0 : position - 1) + ": ошибка синтаксиса JSON";
    }
    return false;
  }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;
    std::string token;  // where the container stands in its parent
  };

  // The JSON pointer of member `k` of the innermost open object.
  std::string pointer_to(std::string_view k) const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) out += "/" + frames_[i].token;
    return out + "/" + json_pointer_token(k);
  }

  // Places a value in the open container (or as the document) and answers
  // where it now lives.
  Json* put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    if (drop_) {
      dropped_.push_back(std::move(v));
      return &dropped_.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    if (repeated_) {
      Json& slot = members.find(key_)->second;
      slot = std::move(v);
      return &slot;
    }
    // The key is known to be new: append without the object's linear search.
    members.Container::emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool open(Json empty) {
    if (frames_.size() >= std::min(options_.max_depth, kMaxJsonDepth)) return fail_here("слишком глубокая вложенность");
    std::string token;
    if (options_.repeated_keys != nullptr && !frames_.empty()) {
      const Json& parent = *frames_.back().value;
      token = parent.is_array() ? std::to_string(parent.size()) : json_pointer_token(key_);
    }
    Json* where = put(std::move(empty));
    frames_.push_back(Frame{where, {}, std::move(token)});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool fail_here(std::string what) {
    error_ = position_text(text_, static_cast<std::size_t>(last_ - text_.data())) + ": " + what;
    return false;
  }

  std::string_view text_;
  JsonReadOptions options_;
  const char* last_;
  Json root_;
  std::vector<Frame> frames_;
  std::string key_;
  bool repeated_ = false;
  bool drop_ = false;
  std::deque<Json> dropped_;  // members given a third time, under mark_repeated_keys
  std::string error_;
};

}  // namespace

std::string json_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string json_pointer_of_member(std::string_view key) {
  // Built by appending: "/" + std::string makes g++ 12 (-O3) warn falsely
  // (-Wrestrict) where it inlines the insertion at the front.
  std::string pointer(1, '/');
  pointer += json_pointer_token(key);
  return pointer;
}

Result<Json, std::string> parse_json(std::string_view text, const JsonReadOptions& options) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return Err{position_text(text, nul) + ": недопустимый нулевой байт"};
  Reader reader(text, options);
  const TrackingIterator first{text.data(), reader.last()};
  const TrackingIterator end{text.data() + text.size(), reader.last()};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, end, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return Err{reader.error().empty() ? std::string("ошибка синтаксиса JSON") : reader.error()};
  return std::move(reader.root());
}

}  // namespace tamrisk::util
