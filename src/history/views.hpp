// The history page's three views of the journal: one page of the transfer
// list, one transfer in full, and a month's calendar. Each call reads the
// journal held in memory once (loading it on first use), merges the attempts
// in progress and answers JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/control.hpp"
#include "history/inputs.hpp"
#include "history/transfers.hpp"

namespace tamrisk::history {

// The list search of one query, prepared once for all transfers.
struct Search {
  std::vector<std::string> words;  // empty: everything matches
  const std::vector<std::string>* models = nullptr;
  const std::optional<std::string>* account_fp = nullptr;
};
Search prepare_search(const TransferQuery& query);
bool account_matches(const Search& search, const SearchFacts& transfer);

// The transfers of the date window that the search accepts, in list order.
std::vector<const TransferGroup*> run_filter_closure(const Grouping& grouping, const TransferQuery& query,
                                                     const NumberMap& numbers);

// The JSON forms the front end reads.
Json to_json(const TransferSummary& s);
Json run_view_json(const RunView& v);
// Every run of a transfer as its journal line with "running", in order.
Json transfer_attempts_closure(const std::vector<RunView>& runs);

// The answers, over transfers already grouped.
Json transfer_page(const Grouping& grouping, const TransferQuery& query, const NumberMap& numbers,
                   std::uint64_t unreadable);
CmdResult<Json> transfer_detail(const Grouping& grouping, std::string_view key, const NumberMap& numbers);
Json calendar_view(const Grouping& grouping, std::string_view month);


// The command bodies: `history_transfers`, `history_transfer`, `history_calendar`.
CmdResult<Json> transfers(shell::AppHandle& app, HistoryControl& control, const TransferQuery& query);
CmdResult<Json> transfer(shell::AppHandle& app, HistoryControl& control, std::string_view key,
                         std::int32_t tz_offset);
CmdResult<Json> calendar(shell::AppHandle& app, HistoryControl& control, std::string_view month,
                         std::int32_t tz_offset);

}  // namespace tamrisk::history
