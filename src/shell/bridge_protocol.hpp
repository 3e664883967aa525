// What travels between the page and the window over the bridge, apart from
// GTK: the page's messages (the window's token, then the JSON of the call),
// and the listeners each page load has registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tamrisk::shell {

// Far above any call the page makes (icon uploads are the largest).
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t(32) << 20;
// A page load names itself with a random key of this many characters at most.
inline constexpr std::size_t kMaxPageKeyBytes = 64;

// The message's JSON object, when the message is not too large and begins with
// the window's token; nothing otherwise. The token is checked before a byte of
// JSON is read, so a message that is not the page's own is never parsed.
// Members given twice keep their last value; their JSON pointers go to
// `repeated` when given.
std::optional<Json> open_page_message(std::string_view text, std::string_view token,
                                      std::vector<std::string>* repeated = nullptr);

// The pointers of `repeated` that lie inside member `member` of the document,
// made relative to it ("/args/request/name" -> "/request/name").
std::vector<std::string> repeated_within(const std::vector<std::string>& repeated, std::string_view member);

// The listeners of the page: event ids by event name, kept per page load, so an
// id a new page reuses never reaches a handler of the page before it.
class PageListeners {
 public:
  void listen(const std::string& page, const std::string& event, std::int64_t id);
  void unlisten(const std::string& page, const std::string& event, std::int64_t id);
  // The listening ids of `event`, per page load.
  std::map<std::string, std::vector<std::int64_t>> of(const std::string& event) const;
  // A new page load (or none): every listener goes.
  void clear() { by_event_.clear(); }
  bool empty() const { return by_event_.empty(); }

 private:
  std::map<std::string, std::map<std::string, std::set<std::int64_t>>, std::less<>> by_event_;
};

}  // namespace tamrisk::shell
