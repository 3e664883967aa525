#include "history/journal.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "history/filters.hpp"
#include "platform/fd.hpp"
#include "util/atomic_file.hpp"
#include "platform/runtime.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunError = "Некорректная запись истории.";
constexpr std::string_view kItemError = "Некорректное приложение в записи истории.";
constexpr std::string_view kSaveError = "Не удалось сохранить историю.";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool valid_model(std::string_view m) {
  return m.size() <= 40 && std::all_of(m.begin(), m.end(), [](char c) { return is_ascii_alnum(c) || c == ','; });
}

bool valid_icon(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Orders runs newest first: later finishedAt, then the greater id.
bool before(const IndexEntry& a, const IndexEntry& b) {
  if (a.finished_at != b.finished_at) return a.finished_at > b.finished_at;
  return a.id > b.id;
}

}  // namespace

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // Every byte counts: ids in a journal need not be random (a file from
  // elsewhere may hold ids that differ only at the end).
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a << 6) + (a >> 2));
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

std::size_t UuidSet::Shard::slot_of(const Uuid& id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = UuidHash()(id) & mask;
  while (used_[i] != 0 && slots_[i] != id) i = (i + 1) & mask;
  return i;
}

void UuidSet::Shard::reserve(std::size_t n) {
  std::size_t capacity = 16;
  while (capacity < n * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  util::BigVector<Uuid> old_slots(capacity);
  util::BigVector<std::uint8_t> old_used(capacity, 0);
  old_slots.swap(slots_);
  old_used.swap(used_);
  for (std::size_t i = 0; i < old_slots.size(); ++i)
    if (old_used[i] != 0) {
      const std::size_t at = slot_of(old_slots[i]);
      slots_[at] = old_slots[i];
      used_[at] = 1;
    }
}

bool UuidSet::Shard::insert(const Uuid& id) {
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) reserve(size_ + 1);
  const std::size_t at = slot_of(id);
  if (used_[at] != 0) return false;
  slots_[at] = id;
  used_[at] = 1;
  ++size_;
  return true;
}

std::size_t UuidSet::Shard::count(const Uuid& id) const {
  if (slots_.empty()) return 0;
  return used_[slot_of(id)] != 0 ? 1 : 0;
}

std::size_t UuidSet::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s.size();
  return n;
}

app::CommandError history_error(std::string_view message) {
  return {std::string(kHistoryError), std::string(message)};
}

CmdResult<Unit> make_private_dirs(const fs::path& dir, std::string_view failure) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Unit{};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = make_private_dirs(dir.parent_path(), failure);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec)))
    return util::Err{history_error(failure)};
  return Unit{};
}

CmdResult<fs::path> history_dir(shell::AppHandle& app) {
  auto base = app.app_data_dir();
  if (!base) return util::Err{history_error("Не найдена папка истории.")};
  fs::path dir = *base / "History";
  auto made = make_private_dirs(dir, "Не удалось создать папку истории.");
  if (!made) return util::Err{std::move(made).error()};
  return dir;
}

// ---------------------------------------------------------------------------
// Storage of the index

namespace {

constexpr std::size_t kTextChunk = 64 * 1024;

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>()(text); }

}  // namespace

TextTable::TextTable(const TextTable& o) {
  for (const std::string_view text : o.texts_) intern(text);
}

TextTable& TextTable::operator=(const TextTable& o) {
  if (this != &o) *this = TextTable(o);
  return *this;
}

// A slot holds the hash's high half over the text's id + 1; the high half
// also places it, so that growing the table hashes nothing again.
std::size_t TextTable::find_slot(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t high = hash >> 32;
  for (std::size_t i = high & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot >> 32) == high && texts_[static_cast<std::uint32_t>(slot) - 1] == text) return i;
  }
}

void TextTable::grow_slots() {
  util::BigVector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::optional<std::uint32_t> TextTable::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t slot = slots_[find_slot(text, hash_text(text))];
  if (slot == 0) return std::nullopt;
  return static_cast<std::uint32_t>(slot) - 1;
}

