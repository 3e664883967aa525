#include "history/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "history/filters.hpp"
#include "platform/fd.hpp"
#include "util/atomic_file.hpp"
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
bool before(const Run& a, const Run& b) {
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

namespace {

struct Parsed {
  std::vector<Run> runs;
  std::uint64_t unreadable = 0;
};

void parse_lines(std::string_view bytes, Parsed& out) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    const std::string_view line = bytes.substr(start, nl - start);
    if (!blank_line(line)) {
      auto run = parse_run_line(line);
      if (run && validate_run(*run))
        out.runs.push_back(std::move(*run));
      else
        ++out.unreadable;
    }
    start = nl + 1;
  }
}

}  // namespace

Journal parse_runs(std::string_view bytes) {
  // Lines stand on their own, so a long journal is read in slices side by
  // side; the slices are then taken in file order.
  constexpr std::size_t kSliceFrom = std::size_t(4) << 20;
  const std::size_t threads =
      bytes.size() < kSliceFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<Parsed> parts(threads);
  if (threads == 1) {
    parse_lines(bytes, parts[0]);
  } else {
    std::vector<std::thread> workers;
    std::size_t start = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      std::size_t end = t + 1 == threads ? bytes.size() : bytes.size() / threads * (t + 1);
      if (end < start) end = start;
      if (end < bytes.size()) {
        const auto nl = bytes.find('\n', end);
        end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      }
      workers.emplace_back([&, t, start, end] { parse_lines(bytes.substr(start, end - start), parts[t]); });
      start = end;
    }
    for (auto& w : workers) w.join();
  }

  // The same result as inserting the runs one by one in file order (the first
  // line of an id wins), without moving the list on every insertion.
  Journal journal;
  std::vector<Run> kept;
  for (auto& part : parts) {
    journal.unreadable += part.unreadable;
    for (auto& run : part.runs)
      if (journal.ids.insert(run.id).second) kept.push_back(std::move(run));
    part.runs = {};
  }
  // Runs are large; order their keys and move each run once.
  std::vector<std::pair<const Run*, std::size_t>> order;
  order.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(&kept[i], i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return before(*a.first, *b.first); });
  for (const auto& entry : order) journal.runs.push_back(std::move(kept[entry.second]));
  return journal;
}

CmdResult<Journal> read_runs(const fs::path& path) {
  std::string bytes;
  // The journal only grows; 4 GiB would be a very long life of transfers.
  if (auto ec = util::read_file(path, bytes, std::size_t(4) << 30)) {
    if (ec == std::errc::no_such_file_or_directory) return Journal{};
    return util::Err{history_error("Не удалось прочитать историю.")};
  }
  return parse_runs(bytes);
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
  if (!journal.ids.insert(run.id).second) return;
  auto at = std::upper_bound(journal.runs.begin(), journal.runs.end(), run,
                             [](const Run& r, const Run& x) { return before(r, x); });
  // The first run that the new one sorts ahead of; ids are unique, so every
  // run before that index sorts ahead of the new one.
  journal.runs.insert(at, std::move(run));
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
