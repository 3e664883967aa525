// The journal of finished runs, History/runs.jsonl: one run per line, only
// ever appended to and synced to disk; held in memory newest first.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "history/records.hpp"
#include "shell/app_handle.hpp"
#include "util/big_array.hpp"

namespace tamrisk::history {

using app::CmdResult;
using util::Unit;

inline constexpr std::string_view kHistoryError = "history";

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// A set of run ids in flat tables: a journal's ids go in by the hundred
// thousand, without a node each. The ids are spread over shards by their hash,
// so that threads can fill different shards at once.
class UuidSet {
 public:
  static constexpr std::size_t kShards = 16;
  static std::size_t shard_of(const Uuid& id) { return UuidHash()(id) >> (8 * sizeof(std::size_t) - 4); }

  // True when `id` was not there yet.
  bool insert(const Uuid& id) { return shards_[shard_of(id)].insert(id); }
  std::size_t count(const Uuid& id) const { return shards_[shard_of(id)].count(id); }
  std::size_t size() const;

  class Shard {
   public:
    bool insert(const Uuid& id);
    std::size_t count(const Uuid& id) const;
    std::size_t size() const { return size_; }
    void reserve(std::size_t n);

   private:
    std::size_t slot_of(const Uuid& id) const;
    util::BigVector<Uuid> slots_;
    util::BigVector<std::uint8_t> used_;
    std::size_t size_ = 0;
  };
  Shard& shard(std::size_t i) { return shards_[i]; }

 private:
  std::array<Shard, kShards> shards_;
};

// Texts held once each, in chunks that never move: an id names a text for the
// life of the table, also after the table itself was moved.
class TextTable {
 public:
  TextTable() = default;
  TextTable(TextTable&&) noexcept = default;
  TextTable& operator=(TextTable&&) noexcept = default;
  // A copy holds its own bytes, under the same ids.
  TextTable(const TextTable& o);
  TextTable& operator=(const TextTable& o);

  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view operator[](std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  // Takes in every text of `other`, its chunks moved rather than copied; gives
  // the id that each of its texts has here.
  std::vector<std::uint32_t> absorb(TextTable&& other);

 private:
  struct Free {
    std::size_t size = 0;
    void operator()(char* p) const noexcept { util::big_free(p, size); }
  };
  struct Chunk {
    std::unique_ptr<char, Free> bytes;
    std::size_t used = 0;
  };
  std::size_t find_slot(std::string_view text, std::uint64_t hash) const;
  void grow_slots();
  std::vector<Chunk> chunks_;
  std::size_t stored_ = 0;  // bytes of text held
  util::BigVector<std::string_view> texts_;
  util::BigVector<std::uint64_t> slots_;  // the hash's high half and the id + 1; 0 is free
};

inline constexpr std::uint32_t kNoText = 0xFFFFFFFFu;

// What the views need of one run without reading it whole: its times, its
// phone, the words the list search matches, and where the whole run is. A
// journal holds one per run, so it is kept small (its texts are numbers of
// texts kept once in its index) and plain: an array of them is filled by
// whoever first touches it.
struct IndexEntry {
  Uuid id;
  std::uint64_t started_at;
  std::uint64_t finished_at;
  std::uint64_t where;   // line offset in the journal file, or index among the runs kept whole
  std::uint32_t length;  // of the line
  std::uint32_t phone;   // phone key, or "m:" model ":" name
  // The run's other texts in its block: model, label, the source's model and
  // label when it has one, then the item names, the accounts and the masks of
  // the accounts used.
  std::uint32_t texts;
  // Its account fingerprints, as hashes in its block: the list search only
  // asks whether one equals a given one (and then reads the run to be sure).
  std::uint32_t fp_at;
  std::uint16_t block;
  std::uint16_t names, accounts, masks, fps;  // at most 500 items a run
  bool kept : 1;     // held whole in memory (added after loading)
  bool blocked : 1;
  bool has_source : 1;
  bool dropped : 1;  // while loading: a later line of an id already read
};

// Facts of runs, each text stored once.
class RunIndex {
 public:
  util::BigVector<IndexEntry> runs;

  // Adds the facts of `run` at the end.
  IndexEntry& add(const Run& run);
  // Room for `more_runs` runs holding `more_texts` texts.
  void reserve(std::size_t more_runs, std::size_t more_texts);
  // The texts the runs hold (not the distinct ones).
  std::size_t text_count() const;
  // Lower-cases the words the list search matches, once: it matches them so,
  // and loading a journal need not pay for it. Entries added later come
  // lower-cased.
  void lower_words();
  bool words_lowered() const { return lowered_; }

  // Where the storage of an index taken in by another now lies: the new
  // numbers of its phones and the place of its blocks.
  struct Moved {
    std::vector<std::uint32_t> phones;
    std::uint16_t block_base = 0;
    void renumber(IndexEntry& e) const;
  };
  // Takes the texts and blocks of `other` (whose words are as these), none of
  // their bytes copied; its entries stay with `other`, to be renumbered.
  Moved take_storage(RunIndex&& other);
  // Moves the entries of `other` to the end, its texts with them.
  void absorb(RunIndex&& other);

  std::string_view phone(const IndexEntry& e) const { return phones_[e.phone]; }
  std::optional<std::uint32_t> find_phone(std::string_view text) const { return phones_.find(text); }
  std::size_t phone_count() const { return phones_.size(); }
  std::string_view model(const IndexEntry& e) const { return text_at(e, 0); }
  std::string_view label(const IndexEntry& e) const { return text_at(e, 1); }
  // The source's model and label.
  std::optional<std::pair<std::string_view, std::string_view>> source(const IndexEntry& e) const;
  // The run's words, separated by one space: item names, accounts, masks of
  // the accounts used; lower-cased once lower_words() ran.
  void append_words(const IndexEntry& e, std::string& out) const;
  std::uint64_t fingerprint_hash(const IndexEntry& e, std::uint32_t i) const { return blocks_[e.block].fps[e.fp_at + i]; }
  static std::uint64_t hash_fingerprint(std::string_view fp) { return std::hash<std::string_view>()(fp); }

