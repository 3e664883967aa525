#include "downloads/availability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "build_settings.hpp"
#include "core/command_error.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tamrisk::store {
namespace {

constexpr std::string_view kBadRequest = "Некорректный регион или App Store ID.";
constexpr std::string_view kLoadInterrupted = "Чтение кеша App Store прервано.";
constexpr std::string_view kCheckFailed = "Не удалось проверить App Store.";
constexpr std::string_view kSaveInterrupted = "Запись кеша App Store прервана.";
constexpr std::string_view kNoFolder = "Не найдена папка каталога";
constexpr std::string_view kRenameFailed = "Не удалось сохранить проверку App Store: ";

constexpr std::string_view kCacheFileName = "store-availability.json";
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kNotFound = "notFound";
constexpr std::string_view kUnknown = "unknown";

constexpr std::uint64_t kFreshSeconds = 86'400;
constexpr std::uint64_t kFreshUnknownSeconds = 60;

// Far deeper than either document needs; keeps every reader's work bounded.
constexpr std::size_t kMaxDepth = 64;
// A cache file larger than this is taken for damaged (10,000 records are ~1.4 MB).
constexpr std::size_t kMaxCacheFileBytes = 64u * 1024u * 1024u;

// The scalar events of the parser as one call: a text, a non-negative integer
// (within 64 bits) or anything else, with the value kept for the reader.
class ScalarSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return scalar(Kind::other);
    number_ = static_cast<std::uint64_t>(v);
    return scalar(Kind::unsigned_number);
  }
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return scalar(Kind::unsigned_number);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override {
    text_ = std::move(v);
    return scalar(Kind::text);
  }
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 protected:
  enum class Kind { text, unsigned_number, other };
  virtual bool scalar(Kind kind) = 0;

  std::string text_;
  std::uint64_t number_ = 0;
};

// ---------------------------------------------------------------------------
// The cache file: one object of cache key -> record. Every record needs its
// four members with their types; other members are skipped.

class CacheReader final : public ScalarSax {
 public:
  Records& records() { return records_; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override {
    if (depth_ == 2) {
      if (seen_ != kAllFields) return false;
      records_.insert_or_assign(std::move(record_key_), std::move(record_));
    }
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      record_key_ = std::move(k);
    } else if (depth_ == 2) {
      field_ = field_of(k);
      // A record member given twice is no record.
      if (field_ != 0 && (seen_ & field_) != 0) return false;
    }
    return true;
  }


 private:
  static constexpr unsigned kId = 1, kStatus = 2, kCountry = 4, kCheckedAt = 8;
  static constexpr unsigned kAllFields = kId | kStatus | kCountry | kCheckedAt;

  static unsigned field_of(std::string_view k) {
    if (k == "appStoreId") return kId;
    if (k == "status") return kStatus;
    if (k == "country") return kCountry;
    if (k == "checkedAt") return kCheckedAt;
    return 0;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      depth_ = 1;
      return object;  // the document is an object
    }
    if (depth_ == 1) {
      if (!object) return false;  // a record is an object
      record_ = {};
      seen_ = 0;
    } else if (depth_ == 2 && field_ != 0) {
      return false;  // a record member is never a container
    }
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }

  bool scalar(Kind kind) override {
    if (depth_ < 2) return false;  // a bare value, or a record that is no object
    if (depth_ > 2 || field_ == 0) return true;  // inside a skipped member
    const bool text = kind == Kind::text;
    switch (field_) {
      case kId:
        if (!text) return false;
        record_.app_store_id = std::move(text_);
        break;
      case kStatus:
        if (!text) return false;
        record_.status = std::move(text_);
        break;
      case kCountry:
        if (!text) return false;
        record_.country = std::move(text_);
        break;
      case kCheckedAt:
        if (kind != Kind::unsigned_number) return false;
        record_.checked_at = number_;
        break;
      default:
        break;
    }
    seen_ |= field_;
    return true;
  }

  Records records_;
  std::size_t depth_ = 0;
  std::string record_key_;
  StoreAvailability record_;
  unsigned seen_ = 0;
  unsigned field_ = 0;
};