std::uint32_t TextTable::intern(std::string_view text) {
  if ((texts_.size() + 1) * 2 > slots_.size()) grow_slots();
  const std::uint64_t hash = hash_text(text);
  const std::size_t at = find_slot(text, hash);
  if (slots_[at] != 0) return static_cast<std::uint32_t>(slots_[at]) - 1;
  if (chunks_.empty() || chunks_.back().bytes.get_deleter().size - chunks_.back().used < text.size()) {
    // Chunks grow with the table, up to a few huge pages.
    const std::size_t size = std::max(std::clamp(stored_, kTextChunk, kTextChunk * 64), text.size());
    chunks_.push_back({std::unique_ptr<char, Free>(static_cast<char*>(util::big_allocate(size)), Free{size}), 0});
  }
  Chunk& chunk = chunks_.back();
  char* stored = chunk.bytes.get() + chunk.used;
  if (!text.empty()) std::memcpy(stored, text.data(), text.size());
  chunk.used += text.size();
  stored_ += text.size();
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(stored, text.size());
  slots_[at] = (hash >> 32 << 32) | (std::uint64_t(id) + 1);
  return id;
}

std::vector<std::uint32_t> TextTable::absorb(TextTable&& other) {
  std::vector<std::uint32_t> ids(other.texts_.size());
  for (std::size_t i = 0; i < other.texts_.size(); ++i) {
    const std::string_view text = other.texts_[i];
    if ((texts_.size() + 1) * 2 > slots_.size()) grow_slots();
    const std::uint64_t hash = hash_text(text);
    const std::size_t at = find_slot(text, hash);
    if (slots_[at] != 0) {
      ids[i] = static_cast<std::uint32_t>(slots_[at]) - 1;
      continue;
    }
    // The text stays where it is: its chunk comes along below.
    ids[i] = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    slots_[at] = (hash >> 32 << 32) | (std::uint64_t(ids[i]) + 1);
  }
  // Chunks go in front of the last one, which new texts keep filling.
  chunks_.insert(chunks_.empty() ? chunks_.end() : chunks_.end() - 1, std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  stored_ += other.stored_;
  other = TextTable{};
  return ids;
}

// ---------------------------------------------------------------------------
// The index

void RunIndex::Block::push(std::uint32_t id) {
  if (!is_wide && id > 0xFFFF) {
    wide.reserve(narrow.capacity());
    wide.assign(narrow.begin(), narrow.end());
    narrow = {};
    is_wide = true;
  }
  if (is_wide)
    wide.push_back(id);
  else
    narrow.push_back(static_cast<std::uint16_t>(id));
}

void RunIndex::Block::reserve(std::size_t n) {
  if (is_wide)
    wide.reserve(n);
  else
    narrow.reserve(n);
}

RunIndex::Block& RunIndex::block_for(std::size_t texts, std::size_t fps) {
  if (blocks_.empty() || blocks_.back().size() + texts > 0xFFFFFFFFu || blocks_.back().fps.size() + fps > 0xFFFFFFFFu)
    blocks_.emplace_back();
  return blocks_.back();
}

IndexEntry& RunIndex::add(const Run& run) {
  IndexEntry e{};
  e.id = run.id;
  e.started_at = run.started_at;
  e.finished_at = run.finished_at;
  e.blocked = run.kind && *run.kind == "blocked";
  if (run.phone_key) {
    e.phone = phones_.intern(*run.phone_key);
  } else {
    thread_local std::string made;
    made.assign("m:").append(run.device.model).append(":").append(run.device.name);
    e.phone = phones_.intern(made);
  }
  // A run holds at most 500 items (validate_run, and so do attempts).
  const std::size_t items = std::min<std::size_t>(run.items.size(), 0x3FFF);
  Block& b = block_for(4 + 3 * items, 2 * items);
  e.block = static_cast<std::uint16_t>(blocks_.size() - 1);
  e.texts = static_cast<std::uint32_t>(b.size());
  e.fp_at = static_cast<std::uint32_t>(b.fps.size());
  auto put = [&b, this](std::string_view text) {
    // Items of a run mostly share their account and mask.
    const std::uint32_t id = b.last != kNoText && b.texts[b.last] == text ? b.last : b.texts.intern(text);
    b.last = id;
    b.push(id);
    if (lowered_) {
      if (b.lowered.size() <= id) b.lowered.resize(id + 1, kNoText);
      if (b.lowered[id] == kNoText) b.lowered[id] = b.lowered_texts.intern(util::unicode_lower(text));
    }
  };
  put(run.device.model);
  put(run.device_label ? std::string_view(*run.device_label) : std::string_view());
  if (run.source) {
    e.has_source = true;
    put(run.source->model);
    put(run.source->label);
  }
  // The run's share of the list search: item names, then accounts, then the
  // masks of the accounts used.
  for (std::size_t i = 0; i < items; ++i) put(run.items[i].name);
  for (std::size_t i = 0; i < items; ++i)
    if (run.items[i].account) {
      put(*run.items[i].account);
      ++e.accounts;
    }
  for (std::size_t i = 0; i < items; ++i)
    if (run.items[i].use) {
      put(run.items[i].use->mask);
      ++e.masks;
    }
  e.names = static_cast<std::uint16_t>(items);
  for (std::size_t i = 0; i < items; ++i) {
    const Item& item = run.items[i];
    for (const auto* account : {&item.buy, &item.use})
      if (*account && (*account)->fp) {
        b.fps.push_back(hash_fingerprint(*(*account)->fp));
        ++e.fps;
      }
  }
  runs.push_back(e);
  return runs.back();
}

void RunIndex::reserve(std::size_t more_runs, std::size_t more_texts) {
  runs.reserve(runs.size() + more_runs);
  Block& b = block_for(0, 0);
  b.reserve(std::min<std::size_t>(b.size() + more_texts, 0xFFFFFFFFu));
}

std::size_t RunIndex::text_count() const {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.size();
  return n;
}

std::optional<std::pair<std::string_view, std::string_view>> RunIndex::source(const IndexEntry& e) const {
  if (!e.has_source) return std::nullopt;
  return std::pair(text_at(e, 2), text_at(e, 3));
}

void RunIndex::append_words(const IndexEntry& e, std::string& out) const {
  const Block& b = blocks_[e.block];
  const std::size_t from = e.texts + head_of(e);
  const std::uint32_t n = std::uint32_t(e.names) + e.accounts + e.masks;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    const std::uint32_t id = b.at(from + i);
    out += lowered_ ? b.lowered_texts[b.lowered[id]] : b.texts[id];
  }
}

