// libFuzzer target: the history views over a journal read from any bytes.
// Whatever runs.jsonl holds, grouping, summaries and the three answers must
// come out whole: unique transfer keys, a page no longer than its limit, a
// detail for every listed transfer, a calendar that counts every transfer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "history/journal.hpp"
#include "history/views.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line is the search text and picks the offset; the rest is the journal.
  const auto nl = bytes.find('\n');
  const std::string_view q = nl == std::string_view::npos ? std::string_view() : bytes.substr(0, nl);
  const Journal journal = parse_runs(nl == std::string_view::npos ? bytes : bytes.substr(nl + 1));
  const std::int32_t tz = q.empty() ? 0 : static_cast<std::int32_t>(static_cast<signed char>(q[0])) * 15;

  const Grouping grouping = select_runs(journal, {}, tz, 1'700'000'000'000);
  std::set<std::string> keys;
  for (const auto& g : grouping.groups)
    if (g.runs.empty() || !keys.insert(g.key).second) std::abort();

  TransferQuery query;
  query.q = std::string(q);
  query.limit = 7;
  query.tz_offset = tz;
  const NumberMap numbers;
  const tamrisk::Json page = transfer_page(grouping, query, numbers, journal.unreadable);
  if (page["transfers"].size() > 7 || page["total"].get<std::uint64_t>() > grouping.groups.size()) std::abort();
  for (const auto& t : page["transfers"])
    if (!transfer_detail(grouping, t["key"].get<std::string>(), numbers)) std::abort();

  std::uint64_t counted = 0;
  const tamrisk::Json calendar = calendar_view(grouping, "");
  for (const auto& [day, n] : calendar.items()) counted += n[0].get<std::uint64_t>();
  if (counted != grouping.groups.size()) std::abort();
  return 0;
}