// ---------------------------------------------------------------------------
// The lookup answer: {"resultCount": n, "results": [{"trackId": id,
// "wrapperType": "software", ...}, ...], ...}. Members named twice count as
// the parser of a whole document would keep them: the last one.

class LookupReader final : public ScalarSax {
 public:
  std::optional<std::unordered_set<std::string>> result() {
    if (!results_are_array_ || !count_ || *count_ != elements_ || !elements_ok_) return std::nullopt;
    return std::move(found_);
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    key_ = std::move(k);
    if (!stack_.empty() && stack_.back() == Ctx::top) {
      if (key_ == "results") {
        results_are_array_ = false;
        elements_ = 0;
        elements_ok_ = true;
        found_.clear();
      } else if (key_ == "resultCount") {
        count_.reset();
      }
    }
    return true;
  }


 private:
  enum class Ctx { top, results, result, other };

  bool open(bool object) {
    if (stack_.size() >= kMaxDepth) return false;
    if (stack_.empty()) {
      if (!object) return false;  // the answer is an object
      stack_.push_back(Ctx::top);
      return true;
    }
    switch (stack_.back()) {
      case Ctx::top:
        if (key_ == "results" && !object) {
          results_are_array_ = true;
          stack_.push_back(Ctx::results);
          return true;
        }
        break;
      case Ctx::results:
        ++elements_;
        if (object) {
          has_track_ = false;
          software_ = false;
          stack_.push_back(Ctx::result);
          return true;
        }
        elements_ok_ = false;  // an element that is no object
        break;
      case Ctx::result:
        if (key_ == "trackId") has_track_ = false;
        if (key_ == "wrapperType") software_ = false;
        break;
      case Ctx::other:
        break;
    }
    stack_.push_back(Ctx::other);
    return true;
  }

  bool close() {
    if (stack_.back() == Ctx::result) {
      if (has_track_ && software_) {
        found_.insert(std::move(track_));
      } else {
        elements_ok_ = false;
      }
    }
    stack_.pop_back();
    return true;
  }

  bool scalar(Kind kind) override {
    if (stack_.empty()) return false;  // a bare value is no answer
    switch (stack_.back()) {
      case Ctx::top:
        if (key_ == "resultCount" && kind == Kind::unsigned_number) count_ = number_;
        break;
      case Ctx::results:
        ++elements_;
        elements_ok_ = false;
        break;
      case Ctx::result:
        if (key_ == "trackId") {
          has_track_ = kind == Kind::unsigned_number;
          if (has_track_) track_ = std::to_string(number_);
        } else if (key_ == "wrapperType") {
          software_ = kind == Kind::text && text_ == "software";
        }
        break;
      case Ctx::other:
        break;
    }
    return true;
  }

  std::vector<Ctx> stack_;
  std::string key_;
  std::optional<std::uint64_t> count_;
  bool results_are_array_ = false;
  std::uint64_t elements_ = 0;
  bool elements_ok_ = true;
  bool has_track_ = false;
  bool software_ = false;
  std::string track_;
  std::unordered_set<std::string> found_;
};

// ---------------------------------------------------------------------------
// The cache file as this program writes it, read without the general parser:
// a few hundred thousand records a second matter when the file is read on the
// first call. Only plain texts (printable ASCII without escapes) and unsigned
// integers are taken; anything else, and every file that is not a well-formed
// cache, answers nothing and is left to the general reader, which decides.

class PlainCacheReader {
 public:
  explicit PlainCacheReader(std::string_view text) : s_(text) {}