void RunIndex::lower_words() {
  if (lowered_) return;
  lowered_ = true;
  // Each block lowers the texts its runs use as words, once each; the blocks
  // side by side.
  std::vector<std::vector<const IndexEntry*>> of_block(blocks_.size());
  for (const auto& e : runs) of_block[e.block].push_back(&e);
  const std::size_t threads = runs.size() < 20'000 ? 1 : std::min<std::size_t>(platform::usable_processors(), 16);
  side_by_side(threads, [&](std::size_t t) {
    for (std::size_t k = t; k < blocks_.size(); k += threads) {
      Block& b = blocks_[k];
      b.lowered.assign(b.texts.size(), kNoText);
      for (const IndexEntry* e : of_block[k]) {
        const std::size_t from = e->texts + head_of(*e);
        const std::uint32_t n = std::uint32_t(e->names) + e->accounts + e->masks;
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t id = b.at(from + i);
          if (b.lowered[id] == kNoText) b.lowered[id] = b.lowered_texts.intern(util::unicode_lower(b.texts[id]));
        }
      }
    }
  });
}

void RunIndex::Moved::renumber(IndexEntry& e) const {
  e.phone = phones[e.phone];
  e.block = static_cast<std::uint16_t>(e.block + block_base);
}

RunIndex::Moved RunIndex::take_storage(RunIndex&& other) {
  Moved moved;
  moved.phones = phones_.absorb(std::move(other.phones_));
  moved.block_base = static_cast<std::uint16_t>(blocks_.size());
  // The blocks keep their bytes; entries added later fill the last one,
  // whichever index it came from.
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  other.blocks_.clear();
  return moved;
}

void RunIndex::absorb(RunIndex&& other) {
  const Moved moved = take_storage(std::move(other));
  runs.reserve(runs.size() + other.runs.size());
  for (IndexEntry e : other.runs) {
    moved.renumber(e);
    runs.push_back(e);
  }
  other = RunIndex{};
}

