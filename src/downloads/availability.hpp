// App Store availability: whether Apple's public lookup service still lists
// an App Store ID in a storefront. Answers are kept in memory and in
// Library/store-availability.json, so a repeated question costs Apple nothing;
// lookups go out in batches of at most 40 IDs, one batch at a time for the
// whole program, and two batch starts are at least 6.1 s apart. A failed
// lookup never fails the command: its IDs read "unknown", which stays fresh
// for a minute only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/dispatcher.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::store {

namespace fs = std::filesystem;

// The answer for one ID in one storefront.
struct StoreAvailability {
  std::string app_store_id;
  std::string status;  // "available", "notFound" or "unknown"
  std::string country;  // "ru" or "us"
  std::uint64_t checked_at = 0;  // Unix seconds when the record was made

  static StoreAvailability make(std::string_view id, std::string_view country, std::string_view status,
                                std::uint64_t now);
  bool operator==(const StoreAvailability&) const = default;
};

// {"appStoreId","status","country","checkedAt"} in that order.
Json to_json(const StoreAvailability& record);

// Cache key -> record; the key is the country, a colon and the ID.
using Records = std::map<std::string, StoreAvailability, std::less<>>;
std::string cache_key(std::string_view country, std::string_view id);

// Fresh: made no later than `now` and less than a day old ("unknown": a minute).
bool is_fresh(const StoreAvailability& record, std::uint64_t now);

// Time as the availability check sees it; tests replace it so that the spacing
// between lookups never costs real seconds.
class StoreClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~StoreClock() = default;
  virtual Instant monotonic_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Unix time in whole seconds; 0 while the clock reads before 1970.
  virtual std::uint64_t unix_now() = 0;
};
std::shared_ptr<StoreClock> system_store_clock();

// Where and how the lookup runs.
struct LookupSettings {
  fs::path curl = "/usr/bin/curl";
  // Scheme, host and port of the lookup service (a build setting).
  std::string origin;
  // A certificate authority for curl's "--cacert"; honoured by test builds only.
  std::optional<fs::path> ca_file;
  // The whole curl run, from start to exit with its output read.
  std::chrono::milliseconds run_limit{17'000};
  // When set, called once curl has started and before the run limit counts
  // (a test waits there for its stand-in to show that it runs).
  std::function<void()> started = nullptr;

  // The build's settings; test builds also take TAMRISK_TEST_STORE_LOOKUP_ORIGIN
  // and TAMRISK_TEST_STORE_LOOKUP_CA_FILE from the environment.
  static LookupSettings from_build();
};

// A lock with one holder whose waiters are served in the order they came.
class FifoGate {
 public:
  void lock();
  void unlock();
  // Callers waiting for the gate right now.
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A mutex that stays broken once a holder left it by an exception: the data it
// guards may be half changed, so every later holder must refuse to use it.
class BreakableMutex {
 public:
  class Guard {
   public:
    explicit Guard(BreakableMutex& m);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // False when an earlier holder broke the mutex.
    bool ok() const { return ok_; }

   private:
    BreakableMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
    bool ok_;
  };

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

// The managed state: one per program, shared by every call of the command.
class StoreControl {
 public:
  StoreControl();
  StoreControl(LookupSettings settings, std::shared_ptr<StoreClock> clock);

  // Holding it allows a call to look IDs up; guards last_lookup_started.
  FifoGate lookup_gate;
  std::optional<StoreClock::Instant> last_lookup_started;

  // Guards cached_records and cache_loaded; never held across a wait, a run
  // of curl or file work.
  BreakableMutex availability_cache;
  Records cached_records;
  bool cache_loaded = false;

  const LookupSettings lookup;
  const std::shared_ptr<StoreClock> clock;
};

// Most IDs per call and per lookup, and the spacing of lookup starts.
inline constexpr std::size_t kMaxIds = 1000;
inline constexpr std::size_t kBatchSize = 40;
inline constexpr std::chrono::milliseconds kLookupSpacing{6'100};
// Largest lookup answer taken.
inline constexpr std::size_t kMaxAnswerBytes = 2'097'152;

using Answer = util::Result<std::vector<StoreAvailability>, std::string>;

// The body of `store_availability`: records in the order of `ids`, or a
// Russian failure text. The cache file lies beside the library file.
Answer store_availability(StoreControl& state, shell::AppHandle& app, const std::vector<std::string>& ids,
                          const std::optional<std::string>& country, bool cached_only);

// The cache file's text as records; nothing when it is not one JSON object of
// well-formed records.
std::optional<Records> parse_cache_file(std::string_view text);
// The cache file's text for `records`: pretty-printed, two-space indent.
std::string encode_cache_file(const Records& records);

namespace detail {
// The two readers behind parse_cache_file: the quick one takes only the plain
// form this program writes and answers nothing for anything else; the general
// one takes any JSON text.
std::optional<Records> read_plain_cache_file(std::string_view text);
std::optional<Records> read_cache_file_general(std::string_view text);
}  // namespace detail

// The IDs (decimal) found in one answer of the lookup service; nothing when
// the answer is unusable.
std::optional<std::unordered_set<std::string>> parse_lookup_answer(std::string_view text);

// One lookup of at most kBatchSize IDs: one record per ID, in their order.
std::vector<StoreAvailability> itunes_lookup(const LookupSettings& settings, StoreClock& clock,
                                             const std::vector<std::string>& ids, std::string_view country);

// store_availability.
const std::vector<app::Command>& store_commands();

}  // namespace tamrisk::store
