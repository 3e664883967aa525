// Attempts that an earlier process left open (the application was closed or
// crashed before their run was recorded): at the first synchronisation pass
// of the next process each is closed as a stopped run, journaled, and its
// file removed, so that the same pass uploads it.
#pragma once

#include <filesystem>
#include <vector>

#include "history/control.hpp"

namespace tamrisk::history {

// The items with their final statuses: "pending" and "downloading" become
// "cancelled", "installing" becomes "failed" with the code "not_confirmed".
std::vector<Item> close_interrupted_items(std::vector<Item> items);

// When this process started (taken as the program loads).
std::filesystem::file_time_type process_start();

// Recovers once per process (later calls succeed at once). Files in
// History/live that are no attempt file are deleted only when they were last
// written before `started`, so a temporary file this process is writing stays.
CmdResult<Unit> recover_interrupted(shell::AppHandle& app, HistoryControl& control,
                                    std::filesystem::file_time_type started = process_start());

}  // namespace tamrisk::history