class OpenedJournal {
 public:
  explicit OpenedJournal(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

void side_by_side(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> workers;
  workers.reserve(n > 0 ? n - 1 : 0);
  for (std::size_t t = 1; t < n; ++t) workers.emplace_back([&work, t] { work(t); });
  if (n > 0) work(0);
  for (auto& w : workers) w.join();
}

namespace {

// A parser that read a document this large gives its memory back after it.
constexpr std::size_t kLargeLine = std::size_t(1) << 20;
// File times closer than this to when a file was read cannot tell a later
// change apart (some file systems keep times to the second or two).
constexpr std::int64_t kTimeGrainNs = 2'000'000'000;

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, char* into, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

JournalStamp stamp_of(const struct stat& st) {
  JournalStamp s;
  s.exists = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
  return s;
}

bool same_file(const JournalStamp& a, const JournalStamp& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

bool same_file_state(const JournalStamp& a, const JournalStamp& b) {
  return same_file(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Whether the file's times, looked at (`at`, wall clock), lie far enough back
// that any later change of the file moves them.
bool settled_at(const JournalStamp& s, std::int64_t at) {
  return std::max(s.mtime_ns, s.ctime_ns) + kTimeGrainNs < at;
}

// XXH64 (Yann Collet's 64-bit hash): the journal's bytes are hashed as they
// are read, so the hash must keep pace with reading them.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                        kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t xxh_round(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }
std::uint64_t xxh_merge(std::uint64_t acc, std::uint64_t v) { return (acc ^ xxh_round(0, v)) * kP1 + kP4; }

std::uint64_t xxh64(const unsigned char* p, std::size_t len) {
  const unsigned char* const end = p + len;
  std::uint64_t h;
  if (len >= 32) {
    std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = xxh_round(v1, load64(p));
      v2 = xxh_round(v2, load64(p + 8));
      v3 = xxh_round(v3, load64(p + 16));
      v4 = xxh_round(v4, load64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = xxh_merge(xxh_merge(xxh_merge(xxh_merge(h, v1), v2), v3), v4);
  } else {
    h = kP5;
  }
  h += len;
  for (; end - p >= 8; p += 8) h = rotl(h ^ xxh_round(0, load64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = rotl(h ^ (std::uint64_t(load32(p)) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

// Whether every range of `ranges` still hashes as it did; large files are
// checked side by side.
bool ranges_hold(int fd, const std::vector<JournalStamp::Range>& ranges) {
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.to - r.from;
  const std::size_t threads = total < (std::uint64_t(64) << 20)
                                  ? 1
                                  : std::min<std::size_t>(std::min<std::size_t>(platform::usable_processors(), 8),
                                                          std::max<std::size_t>(ranges.size(), 1));
  std::atomic<bool> held{true};
  side_by_side(threads, [&](std::size_t t) {
    std::string bytes;
    for (std::size_t i = t; i < ranges.size() && held.load(std::memory_order_relaxed); i += threads) {
      const auto& r = ranges[i];
      bytes.resize(static_cast<std::size_t>(r.to - r.from));
      if (!read_at(fd, bytes.data(), bytes.size(), r.from) || journal_bytes_hash(bytes) != r.hash)
        held.store(false, std::memory_order_relaxed);
    }
  });
  return held.load();
}

// The file at `path` opened for reading, without waiting on a FIFO or a
// device in its place; nothing when there is none.
CmdResult<std::optional<platform::UniqueFd>> open_journal(const fs::path& path) {
  std::error_code ec;
  platform::UniqueFd fd(util::open_regular_file(path, ec));
  if (fd) return std::optional(std::move(fd));
  if (ec == std::errc::no_such_file_or_directory) return std::optional<platform::UniqueFd>();
  return util::Err{history_error("Не удалось прочитать историю.")};
}

// A slice of the journal indexed by one thread.
struct Part {
  RunIndex index;
  std::uint64_t unreadable = 0;
  bool failed = false;
  std::vector<JournalStamp::Range> ranges;  // the bytes read and their hashes
  // The entries of each shard of the id set, in file order.
  std::array<std::vector<std::uint32_t>, UuidSet::kShards> by_shard;
};

void index_line(std::string_view line, std::uint64_t offset, const ReadLayout& layout, util::FastJsonReader& reader,
                Run& scratch, Part& part) {
  // Entries keep a line's length in 32 bits.
  const bool within = line.size() <= std::min<std::size_t>(layout.max_line, 0xFFFFFFFFu);
  if (within && blank_line(line)) return;
  if (within && read_run_line(reader, line, true, scratch, RunFields::kIndexed) && validate_run(scratch)) {
    part.by_shard[UuidSet::shard_of(scratch.id)].push_back(static_cast<std::uint32_t>(part.index.runs.size()));
    IndexEntry& e = part.index.add(scratch);
    e.where = offset;
    e.length = static_cast<std::uint32_t>(line.size());
  } else {
    ++part.unreadable;
  }
  if (line.size() > kLargeLine) reader.release();
}

// Indexes the lines that begin in [from, to), a block at a time. A line longer
// than the bound is passed over, never held whole.
void index_range(int fd, std::uint64_t from, std::uint64_t to, const ReadLayout& layout, Part& part) {
  if (from >= to) return;
  util::FastJsonReader reader(kMaxRecordDepth);
  Run scratch;
  const std::size_t most = std::max(layout.block, layout.max_line + 1);
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(layout.block, to - from));
  // Left unset: the parser reads the padding but takes nothing from it.
  auto buf = std::make_unique_for_overwrite<char[]>(capacity + util::kFastJsonPadding);
  std::uint64_t base = from;  // file offset of buf[0]
  std::uint64_t next = from;  // next byte to read
  std::size_t have = 0;
  bool skipping = false;  // within a line longer than the bound
  bool sized = false;
  while (true) {
    if (next < to) {
      if (have == capacity) {
        if (capacity >= most) {
          // No line feed in more bytes than a run may take: the line is
          // unreadable, and read no further than its end.
          ++part.unreadable;
          skipping = true;
          base += have;
          have = 0;
        } else {
          const std::size_t grown = std::min(2 * capacity, most);
          auto bigger = std::make_unique_for_overwrite<char[]>(grown + util::kFastJsonPadding);
          std::memcpy(bigger.get(), buf.get(), have);
          buf = std::move(bigger);
          capacity = grown;
        }
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - have, to - next));
      if (!read_at(fd, buf.get() + have, n, next)) {
        part.failed = true;
        return;
      }
      part.ranges.push_back({next, next + n, journal_bytes_hash(std::string_view(buf.get() + have, n))});
      have += n;
      next += n;
    }
    std::size_t start = 0;
    if (skipping) {
      const void* nl = std::memchr(buf.get(), '\n', have);
      if (nl == nullptr) {
        base += have;
        have = 0;
        if (next >= to) break;
        continue;
      }
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
      skipping = false;
    }
    while (const void* nl = std::memchr(buf.get() + start, '\n', have - start)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get());
      index_line(std::string_view(buf.get() + start, end - start), base + start, layout, reader, scratch, part);
      start = end + 1;
    }
    if (next >= to) {
      // The last line of the file may lack its line feed.
      if (start < have)
        index_line(std::string_view(buf.get() + start, have - start), base + start, layout, reader, scratch, part);
      break;
    }
    if (!sized && start > 0) {
      // Room for the rest of the slice, as the lines of the first block take.
      sized = true;
      const double share = 1.15 * static_cast<double>(to - base) / static_cast<double>(base + start - from);
      const auto runs = static_cast<std::size_t>(share * static_cast<double>(part.index.runs.size())) + 16;
      part.index.reserve(runs, static_cast<std::size_t>(share * static_cast<double>(part.index.text_count())) + 64);
      for (auto& list : part.by_shard) list.reserve(runs / UuidSet::kShards * 5 / 4 + 16);
    }
    std::memmove(buf.get(), buf.get() + start, have - start);
    base += start;
    have -= start;
    if (capacity > layout.block && have <= layout.block) {
      // After a long line, back to a block.
      auto smaller = std::make_unique_for_overwrite<char[]>(layout.block + util::kFastJsonPadding);
      std::memcpy(smaller.get(), buf.get(), have);
      buf = std::move(smaller);
      capacity = layout.block;
      ::malloc_trim(0);
    }
  }
}

// The first line start at or after `at` (the end when there is none).
std::optional<std::uint64_t> line_start_from(int fd, std::uint64_t at, std::uint64_t size) {
  if (at == 0) return 0;
  std::string window(64 * 1024, '\0');
  std::uint64_t pos = at - 1;
  while (pos < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), size - pos));
    if (!read_at(fd, window.data(), n, pos)) return std::nullopt;
    if (const void* nl = std::memchr(window.data(), '\n', n))
      return pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - window.data()) + 1;
    pos += n;
  }
  return size;
}

// The k-way merge of sorted runs of entries into `out`, renumbered.
void merge_into(std::vector<std::pair<const IndexEntry*, const IndexEntry*>> inputs,
                const std::vector<const RunIndex::Moved*>& moved, IndexEntry* out) {
  while (true) {
    std::size_t best = inputs.size();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (inputs[i].first != inputs[i].second && (best == inputs.size() || before(*inputs[i].first, *inputs[best].first)))
        best = i;
    if (best == inputs.size()) return;
    *out = *inputs[best].first++;
    moved[best]->renumber(*out++);
  }
}

// One read of the whole file into `journal`; false when reading failed.
bool index_file(int fd, std::uint64_t size, const ReadLayout& layout, Journal& journal) {
  // Lines stand on their own, so slices of the file are indexed side by side;
  // the same threads then weed out repeated ids, sort and merge.
  const auto threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / std::max<std::uint64_t>(layout.slice_from, 1), 1,
      std::min<std::uint64_t>(platform::usable_processors(), std::clamp<std::size_t>(layout.max_threads, 1, 16))));
  std::vector<std::uint64_t> bounds{0};
  for (std::size_t t = 1; t < threads; ++t) {
    auto at = line_start_from(fd, std::max(bounds.back(), size / threads * t), size);
    if (!at) return false;
    bounds.push_back(*at);
  }
  bounds.push_back(size);
  std::vector<Part> parts(threads);
  std::vector<RunIndex::Moved> moved(threads);
  std::vector<std::uint64_t> offsets(threads + 1, 0);
  // Where each thread's share of the merge starts in every part.
  std::vector<std::vector<std::size_t>> cuts(threads + 1, std::vector<std::size_t>(threads, 0));
  bool failed = false;

  int phase = 0;
  auto between_phases = [&]() noexcept {
    if (phase == 0) {
      for (const auto& part : parts) failed = failed || part.failed;
    } else if (phase == 2) {
      // Texts and blocks change hands here; entries are copied by the merge.
      for (std::size_t t = 0; t < threads; ++t) {
        journal.unreadable += parts[t].unreadable;
        moved[t] = journal.take_storage(std::move(parts[t].index));
      }
      // Cut the merge into even shares at entries sampled from every part.
      std::vector<const IndexEntry*> samples;
      for (const auto& part : parts) {
        const auto& runs = part.index.runs;
        for (std::size_t k = 1; k <= 8 * threads && !runs.empty(); ++k)
          samples.push_back(&runs[runs.size() * k / (8 * threads + 1)]);
      }
      std::sort(samples.begin(), samples.end(), [](const IndexEntry* a, const IndexEntry* b) { return before(*a, *b); });
      for (std::size_t t = 0; t < threads; ++t) cuts[threads][t] = parts[t].index.runs.size();
      for (std::size_t c = 1; c < threads; ++c) {
        if (samples.empty()) {
          cuts[c] = cuts[0];
          continue;
        }
        const IndexEntry& at = *samples[samples.size() * c / threads];
        for (std::size_t t = 0; t < threads; ++t) {
          const auto& runs = parts[t].index.runs;
          cuts[c][t] = static_cast<std::size_t>(
              std::lower_bound(runs.begin(), runs.end(), at, [](const IndexEntry& a, const IndexEntry& b) {
                return before(a, b);
              }) - runs.begin());
        }
      }
      for (std::size_t c = 0; c <= threads; ++c)
        for (std::size_t t = 0; t < threads; ++t) offsets[c] += cuts[c][t];
      journal.runs.resize(offsets[threads]);
    }
    ++phase;
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), between_phases);

  side_by_side(threads, [&](std::size_t t) {
    index_range(fd, bounds[t], bounds[t + 1], layout, parts[t]);
    sync.arrive_and_wait();
    // The first line of an id wins, as if the runs were inserted in file
    // order: each thread keeps some shards of the id set.
    if (!failed)
      for (std::size_t s = t; s < UuidSet::kShards; s += threads) {
        UuidSet::Shard& shard = journal.ids.shard(s);
        std::size_t n = 0;
        for (const auto& part : parts) n += part.by_shard[s].size();
        shard.reserve(n);
        for (auto& part : parts)
          for (const std::uint32_t i : part.by_shard[s])
            if (!shard.insert(part.index.runs[i].id)) part.index.runs[i].dropped = true;
      }
    sync.arrive_and_wait();
    Part& mine = parts[t];
    mine.by_shard = {};
    std::erase_if(mine.index.runs, [](const IndexEntry& e) { return e.dropped; });
    std::sort(mine.index.runs.begin(), mine.index.runs.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return before(a, b); });
    sync.arrive_and_wait();
    std::vector<std::pair<const IndexEntry*, const IndexEntry*>> inputs;
    std::vector<const RunIndex::Moved*> renumbering;
    for (std::size_t p = 0; p < threads; ++p) {
      const IndexEntry* runs = parts[p].index.runs.data();
      inputs.emplace_back(runs + cuts[t][p], runs + cuts[t + 1][p]);
      renumbering.push_back(&moved[p]);
    }
    merge_into(std::move(inputs), renumbering, journal.runs.data() + offsets[t]);
  });
  if (failed) return false;
  for (const auto& part : parts)
    journal.stamp.ranges.insert(journal.stamp.ranges.end(), part.ranges.begin(), part.ranges.end());
  return true;
}

}  // namespace

