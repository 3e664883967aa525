// The one state of the transfer history, shared by the history commands, the
// item-status notes of downloads and installations and the synchronisation.
// Each guarded field has its own mutex; they are taken one at a time, never
// nested.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "history/inputs.hpp"
#include "history/journal.hpp"
#include "history/live.hpp"

namespace tamrisk::history {

// A one-permit notification: signals given while nobody waits collapse into
// one that the next wait takes.
class Wakeup {
 public:
  void notify();
  // True when a signal was taken within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class HistoryControl {
 public:
  std::mutex attempts_mutex;
  std::map<Uuid, Live> attempts;

  std::mutex numbers_mutex;
  std::optional<std::map<Uuid, std::uint64_t>> numbers;
  std::uint64_t numbers_version = 0;  // changes of the map meant for the file; guarded by numbers_mutex
  // numbers.json is written outside numbers_mutex, so that a view never waits
  // for a write; this one keeps the writes in order (and an older map never
  // over a newer one).
  std::mutex numbers_write_mutex;
  std::uint64_t numbers_written = 0;  // the version in the file; guarded by numbers_write_mutex
  // numbers.json was there but did not read; it is set aside before the map
  // is first written over it.
  std::atomic<bool> numbers_file_damaged{false};
  // Writes the text of numbers.json in the history folder; tests hold it up.
  std::function<void(const std::filesystem::path& dir, std::string_view text)> write_numbers;

  std::mutex journal_mutex;
  std::optional<Journal> journal;

  std::mutex computer_mutex;
  std::optional<std::string> computer_sent;

  std::mutex sync_lock;
  Wakeup wakeup;
  std::atomic<bool> recovery_done{false};

  // The wall clock in milliseconds; tests set their own.
  std::function<std::uint64_t()> now = now_ms;

  // The journal of `path`, read on first use and again once the file changed
  // from outside; the caller holds journal_mutex.
  CmdResult<Unit> load_journal(const std::filesystem::path& path);

  // Journals a built and validated run unless its id is already journaled.
  CmdResult<Unit> record_run(shell::AppHandle& app, Run run);

  // Runs synchronisation passes against the maker's server for the life of
  // the process (history/sync.cpp); never returns.
  void sync_loop(shell::AppHandle& app);

  // See history::note_item_status.
  void note_item_status(shell::AppHandle& app, std::string_view bundle_id, std::string_view status,
                        std::optional<std::string_view> udid);

  // The journal run made of the front end's finished run (not yet merged with
  // its live attempt), validated.
  CmdResult<Run> build_run(RunInput input, const IconMap& icons, shell::AppHandle& app);
};

// The lower-case hexadecimal SHA-256 of the UDID lower-cased: the phone key.
std::string udid_hash(std::string_view udid);

}  // namespace tamrisk::history