  std::optional<Records> read() {
    Records out;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        auto key = plain_string();
        if (!key || !colon()) return std::nullopt;
        auto record = read_record();
        if (!record) return std::nullopt;
        out.insert_or_assign(std::string(*key), std::move(*record));
        const auto next = after_member();
        if (next == Next::bad) return std::nullopt;
        if (next == Next::end) break;
      }
    }
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  std::optional<StoreAvailability> read_record() {
    if (!take('{')) return std::nullopt;
    StoreAvailability r;
    unsigned seen = 0;
    skip_space();
    if (take('}')) return std::nullopt;  // no members: not a record
    for (;;) {
      auto name = plain_string();
      if (!name || !colon()) return std::nullopt;
      unsigned bit = 0;
      std::string* text_field = nullptr;
      if (*name == "appStoreId") {
        bit = 1, text_field = &r.app_store_id;
      } else if (*name == "status") {
        bit = 2, text_field = &r.status;
      } else if (*name == "country") {
        bit = 4, text_field = &r.country;
      } else if (*name == "checkedAt") {
        bit = 8;
      }
      if ((seen & bit) != 0) return std::nullopt;
      seen |= bit;
      if (at('"')) {
        auto value = plain_string();
        if (!value || bit == 8) return std::nullopt;
        if (text_field != nullptr) text_field->assign(*value);
      } else {
        auto value = plain_unsigned();
        if (!value || text_field != nullptr) return std::nullopt;
        if (bit == 8) r.checked_at = *value;
      }
      const auto next = after_member();
      if (next == Next::bad) return std::nullopt;
      if (next == Next::end) break;
    }
    if (seen != 15) return std::nullopt;
    return r;
  }

  enum class Next { more, end, bad };
  // What follows an object member: a comma (and the next member), or the end.
  Next after_member() {
    skip_space();
    if (take(',')) {
      skip_space();
      return Next::more;
    }
    return take('}') ? Next::end : Next::bad;
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool colon() {
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return s_.substr(start, i_++ - start);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> plain_unsigned() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::size_t n = i_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0')) return std::nullopt;
    // A fraction or an exponent makes it no integer.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v);
    if (ec != std::errc() || end != s_.data() + i_) return std::nullopt;
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Appends `text` as a JSON string, escaped exactly as the JSON library writes it.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out += Json(std::string(text)).dump();  // throws on a text that is not UTF-8
  }
}

// ---------------------------------------------------------------------------

class SystemStoreClock final : public StoreClock {
 public:
  Instant monotonic_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  std::uint64_t unix_now() override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

// Settings a test build may take from the environment; shipped builds never
// read these variables.
std::optional<std::string> test_setting(const char* name) {
  if constexpr (build::kTestBuild) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return std::string(v);
  }
  return std::nullopt;
}

// 1 to 20 digits, no leading "0", within 64 bits.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 20 || id.front() == '0') return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  return ec == std::errc() && end == id.data() + id.size();
}

std::vector<StoreAvailability> unknown_availability_records(const std::vector<std::string>& ids,
                                                            std::string_view country, std::uint64_t now) {
  std::vector<StoreAvailability> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(StoreAvailability::make(id, country, kUnknown, now));
  return out;
}

std::vector<StoreAvailability> availability_for_ids(const std::vector<std::string>& ids, std::string_view country,
                                                    const std::unordered_set<std::string>& found,
                                                    std::uint64_t now) {
  std::vector<StoreAvailability> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    out.push_back(StoreAvailability::make(id, country, found.count(id) != 0 ? kAvailable : kNotFound, now));
  return out;
}

void evict_stale_availability(Records& records, std::uint64_t now) {
  std::erase_if(records, [now](const auto& entry) { return !is_fresh(entry.second, now); });
}

Records read_json_file(const fs::path& path) {
  std::string text;
  if (util::read_file(path, text, kMaxCacheFileBytes)) return {};
  auto records = parse_cache_file(text);
  if (!records) return {};
  // Only what this module writes is believed: a record that answers under
  // another key than its own, or with a status of no meaning, is dropped.
  std::erase_if(*records, [](const auto& entry) {
    const StoreAvailability& r = entry.second;
    const bool known = r.status == kAvailable || r.status == kNotFound || r.status == kUnknown;
    return !known || entry.first != cache_key(r.country, r.app_store_id);
  });
  return std::move(*records);
}