std::optional<Run> Journal::load(const IndexEntry& e) const {
  if (e.kept) return kept[e.where];
  if (!file) return std::nullopt;
  thread_local util::FastJsonReader reader(kMaxRecordDepth);
  thread_local std::string line;
  line.assign(e.length + util::kFastJsonPadding, ' ');
  if (!read_at(file->fd(), line.data(), e.length, e.where)) return std::nullopt;
  Run run;
  // A line that no longer reads was changed from outside.
  const bool read = read_run_line(reader, std::string_view(line.data(), e.length), true, run) && run.id == e.id;
  if (e.length > kLargeLine) {
    reader.release();
    std::string().swap(line);
  }
  if (!read) return std::nullopt;
  return run;
}

std::vector<Run> Journal::all() const {
  std::vector<Run> out;
  out.reserve(runs.size());
  for (const auto& e : runs)
    if (auto run = load(e)) out.push_back(std::move(*run));
  return out;
}

Journal parse_runs(std::string_view bytes, std::size_t max_line) {
  Journal journal;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    const std::string_view line = bytes.substr(start, nl - start);
    if (line.size() > max_line) {
      ++journal.unreadable;
    } else if (!blank_line(line)) {
      auto run = parse_run_line(line);
      if (run && validate_run(*run))
        insert_run_sorted(journal, std::move(*run));
      else
        ++journal.unreadable;
    }
    start = nl + 1;
  }
  return journal;
}

