// Attempts in progress as the front end opens and reports them, and as
// downloads and installations mark their items.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/control.hpp"

namespace tamrisk::history {

// Opens (or starts afresh) the attempt of `input`: the target must pass and at
// least one item must be kept, else "Некорректная запись истории.".
CmdResult<Unit> attempt_begin(shell::AppHandle& app, HistoryControl& control, const BeginInput& input);

// Applies what passes its check of `change` to the attempt `id` (the item
// fields to the item `bundle_id`). An unknown attempt changes nothing.
void attempt_progress(shell::AppHandle& app, HistoryControl& control, const Uuid& id,
                      const std::optional<std::string>& bundle_id, const Progress& change);

// The stop phase the items imply: "installing", "downloading" or
// "before_download".
std::string stage_of_status(const std::vector<Item>& items);

// The stop when its code, detail and phase all pass; nothing otherwise.
std::optional<Stop> validate_stop(Stop stop);

// A detail text without the device name and reduced to one clean line.
std::optional<std::string> clean_detail(std::string_view text, const std::optional<std::string>& udid,
                                        const std::optional<std::string>& device_name);

// A text trimmed, without control characters, cut to `chars` characters.
std::string clip(std::string_view text, std::size_t chars);

}  // namespace tamrisk::history