// Loads the cache file into the state once per run; an error text when the
// cache lock is broken.
std::optional<std::string> check_app_store_blocking(const fs::path& path, StoreControl& state) {
  {
    BreakableMutex::Guard guard(state.availability_cache);
    if (!guard.ok()) return std::string(kCheckFailed);
    if (state.cache_loaded) return std::nullopt;
  }
  Records read = read_json_file(path);
  BreakableMutex::Guard guard(state.availability_cache);
  if (!guard.ok()) return std::string(kCheckFailed);
  if (!state.cache_loaded) {
    state.cached_records = std::move(read);
    state.cache_loaded = true;
  }
  return std::nullopt;
}

Answer cached_availability(StoreControl& state, const std::vector<std::string>& ids, std::string_view country,
                           bool fill) {
  BreakableMutex::Guard guard(state.availability_cache);
  if (!guard.ok()) return util::Err{std::string(kCheckFailed)};
  const std::uint64_t now = state.clock->unix_now();
  std::vector<StoreAvailability> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const auto it = state.cached_records.find(cache_key(country, id));
    if (it != state.cached_records.end() && is_fresh(it->second, now)) {
      out.push_back(it->second);
    } else if (fill) {
      out.push_back(StoreAvailability::make(id, country, kUnknown, now));
    }
  }
  return out;
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Stores the batch's records and writes the whole cache to the file.
std::optional<std::string> save_availability_checks(StoreControl& state, const std::vector<StoreAvailability>& records,
                                                    const fs::path& path) {
  Records copy;
  {
    BreakableMutex::Guard guard(state.availability_cache);
    if (!guard.ok()) return std::string(kCheckFailed);
    for (const auto& r : records) state.cached_records.insert_or_assign(cache_key(r.country, r.app_store_id), r);
    copy = state.cached_records;
  }
  if (!path.has_parent_path()) return std::string(kNoFolder);
  std::error_code ec;
  ec = util::create_private_dirs(path.parent_path());
  if (ec) return ec.message();
  std::string text;
  try {
    text = encode_cache_file(copy);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const fs::path tmp = fs::path(path).replace_extension("json.tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return system_text(errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return system_text(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return std::string(kRenameFailed) + system_text(err);
  }
  return std::nullopt;
}

// Runs `f` on the blocking pool and waits; nothing when it ended by an exception.
template <class F>
auto on_blocking_pool(F&& f) -> std::optional<std::invoke_result_t<F>> {
  try {
    return platform::Runtime::get().spawn_blocking(std::forward<F>(f)).get();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> save_blocking(const std::vector<StoreAvailability>& records, const fs::path& path,
                                         StoreControl& state) {
  auto done = on_blocking_pool([&] { return save_availability_checks(state, records, path); });
  if (!done) return std::string(kSaveInterrupted);
  return *done;
}

// Releases the gate on every way out of the lookup phase.
struct GateHold {
  explicit GateHold(FifoGate& g) : gate(g) { gate.lock(); }
  ~GateHold() { gate.unlock(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  FifoGate& gate;
};

Answer look_up_missing(StoreControl& state, const fs::path& path, const std::vector<std::string>& ids,
                       const std::string& country) {
  GateHold hold(state.lookup_gate);
  std::vector<std::string> missing;
  {
    BreakableMutex::Guard guard(state.availability_cache);
    if (!guard.ok()) return util::Err{std::string(kCheckFailed)};
    evict_stale_availability(state.cached_records, state.clock->unix_now());
    std::unordered_set<std::string_view> met;
    for (const auto& id : ids) {
      if (!met.insert(id).second) continue;
      if (state.cached_records.count(cache_key(country, id)) != 0) continue;
      missing.push_back(id);
    }
  }
  for (std::size_t first = 0; first < missing.size(); first += kBatchSize) {
    const std::vector<std::string> batch(missing.begin() + static_cast<std::ptrdiff_t>(first),
                                         missing.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(missing.size(), first + kBatchSize)));
    if (state.last_lookup_started) {
      const auto elapsed = state.clock->monotonic_now() - *state.last_lookup_started;
      if (elapsed < kLookupSpacing) state.clock->sleep_for(kLookupSpacing - elapsed);
    }
    state.last_lookup_started = state.clock->monotonic_now();
    const auto records = itunes_lookup(state.lookup, *state.clock, batch, country);
    if (auto failed = save_blocking(records, path, state)) return util::Err{std::move(*failed)};
  }
  return cached_availability(state, ids, country, true);
}

}  // namespace

// ---------------------------------------------------------------------------

StoreAvailability StoreAvailability::make(std::string_view id, std::string_view country, std::string_view status,
                                          std::uint64_t now) {
  return {std::string(id), std::string(status), std::string(country), now};
}

Json to_json(const StoreAvailability& r) {
  Json j = Json::object();
  j["appStoreId"] = r.app_store_id;
  j["status"] = r.status;
  j["country"] = r.country;
  j["checkedAt"] = r.checked_at;
  return j;
}

std::string cache_key(std::string_view country, std::string_view id) {
  std::string key;
  key.reserve(country.size() + 1 + id.size());
  key.append(country).push_back(':');
  key.append(id);
  return key;
}

bool is_fresh(const StoreAvailability& record, std::uint64_t now) {
  const std::uint64_t limit = record.status == kUnknown ? kFreshUnknownSeconds : kFreshSeconds;
  return record.checked_at <= now && now - record.checked_at < limit;
}

std::shared_ptr<StoreClock> system_store_clock() {
  static const auto clock = std::make_shared<SystemStoreClock>();
  return clock;
}

LookupSettings LookupSettings::from_build() {
  LookupSettings s;
  s.origin = test_setting("TAMRISK_TEST_STORE_LOOKUP_ORIGIN").value_or(build::kStoreLookupOrigin);
  if (auto ca = test_setting("TAMRISK_TEST_STORE_LOOKUP_CA_FILE")) s.ca_file = fs::path(*ca);
  return s;
}

void FifoGate::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoGate::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  cv_.notify_all();
}

std::size_t FifoGate::queued() const {
  std::lock_guard lock(mutex_);
  // Tickets handed out but not yet served, less the one holding the gate.
  const auto outstanding = next_ticket_ - serving_;
  return outstanding == 0 ? 0 : static_cast<std::size_t>(outstanding - 1);
}

BreakableMutex::Guard::Guard(BreakableMutex& m)
    : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()), ok_(!m.broken_) {}

BreakableMutex::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_) m_.broken_ = true;
}