CmdResult<Journal> read_runs(const fs::path& path, const ReadLayout& layout) {
  auto fail = [] { return util::Err{history_error("Не удалось прочитать историю.")}; };
  auto opened = open_journal(path);
  if (!opened) return util::Err{std::move(opened).error()};
  if (!*opened) return Journal{};
  platform::UniqueFd fd = std::move(**opened);
  // A file changed while it is read is read again, a few times at most.
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    const std::int64_t looked = wall_ns();
    if (::fstat(fd.get(), &st) != 0) return fail();
    Journal journal;
    journal.stamp = stamp_of(st);
    // Changed just before it was read, it could change again without its
    // times showing it: its bytes are then checked on the next use.
    journal.stamp.settled = settled_at(journal.stamp, looked);
    if (!index_file(fd.get(), journal.stamp.size, layout, journal)) return fail();
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return fail();
    if (!same_file_state(stamp_of(after), journal.stamp)) {
      if (attempt < 2) continue;
      // Still changing: what was read is checked against the file next time.
      journal.stamp.settled = false;
    }
    journal.file = std::make_shared<OpenedJournal>(std::move(fd));
    // The blocks, parsers and slices of the threads are gone: hand their
    // memory back rather than keep it in the threads' heaps.
    ::malloc_trim(0);
    return journal;
  }
}

