// What the history has learnt from the maker's server: per server, how far the
// journal went up and whether its history came back once (History/sync.json),
// and the transfer number the server gave each run (History/numbers.json).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/control.hpp"

namespace tamrisk::history {

// One server's upload state.
struct SyncEntry {
  std::string origin;  // the server's base URL, byte for byte
  std::uint64_t sent = 0;  // bytes of runs.jsonl uploaded
  bool restored = false;   // its history came back once
  std::string head;        // SHA-256 (hex) of the first min(sent, 4096) bytes when `sent` was taken
};

struct SyncState {
  std::vector<SyncEntry> servers;
};

inline constexpr std::size_t kHeadBytes = 4096;

// The state of the file, or an empty one for any problem.
SyncState read_sync_state(const std::filesystem::path& path);
// The state read from bytes (what read_sync_state does after reading them).
SyncState parse_sync_state(std::string_view bytes);

// Writes the file compactly (0600) through a temporary file of its own.
CmdResult<Unit> save_sync_state(const std::filesystem::path& path, const SyncState& state);

// The entry of `origin`, appended when missing.
SyncEntry& sync_entry_for(SyncState& state, std::string_view origin);

// The SHA-256 (lower-case hex) of the first min(n, 4096) bytes of `bytes`.
std::string journal_head(std::string_view bytes, std::uint64_t n);

// The numbers map, loaded from numbers.json on first use. A file that does not
// read whole is an empty map and is left as it is: loading never writes; the
// first rewrite sets it aside (see save_numbers).
std::map<Uuid, std::uint64_t> load_numbers(shell::AppHandle& app, HistoryControl& control);

// Merges the "numbers" object of a server answer into the map and rewrites
// numbers.json when an entry was added; a new number for a known run stays in
// memory until the next rewrite. A file that did not read is first renamed to
// "numbers.json.damaged-<ms>" (no rewrite while that fails). The file is
// written after the map's lock is given back. Never fails.
void save_numbers(shell::AppHandle& app, HistoryControl& control, const Json& answer);

// The text of numbers.json: the map as one compact JSON object, its members in
// the map's order, as the JSON library writes it.
std::string numbers_text(const std::map<Uuid, std::uint64_t>& numbers);

// How numbers.json is written when HistoryControl::write_numbers is not set:
// through a temporary file of its own, synced, 0600; failures are ignored.
void write_numbers_file(const std::filesystem::path& dir, std::string_view text);

// The map an object of run ids to numbers holds, or nothing when it is not an
// object or one of its members does not read.
std::optional<std::map<Uuid, std::uint64_t>> read_numbers(const Json& object);

}  // namespace tamrisk::history