StoreControl::StoreControl() : StoreControl(LookupSettings::from_build(), system_store_clock()) {}

StoreControl::StoreControl(LookupSettings settings, std::shared_ptr<StoreClock> c)
    : lookup(std::move(settings)), clock(std::move(c)) {}

namespace detail {

std::optional<Records> read_cache_file_general(std::string_view text) {
  CacheReader reader;
  if (!util::sax_parse_whole<Json>(text, &reader))
    return std::nullopt;
  return std::move(reader.records());
}

std::optional<Records> read_plain_cache_file(std::string_view text) {
  PlainCacheReader reader(text);
  return reader.read();
}

}  // namespace detail

std::optional<Records> parse_cache_file(std::string_view text) {
  if (auto plain = detail::read_plain_cache_file(text)) return plain;
  return detail::read_cache_file_general(text);
}

std::string encode_cache_file(const Records& records) {
  if (records.empty()) return "{}";
  std::string out;
  out.reserve(records.size() * 140);
  out += "{\n";
  bool first = true;
  for (const auto& [key, r] : records) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, key);
    out += ": {\n    \"appStoreId\": ";
    append_json_string(out, r.app_store_id);
    out += ",\n    \"status\": ";
    append_json_string(out, r.status);
    out += ",\n    \"country\": ";
    append_json_string(out, r.country);
    out += ",\n    \"checkedAt\": ";
    out += std::to_string(r.checked_at);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<std::unordered_set<std::string>> parse_lookup_answer(std::string_view text) {
  LookupReader reader;
  if (!util::sax_parse_whole<Json>(text, &reader))
    return std::nullopt;
  return reader.result();
}

