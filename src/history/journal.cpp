#include "history/journal.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::size_t UuidSet::slot_of(const Uuid& id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = UuidHash()(id) & mask;
  while (used_[i] != 0 && slots_[i] != id) i = (i + 1) & mask;
  return i;
}

void UuidSet::reserve(std::size_t n) {
  std::size_t capacity = 16;
  while (capacity < n * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Uuid> old_slots(capacity);
  std::vector<std::uint8_t> old_used(capacity, 0);
  old_slots.swap(slots_);
  old_used.swap(used_);
  for (std::size_t i = 0; i < old_slots.size(); ++i)
    if (old_used[i] != 0) {
      const std::size_t at = slot_of(old_slots[i]);
      slots_[at] = old_slots[i];
      used_[at] = 1;
    }
}

bool UuidSet::insert(const Uuid& id) {
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) reserve(size_ + 1);
  const std::size_t at = slot_of(id);
  if (used_[at] != 0) return false;
  slots_[at] = id;
  used_[at] = 1;
  ++size_;
  return true;
}

std::size_t UuidSet::count(const Uuid& id) const {
  if (slots_.empty()) return 0;
  return used_[slot_of(id)] != 0 ? 1 : 0;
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
// The index

std::uint32_t RunIndex::intern(std::string_view text) {
  if (auto it = text_ids_.find(text); it != text_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  text_ids_.emplace(std::string(text), id);
  return id;
}

IndexEntry& RunIndex::add(const Run& run) {
  IndexEntry e;
  e.id = run.id;
  e.started_at = run.started_at;
  e.finished_at = run.finished_at;
  e.blocked = run.kind && *run.kind == "blocked";
  if (run.phone_key) {
    e.phone = intern(*run.phone_key);
  } else {
    thread_local std::string made;
    made.assign("m:").append(run.device.model).append(":").append(run.device.name);
    e.phone = intern(made);
  }
  e.model = intern(run.device.model);
  e.label = intern(run.device_label ? std::string_view(*run.device_label) : std::string_view());
  if (run.source) {
    e.source_model = intern(run.source->model);
    e.source_label = intern(run.source->label);
  }
  // The run's share of the list search: item names, then accounts, then the
  // masks of the accounts used.
  thread_local std::string words;
  words.clear();
  auto add_word = [](std::string_view w) {
    if (!words.empty()) words.push_back(' ');
    words.append(w);
  };
  for (const auto& item : run.items) add_word(item.name);
  for (const auto& item : run.items)
    if (item.account) add_word(*item.account);
  for (const auto& item : run.items)
    if (item.use) add_word(item.use->mask);
  if (lowered_) words = util::unicode_lower(words);
  if (word_blocks_.empty() || word_blocks_.back().size() + words.size() > 0xFFFFFFFFu) word_blocks_.emplace_back();
  std::string& block = word_blocks_.back();
  e.words_block = static_cast<std::uint32_t>(word_blocks_.size() - 1);
  e.words = static_cast<std::uint32_t>(block.size());
  e.words_size = static_cast<std::uint32_t>(words.size());
  block += words;
  e.fps = static_cast<std::uint32_t>(fps_.size());
  for (const auto& item : run.items) {
    if (item.buy && item.buy->fp) fps_.push_back(intern(*item.buy->fp));
    if (item.use && item.use->fp) fps_.push_back(intern(*item.use->fp));
  }
  e.fps_count = static_cast<std::uint32_t>(fps_.size()) - e.fps;
  runs.push_back(e);
  return runs.back();
}

void RunIndex::lower_words() {
  if (lowered_) return;
  lowered_ = true;
  std::vector<std::string> blocks(1);
  for (auto& e : runs) {
    const std::string lowered = util::unicode_lower(words(e));
    if (blocks.back().size() + lowered.size() > 0xFFFFFFFFu) blocks.emplace_back();
    e.words_block = static_cast<std::uint32_t>(blocks.size() - 1);
    e.words = static_cast<std::uint32_t>(blocks.back().size());
    e.words_size = static_cast<std::uint32_t>(lowered.size());
    blocks.back() += lowered;
  }
  word_blocks_ = std::move(blocks);
}

void RunIndex::reserve(std::size_t runs_expected) {
  runs.reserve(runs_expected);
  if (word_blocks_.empty()) word_blocks_.emplace_back();
  word_blocks_.back().reserve(runs_expected * 128);
}

void RunIndex::absorb(RunIndex&& other) {
  std::vector<std::uint32_t> map(other.texts_.size());
  for (std::size_t i = 0; i < other.texts_.size(); ++i) map[i] = intern(other.texts_[i]);
  auto remap = [&](std::uint32_t& id) {
    if (id != kNoText) id = map[id];
  };
  const auto blocks_base = static_cast<std::uint32_t>(word_blocks_.size());
  const auto fps_base = static_cast<std::uint32_t>(fps_.size());
  for (auto& block : other.word_blocks_) word_blocks_.push_back(std::move(block));
  for (auto id : other.fps_) fps_.push_back(map[id]);
  runs.reserve(runs.size() + other.runs.size());
  for (auto e : other.runs) {
    remap(e.phone);
    remap(e.model);
    remap(e.label);
    remap(e.source_model);
    remap(e.source_label);
    e.words_block += blocks_base;
    e.fps += fps_base;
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

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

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

// A slice of the journal indexed by one thread.
struct Part {
  RunIndex index;
  std::uint64_t unreadable = 0;
  bool failed = false;
};

void index_line(std::string_view line, std::uint64_t offset, util::FastJsonReader& reader, Run& scratch, Part& part) {
  if (blank_line(line)) return;
  if (line.size() <= 0xFFFFFFFFu && read_run_line(reader, line, true, scratch, RunFields::kIndexed) &&
      validate_run(scratch)) {
    IndexEntry& e = part.index.add(scratch);
    e.where = offset;
    e.length = static_cast<std::uint32_t>(line.size());
  } else {
    ++part.unreadable;
  }
}

// Indexes the lines that begin in [from, to), a block at a time.
void index_range(int fd, std::uint64_t from, std::uint64_t to, Part& part) {
  if (from >= to) return;
  util::FastJsonReader reader(kMaxRecordDepth);
  Run scratch;
  part.index.reserve(static_cast<std::size_t>((to - from) / 1024));
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - from));
  // Left unset: the parser reads the padding but takes nothing from it.
  auto buf = std::make_unique_for_overwrite<char[]>(capacity + util::kFastJsonPadding);
  std::uint64_t base = from;  // file offset of buf[0]
  std::uint64_t next = from;  // next byte to read
  std::size_t have = 0;
  while (true) {
    if (next < to) {
      if (have == capacity) {  // one line longer than the block
        auto bigger = std::make_unique_for_overwrite<char[]>(2 * capacity + util::kFastJsonPadding);
        std::memcpy(bigger.get(), buf.get(), have);
        buf = std::move(bigger);
        capacity *= 2;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - have, to - next));
      if (!read_at(fd, buf.get() + have, n, next)) {
        part.failed = true;
        return;
      }
      have += n;
      next += n;
    }
    std::size_t start = 0;
    while (const void* nl = std::memchr(buf.get() + start, '\n', have - start)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get());
      index_line(std::string_view(buf.get() + start, end - start), base + start, reader, scratch, part);
      start = end + 1;
    }
    if (next >= to) {
      // The last line of the file may lack its line feed.
      if (start < have)
        index_line(std::string_view(buf.get() + start, have - start), base + start, reader, scratch, part);
      return;
    }
    std::memmove(buf.get(), buf.get() + start, have - start);
    base += start;
    have -= start;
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

}  // namespace

std::optional<Run> Journal::load(const IndexEntry& e) const {
  if (e.kept) return kept[e.where];
  if (!file) return std::nullopt;
  thread_local util::FastJsonReader reader(kMaxRecordDepth);
  thread_local std::string line;
  line.assign(e.length + util::kFastJsonPadding, ' ');
  if (!read_at(file->fd(), line.data(), e.length, e.where)) return std::nullopt;
  Run run;
  // The file only grows; a line that no longer reads was changed from outside.
  if (!read_run_line(reader, std::string_view(line.data(), e.length), true, run) || run.id != e.id)
    return std::nullopt;
  return run;
}

std::vector<Run> Journal::all() const {
  std::vector<Run> out;
  out.reserve(runs.size());
  for (const auto& e : runs)
    if (auto run = load(e)) out.push_back(std::move(*run));
  return out;
}

Journal parse_runs(std::string_view bytes) {
  Journal journal;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    const std::string_view line = bytes.substr(start, nl - start);
    if (!blank_line(line)) {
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

CmdResult<Journal> read_runs(const fs::path& path) {
  auto fail = [] { return util::Err{history_error("Не удалось прочитать историю.")}; };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Journal{};
    return fail();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail();
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Lines stand on their own, so slices of the file are indexed side by side
  // and then taken in file order.
  constexpr std::uint64_t kSliceFrom = std::uint64_t(1) << 20;
  const auto threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      size / kSliceFrom, 1, std::min<std::uint64_t>(platform::usable_processors(), 16)));
  std::vector<std::uint64_t> bounds{0};
  for (std::size_t t = 1; t < threads; ++t) {
    auto at = line_start_from(fd.get(), std::max(bounds.back(), size / threads * t), size);
    if (!at) return fail();
    bounds.push_back(*at);
  }
  bounds.push_back(size);
  std::vector<Part> parts(threads);
  {
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t)
      workers.emplace_back([&, t] { index_range(fd.get(), bounds[t], bounds[t + 1], parts[t]); });
    index_range(fd.get(), bounds[0], bounds[1], parts[0]);
    for (auto& w : workers) w.join();
  }

  Journal journal;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.index.runs.size();
  journal.runs.reserve(total);
  for (auto& part : parts) {
    if (part.failed) return fail();
    journal.unreadable += part.unreadable;
    journal.absorb(std::move(part.index));
  }
  // The first line of an id wins, as if the runs were inserted in file order.
  journal.ids.reserve(journal.runs.size());
  std::erase_if(journal.runs, [&](const IndexEntry& e) { return !journal.ids.insert(e.id); });
  std::sort(journal.runs.begin(), journal.runs.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return before(a, b); });
  journal.file = std::make_shared<OpenedJournal>(std::move(fd));
  parts.clear();
  // The blocks, parsers and slices of the threads are gone: hand their memory
  // back rather than keep it in the threads' heaps.
  ::malloc_trim(0);
  return journal;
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
    if (util::trim_white_space(item.name).empty()) return bad_item();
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

CmdResult<Unit> append_run(const fs::path& path, const std::vector<Run>& runs) {
  auto fail = [] { return util::Err{history_error(kSaveError)}; };
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail();
  (void)::fchmod(fd.get(), 0600);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail();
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
  return Unit{};
}

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace tamrisk::history