 private:
  // A block's texts: those of its runs, kept once each, and the runs' lists
  // of them. Blocks move from index to index whole.
  struct Block {
    TextTable texts;
    // The runs' lists of texts: two bytes a text while the block holds no
    // more than 65,536 texts (a journal's names and accounts repeat).
    util::BigVector<std::uint16_t> narrow;
    util::BigVector<std::uint32_t> wide;
    bool is_wide = false;
    util::BigVector<std::uint64_t> fps;  // the runs' fingerprint hashes
    std::uint32_t last = kNoText;  // the text added last
    // The lower-cased form of each text, once words are lower-cased.
    TextTable lowered_texts;
    std::vector<std::uint32_t> lowered;

    std::size_t size() const { return is_wide ? wide.size() : narrow.size(); }
    std::uint32_t at(std::size_t i) const { return is_wide ? wide[i] : narrow[i]; }
    void push(std::uint32_t id);
    void reserve(std::size_t n);
  };
  static std::uint32_t head_of(const IndexEntry& e) { return e.has_source ? 4 : 2; }
  std::string_view text_at(const IndexEntry& e, std::uint32_t i) const {
    const Block& b = blocks_[e.block];
    return b.texts[b.at(e.texts + i)];
  }
  Block& block_for(std::size_t texts, std::size_t fps);
  TextTable phones_;  // one number per phone across the index, as grouping needs
  std::vector<Block> blocks_;
  bool lowered_ = false;
};

class OpenedJournal;

// What a journal knew of its file when it read it (and as it appended to
// it): the file's identity, size and times, and a hash of every byte the
// journal holds, range by range, so that any change of them is told.
struct JournalStamp {
  bool exists = false;
  // A write not ours came with an append of ours: the file is read again.
  bool stale = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  // The times were taken long enough after the file's last change that any
  // later change shows in them; until then its bytes are checked.
  bool settled = false;
  struct Range {
    std::uint64_t from = 0, to = 0, hash = 0;
  };
  std::vector<Range> ranges;  // together [0, size), in no particular order
};

// The hash of journal bytes that the stamp keeps.
std::uint64_t journal_bytes_hash(std::string_view bytes);

// The journal in memory: an index of its runs, newest first (finishedAt
// descending, then id descending), the lines staying in the file until a view
// needs them. Runs added after loading are kept whole.
struct Journal : RunIndex {
  UuidSet ids;
  std::uint64_t unreadable = 0;  // lines found unreadable when loaded
  std::deque<Run> kept;
  std::shared_ptr<const OpenedJournal> file;
  JournalStamp stamp;

  // The whole run of an entry, or nothing when its line no longer reads.
  std::optional<Run> load(const IndexEntry& e) const;
  // Every run, newest first.
  std::vector<Run> all() const;
};

// Runs work(0) .. work(n - 1) side by side, work(0) on the calling thread.
void side_by_side(std::size_t n, const std::function<void(std::size_t)>& work);

app::CommandError history_error(std::string_view message);

// A folder made on demand with its missing parents, each new one 0700.
CmdResult<Unit> make_private_dirs(const std::filesystem::path& dir, std::string_view failure);

// The application-data folder joined with "History", created when missing.
CmdResult<std::filesystem::path> history_dir(shell::AppHandle& app);

// How read_runs cuts its work; tests and the fuzz target cut it finer.
struct ReadLayout {
  std::uint64_t slice_from = std::uint64_t(1) << 20;  // the least bytes a thread indexes
  std::size_t block = std::size_t(256) << 10;         // bytes read at a time
  std::size_t max_line = kMaxRunLine;
  std::size_t max_threads = 16;
};

// Indexes the whole file, side by side on the usable processors, holding no
// more of it at once than a block per thread; a missing file is an empty
// journal. Anything but a regular file is refused, without waiting on it.
CmdResult<Journal> read_runs(const std::filesystem::path& path, const ReadLayout& layout = {});
// Parses journal bytes (as read_runs does after reading them), keeping the
// runs whole.
Journal parse_runs(std::string_view bytes, std::size_t max_line = kMaxRunLine);

// Whether the file at `path` still holds what `journal` holds of it: the same
// file, as long, and every byte unchanged (its hashes compared whenever the
// file's times moved or cannot yet tell a change). Anything else, a line
// appended from outside too, means the file is to be read again, so that the
// views answer what a fresh read would.
bool journal_current(Journal& journal, const std::filesystem::path& path);
// Takes what this process appended (the range that append_run reports), so
// that its own appends do not read as changes from outside.
void note_appended(Journal& journal, const std::filesystem::path& path, const JournalStamp::Range& appended);

// The checks a run must pass to be journaled.
CmdResult<Unit> validate_run(const Run& run);

// Inserts the run at its place, or drops it when its id is already there.
void insert_run_sorted(Journal& journal, Run run);

// Appends every run in one write (after a line feed when the file does not end
// with one) and syncs the file. The file is created 0600. `written`, when
// given, receives where the bytes went and their hash.
CmdResult<Unit> append_run(const std::filesystem::path& path, const std::vector<Run>& runs,
                           JournalStamp::Range* written = nullptr);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace tamrisk::history
