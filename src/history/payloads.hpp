// The bodies the history sends to the maker's server: finished runs, recorded
// attempts and attempts in progress, in snake_case with every object's
// members in ascending byte order. Every value is checked again against its
// form before it leaves; one that fails is sent as null or left out, never a
// reason to refuse the record.
#pragma once

#include <string_view>
#include <vector>

#include "history/live.hpp"
#include "history/records.hpp"
#include "util/json.hpp"

namespace tamrisk::history {

Json run_payload(const std::vector<Run>& runs);
Json run_item_payload(const Item& item);
Json attempt_payload(const std::vector<Run>& runs);
Json live_attempt_payload(const std::vector<Live>& attempts);
Json item_payload(const Item& item);
Json device_ref_payload(std::string_view model, std::string_view label);

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace tamrisk::history