std::vector<StoreAvailability> itunes_lookup(const LookupSettings& settings, StoreClock& clock,
                                             const std::vector<std::string>& ids, std::string_view country) {
  const auto unknown = [&] { return unknown_availability_records(ids, country, clock.unix_now()); };
  struct stat st {};
  if (::stat(settings.curl.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unknown();

  std::string url = settings.origin + "/lookup?id=";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) url.push_back(',');
    url += ids[i];
  }
  url += "&country=";
  url += country;
  url += "&entity=software&limit=200";

  platform::SpawnSpec spec;
  spec.program = settings.curl;
  spec.args = {"--disable",   "--silent", "--fail",          "--proto", "=https", "--connect-timeout",
               "5",           "--max-time", "15",            "--max-filesize", std::to_string(kMaxAnswerBytes)};
  if constexpr (build::kTestBuild) {
    if (settings.ca_file) {
      spec.args.emplace_back("--cacert");
      spec.args.push_back(settings.ca_file->string());
    }
  }
  spec.args.push_back(std::move(url));
  spec.pipe_stderr = false;

  auto started = platform::Child::spawn(spec);
  if (!started) return unknown();
  platform::Child child = std::move(started).value();
  if (settings.started) settings.started();
  const auto deadline = platform::Clock::now() + settings.run_limit;
  const auto capture = platform::read_both(child.take_stdout(), platform::UniqueFd{}, {kMaxAnswerBytes, 0}, deadline);
  if (capture.timed_out || capture.out_failed || capture.out.size() > kMaxAnswerBytes) {
    child.kill_and_reap();
    return unknown();
  }
  const auto exited = child.wait_until(deadline);
  if (!exited || !*exited || !(*exited)->success()) {
    child.kill_and_reap();
    return unknown();
  }
  const auto found = parse_lookup_answer(capture.out);
  if (!found) return unknown();
  return availability_for_ids(ids, country, *found, clock.unix_now());
}

Answer store_availability(StoreControl& state, shell::AppHandle& app, const std::vector<std::string>& ids,
                          const std::optional<std::string>& country_arg, bool cached_only) {
  const std::string country = country_arg ? util::ascii_lower(*country_arg) : std::string("ru");
  if ((country != "ru" && country != "us") || ids.size() > kMaxIds ||
      !std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return valid_id(id); }))
    return util::Err{std::string(kBadRequest)};

  // The cache sits beside the library file, in the data folder's "Library".
  const auto data_dir = app.app_data_dir();
  if (!data_dir) return util::Err{std::string(app::kNoDataFolderText)};
  const fs::path path = *data_dir / "Library" / kCacheFileName;
  const auto loaded = on_blocking_pool([&] { return check_app_store_blocking(path, state); });
  if (!loaded) return util::Err{std::string(kLoadInterrupted)};
  if (*loaded) return util::Err{std::move(**loaded)};

  if (cached_only) return cached_availability(state, ids, country, false);
  return look_up_missing(state, path, ids, country);
}

const std::vector<app::Command>& store_commands() {
  static const std::vector<app::Command> table = {
      {"store_availability", app::Runs::async,
       [](app::Call& c) {
         auto state = c.state<StoreControl>("state");
         const auto ids = c.arg<std::vector<std::string>>("ids");
         const auto country = c.arg<std::optional<std::string>>("country");
         const auto cached_only = c.arg<std::optional<bool>>("cachedOnly").value_or(false);
         auto answer = store_availability(*state, c.app(), ids, country, cached_only);
         if (!answer) return app::fail_text(std::move(answer).error());
         Json out = Json::array();
         for (const auto& r : *answer) out.push_back(to_json(r));
         return app::ok(std::move(out));
       }},
  };
  return table;
}

}  // namespace tamrisk::store
