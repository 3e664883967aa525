// The journal of finished runs, History/runs.jsonl: one run per line, only
// ever appended to and synced to disk; held in memory newest first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/command_error.hpp"
#include "history/records.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::history {

using app::CmdResult;
using util::Unit;

inline constexpr std::string_view kHistoryError = "history";

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// A set of run ids in one flat table: a journal's ids go in by the hundred
// thousand, without a node each.
class UuidSet {
 public:
  // True when `id` was not there yet.
  bool insert(const Uuid& id);
  std::size_t count(const Uuid& id) const;
  std::size_t size() const { return size_; }
  void reserve(std::size_t n);

 private:
  std::size_t slot_of(const Uuid& id) const;
  std::vector<Uuid> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
};

inline constexpr std::uint32_t kNoText = 0xFFFFFFFFu;

// What the views need of one run without reading it whole: its times, its
// phone, the words the list search matches, and where the whole run is.
struct IndexEntry {
  Uuid id{};
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::uint64_t where = 0;  // line offset in the journal file, or index among the runs kept whole
  std::uint32_t length = 0;  // of the line
  bool kept = false;         // held whole in memory (added after loading)
  bool blocked = false;
  std::uint32_t phone = kNoText;  // phone key, or "m:" model ":" name
  std::uint32_t model = kNoText;  // device model
  std::uint32_t label = kNoText;  // device label, "" when none
  std::uint32_t source_model = kNoText;  // kNoText without a source
  std::uint32_t source_label = kNoText;
  std::uint32_t words_block = 0, words = 0, words_size = 0;  // item names, accounts and use masks
  std::uint32_t fps = 0, fps_count = 0;     // account fingerprints
};

// Facts of runs with every text stored once.
class RunIndex {
 public:
  std::vector<IndexEntry> runs;

  // Adds the facts of `run` at the end.
  IndexEntry& add(const Run& run);
  void reserve(std::size_t runs_expected);
  // Lower-cases the words of every entry, once: the list search matches them
  // so, and loading a journal need not pay for it. Entries added later come
  // lower-cased.
  void lower_words();
  bool words_lowered() const { return lowered_; }
  // Moves the entries of `other` (whose words are as these) to the end, its
  // texts with them.
  void absorb(RunIndex&& other);

  std::string_view text(std::uint32_t id) const { return id == kNoText ? std::string_view() : texts_[id]; }
  std::string_view words(const IndexEntry& e) const {
    return std::string_view(word_blocks_[e.words_block]).substr(e.words, e.words_size);
  }
  std::string_view fingerprint(const IndexEntry& e, std::uint32_t i) const { return texts_[fps_[e.fps + i]]; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  std::uint32_t intern(std::string_view text);
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> text_ids_;
  // Words in blocks: a block moves whole from one index to another.
  std::vector<std::string> word_blocks_;
  std::vector<std::uint32_t> fps_;
  bool lowered_ = false;
};

class OpenedJournal;

// The journal in memory: an index of its runs, newest first (finishedAt
// descending, then id descending), the lines staying in the file until a view
// needs them. Runs added after loading are kept whole.
struct Journal : RunIndex {
  UuidSet ids;
  std::uint64_t unreadable = 0;  // lines found unreadable when loaded
  std::deque<Run> kept;
  std::shared_ptr<const OpenedJournal> file;

  // The whole run of an entry, or nothing when its line no longer reads.
  std::optional<Run> load(const IndexEntry& e) const;
  // Every run, newest first.
  std::vector<Run> all() const;
};

app::CommandError history_error(std::string_view message);

// A folder made on demand with its missing parents, each new one 0700.
CmdResult<Unit> make_private_dirs(const std::filesystem::path& dir, std::string_view failure);

// The application-data folder joined with "History", created when missing.
CmdResult<std::filesystem::path> history_dir(shell::AppHandle& app);

// Indexes the whole file, side by side on the usable processors, holding no
// more of it at once than a block per thread; a missing file is an empty
// journal.
CmdResult<Journal> read_runs(const std::filesystem::path& path);
// Parses journal bytes (as read_runs does after reading them), keeping the
// runs whole.
Journal parse_runs(std::string_view bytes);

// The checks a run must pass to be journaled.
CmdResult<Unit> validate_run(const Run& run);

// Inserts the run at its place, or drops it when its id is already there.
void insert_run_sorted(Journal& journal, Run run);

// Appends every run in one write (after a line feed when the file does not end
// with one) and syncs the file. The file is created 0600.
CmdResult<Unit> append_run(const std::filesystem::path& path, const std::vector<Run>& runs);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace tamrisk::history
