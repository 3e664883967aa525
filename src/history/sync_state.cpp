#include "history/sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <system_error>

#include "platform/crypto.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSyncBytes = std::size_t(1) << 20;
constexpr std::size_t kMaxNumbersBytes = std::size_t(64) << 20;
constexpr std::string_view kNumbersFile = "numbers.json";

// Moves a numbers.json that did not read out of the way under a name of its
// own ("numbers.json.damaged-<ms>"), so that the rewrite loses none of it.
// False when it is still in the way.
bool set_aside_damaged(const fs::path& dir, std::uint64_t now) {
  const fs::path file = dir / kNumbersFile;
  const fs::path aside = dir / (std::string(kNumbersFile) + ".damaged-" + std::to_string(now));
  if (::rename(file.c_str(), aside.c_str()) == 0) return true;
  return errno == ENOENT;
}

// A JSON integer from 0 to 2^64 - 1 (no fraction, no exponent).
bool is_count(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

SyncState parse_sync_state(std::string_view bytes) {
  auto doc = util::parse_json(bytes, kRecordReading);
  if (!doc) return {};
  try {
    Fields top(*doc, "sync");
    SyncState state;
    state.servers = top.def_list<SyncEntry>("servers", [](const Json& e) {
      Fields f(e, "server");
      SyncEntry entry;
      entry.origin = f.req_string("origin");
      entry.sent = f.req_u64("sent");
      entry.restored = f.req_bool("restored");
      entry.head = f.def_string("head");
      return entry;
    });
    return state;
  } catch (const app::ArgTypeError&) {
    return {};
  }
}

SyncState read_sync_state(const fs::path& path) {
  std::string bytes;
  if (util::read_file(path, bytes, kMaxSyncBytes)) return {};
  return parse_sync_state(bytes);
}

CmdResult<Unit> save_sync_state(const fs::path& path, const SyncState& state) {
  Json servers = Json::array();
  for (const auto& e : state.servers) {
    servers.push_back(Json{{"origin", e.origin}, {"sent", e.sent}, {"restored", e.restored}, {"head", e.head}});
  }
  const Json doc{{"servers", std::move(servers)}};
  // It names the servers the history goes to: ours alone, like every file here.
  if (util::write_file_atomic(path, doc.dump(), {.mode = 0600, .unique_temp = true}))
    return util::Err{history_error("Не удалось сохранить состояние отправки истории.")};
  return Unit{};
}

SyncEntry& sync_entry_for(SyncState& state, std::string_view origin) {
  for (auto& e : state.servers)
    if (e.origin == origin) return e;
  SyncEntry fresh;
  fresh.origin = std::string(origin);
  state.servers.push_back(std::move(fresh));
  return state.servers.back();
}

std::string journal_head(std::string_view bytes, std::uint64_t n) {
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>({n, kHeadBytes, bytes.size()}));
  return platform::sha256_hex(bytes.substr(0, len));
}

std::optional<std::map<Uuid, std::uint64_t>> read_numbers(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  std::map<Uuid, std::uint64_t> numbers;
  for (const auto& [key, value] : object.items()) {
    // A repeated key comes marked (kRecordReading), so it is no id either.
    const auto id = parse_uuid(key);
    if (!id || !is_count(value)) return std::nullopt;
    numbers[*id] = value.get<std::uint64_t>();
  }
  return numbers;
}

std::map<Uuid, std::uint64_t> load_numbers(shell::AppHandle& app, HistoryControl& control) {
  std::lock_guard lock(control.numbers_mutex);
  if (control.numbers) return *control.numbers;
  std::map<Uuid, std::uint64_t> map;
  if (auto dir = history_dir(app)) {
    std::string bytes;
    const auto failed = util::read_file(*dir / kNumbersFile, bytes, kMaxNumbersBytes);
    std::optional<std::map<Uuid, std::uint64_t>> read;
    if (!failed)
      if (const auto doc = util::parse_json(bytes, kRecordReading)) read = read_numbers(*doc);
    if (read)
      map = std::move(*read);
    else
      control.numbers_file_damaged.store(failed != std::errc::no_such_file_or_directory);
  }
  control.numbers = map;
  return map;
}

std::string numbers_text(const std::map<Uuid, std::uint64_t>& numbers) {
  // Member by member: the keys are unique, so none is looked up.
  std::string out;
  out.reserve(2 + numbers.size() * 60);
  out.push_back('{');
  for (const auto& [id, n] : numbers) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out += uuid_text(id);
    out += "\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }
  out.push_back('}');
  return out;
}

void write_numbers_file(const fs::path& dir, std::string_view text) {
  // 0600, synced like the journal; failures are ignored.
  (void)util::write_file_atomic(dir / kNumbersFile, text, {.sync = true, .mode = 0600, .unique_temp = true});
}

void save_numbers(shell::AppHandle& app, HistoryControl& control, const Json& answer) {
  if (!answer.is_object()) return;
  const auto found = answer.find("numbers");
  if (found == answer.end() || !found->is_object()) return;
  (void)load_numbers(app, control);
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(control.numbers_mutex);
    const std::size_t known = control.numbers->size();
    for (const auto& [key, value] : found->items()) {
      const auto id = parse_uuid(key);
      if (!id || !is_count(value)) continue;
      (*control.numbers)[*id] = value.get<std::uint64_t>();
    }
    if (control.numbers->size() == known) return;
    text = numbers_text(*control.numbers);
    version = ++control.numbers_version;
  }
  auto dir = history_dir(app);
  if (!dir) return;
  std::lock_guard write(control.numbers_write_mutex);
  // A later save wrote a newer map already.
  if (version <= control.numbers_written) return;
  if (control.numbers_file_damaged.load()) {
    if (!set_aside_damaged(*dir, control.now())) return;
    control.numbers_file_damaged.store(false);
  }
  if (control.write_numbers)
    control.write_numbers(*dir, text);
  else
    write_numbers_file(*dir, text);
  control.numbers_written = version;
}

}  // namespace tamrisk::history
