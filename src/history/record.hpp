// Recording a finished run: the front end's run made into a journal run,
// merged with what its live attempt learned, journaled, and the attempt
// retired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/control.hpp"

namespace tamrisk::history {

// The version written into runs recorded with their attempt.
inline constexpr std::string_view kAppVersion = TAMRISK_VERSION;

// The run completed with its live attempt: the item details, steps and
// accounts the attempt gathered, the stop with its stopped steps, the kind,
// the phone key. `now` stands in for a stop without a time.
Run build_run_record(Run run, const Live& live, std::uint64_t now);

// A free text with e-mail addresses and long identifiers masked, the device
// name made "iPhone", the home folder made "~", clipped to 200 characters.
std::string clean_item_texts(std::string_view text, std::string_view device_name);

// Stores an icon that arrives as a PNG data URL in the icon cache
// (CatalogIcons/<sha256>.png) and answers its id, or nothing when the text is
// no acceptable PNG or cannot be stored.
std::optional<std::string> cache_icon(shell::AppHandle& app, std::string_view data_url);

// The body of `history_record`.
CmdResult<Unit> record_finished_run(shell::AppHandle& app, HistoryControl& control, RunInput input,
                                    const IconMap& icons);

}  // namespace tamrisk::history