std::uint64_t journal_bytes_hash(std::string_view bytes) {
  return xxh64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool journal_current(Journal& journal, const fs::path& path) {
  JournalStamp& was = journal.stamp;
  if (was.stale) return false;
  std::error_code ec;
  platform::UniqueFd fd(util::open_regular_file(path, ec));
  if (!fd) return ec == std::errc::no_such_file_or_directory && !was.exists;
  const std::int64_t looked = wall_ns();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !was.exists) return false;
  const JournalStamp now = stamp_of(st);
  // Another file, or another length: not what was read (a line appended from
  // outside included).
  if (!same_file(now, was) || now.size != was.size) return false;
  if (same_file_state(now, was) && was.settled) return true;
  // The times moved (the same bytes written again, or others), or cannot
  // tell yet: the bytes decide.
  if (!ranges_hold(fd.get(), was.ranges)) return false;
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !same_file_state(stamp_of(after), now)) return false;
  was.mtime_ns = now.mtime_ns;
  was.ctime_ns = now.ctime_ns;
  was.settled = settled_at(now, looked);
  return true;
}

void note_appended(Journal& journal, const fs::path& path, const JournalStamp::Range& appended) {
  JournalStamp& was = journal.stamp;
  std::error_code ec;
  platform::UniqueFd fd(util::open_regular_file(path, ec));
  struct stat st {};
  if (was.stale || !fd || ::fstat(fd.get(), &st) != 0) {
    was.stale = true;
    return;
  }
  const JournalStamp now = stamp_of(st);
  // The append must follow what the journal holds, in the same file (or make
  // the file); anything else is a change from outside.
  if (was.exists ? !same_file(now, was) || appended.from != was.size : appended.from != 0) {
    was.stale = true;
    return;
  }
  if (!was.exists) {
    was = now;
    was.ranges.clear();
  }
  was.ranges.push_back(appended);
  // A line appended from outside after ours makes the file longer than this.
  was.size = appended.to;
  was.mtime_ns = now.mtime_ns;
  was.ctime_ns = now.ctime_ns;
  was.settled = false;
}

