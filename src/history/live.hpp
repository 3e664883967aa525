// Attempts in progress: each lives in memory in `HistoryControl` and, as a copy
// for the next process, in History/live/<id>.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "history/records.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::history {

struct Live {
  Uuid id{};
  std::uint64_t started_at = 0;
  std::uint32_t rev = 0;
  std::uint32_t sent_rev = 0;
  std::uint64_t sent_at = 0;
  DeviceRef target;
  std::optional<DeviceRef> source;
  std::uint32_t placeholders = 0;
  std::string udid_hash;
  bool admitted = false;
  std::string stage;
  std::vector<Item> items;
  std::vector<LoginEvent> login_trail;
  std::optional<Stop> stop;
  // Kept in memory only, never written: they serve the cleaning of details.
  std::optional<std::string> udid;
  std::optional<std::string> device_name;
};

// The file form (without the two fields kept in memory only).
Json to_json(const Live& live);
// Throws app::ArgTypeError.
Live read_live(const Json& v);
// A live file's bytes as an attempt, or nothing.
std::optional<Live> parse_live(std::string_view bytes);

// History/live, created when missing.
app::CmdResult<std::filesystem::path> live_dir(shell::AppHandle& app);

// Replaces the attempt's file whole (0600, through a uniquely named temporary
// file and a rename); failures are ignored.
void write_live(shell::AppHandle& app, const Live& live);

// Deletes the attempt's file; failures (a missing file too) are ignored.
void remove_live(shell::AppHandle& app, const Uuid& id);

// Marks an application as being downloaded or installed: in each live attempt
// (only those of the phone `udid` when the caller knows it), the first item of
// `bundle_id` that is still "pending", "downloading" or "installing" takes
// `status`. Without a registered history nothing happens.
void note_item_status(shell::AppHandle& app, std::string_view bundle_id, std::string_view status,
                      std::optional<std::string_view> udid = std::nullopt);

}  // namespace tamrisk::history
