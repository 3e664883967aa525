#include "shell/bridge_protocol.hpp"

#include "util/json_reader.hpp"

namespace tamrisk::shell {
namespace {

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<Json> open_page_message(std::string_view text, std::string_view token,
                                      std::vector<std::string>* repeated) {
  if (token.empty() || text.size() > kMaxPageMessageBytes || text.size() < token.size()) return std::nullopt;
  if (!same_secret(text.substr(0, token.size()), token)) return std::nullopt;
  const std::string_view body = text.substr(token.size());
  auto parsed = util::parse_json(body, {.repeated_keys = repeated});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> repeated_within(const std::vector<std::string>& repeated, std::string_view member) {
  const std::string prefix = util::json_pointer_of_member(member);
  std::vector<std::string> out;
  for (const auto& p : repeated) {
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/')
      out.push_back(p.substr(prefix.size()));
  }
  return out;
}

void PageListeners::listen(const std::string& page, const std::string& event, std::int64_t id) {
  by_event_[event][page].insert(id);
}

void PageListeners::unlisten(const std::string& page, const std::string& event, std::int64_t id) {
  const auto e = by_event_.find(event);
  if (e == by_event_.end()) return;
  if (const auto p = e->second.find(page); p != e->second.end()) {
    p->second.erase(id);
    if (p->second.empty()) e->second.erase(p);
  }
  if (e->second.empty()) by_event_.erase(e);
}

std::map<std::string, std::vector<std::int64_t>> PageListeners::of(const std::string& event) const {
  std::map<std::string, std::vector<std::int64_t>> out;
  if (const auto e = by_event_.find(event); e != by_event_.end())
    for (const auto& [page, ids] : e->second) out[page].assign(ids.begin(), ids.end());
  return out;
}

}  // namespace tamrisk::shell