CmdResult<Unit> validate_run(const Run& run) {
  auto bad_run = [] { return util::Err{history_error(kRunError)}; };
  auto bad_item = [] { return util::Err{history_error(kItemError)}; };
  if (!one_of(run.outcome, {"ok", "failed", "stopped", "skipped"})) return bad_run();
  if (run.items.empty() || run.items.size() > 500) return bad_run();
  if (run.started_at > run.finished_at) return bad_run();
  if (!valid_model(run.device.model)) return bad_run();
  if (run.stop) {
    const Stop& s = *run.stop;
    if (!one_of(s.code, {"crashed", "app_closed", "user_stopped", "queue_halted"})) return bad_run();
    if (s.detail && !valid_code(*s.detail)) return bad_run();
    if (s.phase && !one_of(*s.phase, {"installing", "downloading", "before_download"})) return bad_run();
  }
  for (const auto& item : run.items) {
    if (!valid_bundle_id(item.bundle_id)) return bad_item();
    if (!util::has_non_white_space(item.name)) return bad_item();
    if (!one_of(item.status, {"installed", "skipped", "failed", "cancelled", "unavailable", "account_skipped"}))
      return bad_item();
    if (item.app_store_id && !valid_app_store_id(*item.app_store_id)) return bad_item();
    if (item.icon && !valid_icon(*item.icon)) return bad_item();
  }
  return Unit{};
}

void insert_run_sorted(Journal& journal, Run run) {
  if (!journal.ids.insert(run.id)) return;
  IndexEntry& e = journal.add(run);
  e.kept = true;
  e.where = journal.kept.size();
  journal.kept.push_back(std::move(run));
  // The first run that the new one sorts ahead of; ids are unique, so every
  // run before that index sorts ahead of the new one.
  const auto last = journal.runs.end() - 1;
  const auto at = std::upper_bound(journal.runs.begin(), last, *last,
                                   [](const IndexEntry& r, const IndexEntry& x) { return before(r, x); });
  std::rotate(at, last, journal.runs.end());
}

CmdResult<Unit> append_run(const fs::path& path, const std::vector<Run>& runs, JournalStamp::Range* written) {
  auto fail = [] { return util::Err{history_error(kSaveError)}; };
  // Without waiting on a FIFO or a device in the file's place, and refusing
  // anything but a regular file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return fail();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail();
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return fail();
  (void)::fchmod(fd.get(), 0600);
  std::string buffer;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return fail();
    // An interrupted earlier append left a fragment; it stays a line of its own.
    if (last != '\n') buffer.push_back('\n');
  }
  for (const auto& run : runs) {
    buffer += compact(to_json(run));
    buffer.push_back('\n');
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail();
  if (written != nullptr) {
    // Appending leaves the offset at the end of what was written. Where it
    // cannot be told, no journal takes the append for its own.
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    constexpr std::uint64_t kNowhere = ~std::uint64_t(0);
    *written = end < 0 ? JournalStamp::Range{kNowhere, kNowhere, 0}
                       : JournalStamp::Range{static_cast<std::uint64_t>(end) - buffer.size(),
                                             static_cast<std::uint64_t>(end), journal_bytes_hash(buffer)};
  }
  return Unit{};
}

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace tamrisk::history
