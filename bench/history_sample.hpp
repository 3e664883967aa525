// What the history benchmarks share: an application whose data folder is a
// given folder, a journal run of three applications, and the folder to lay
// journals in (/dev/shm when there is one, so disk syncs cost nothing).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "history/records.hpp"
#include "platform/folders.hpp"
#include "shell/headless_app.hpp"

namespace tamrisk::bench {

namespace fs = std::filesystem;

class DataApp : public shell::HeadlessApp {
 public:
  explicit DataApp(fs::path dir) : HeadlessApp(nullptr), dir_(std::move(dir)) {}
  std::optional<fs::path> app_data_dir() override { return dir_; }

 private:
  fs::path dir_;
};

inline history::Run sample_run(int n) {
  history::Run run;
  // Ids that differ only in their last bytes: the hardest case for the id set.
  run.id[13] = static_cast<std::uint8_t>(n >> 16);
  run.id[14] = static_cast<std::uint8_t>(n >> 8);
  run.id[15] = static_cast<std::uint8_t>(n);
  run.started_at = 1700000000000ull + static_cast<std::uint64_t>(n) * 60000;
  run.finished_at = run.started_at + 45000;
  run.outcome = n % 7 == 0 ? "failed" : "ok";
  run.device = {"iPhone16,1", "Телефон Ани", "17.4"};
  run.placeholders = 2;
  run.accounts = {"an***k@mail.ru"};
  for (int i = 0; i < 3; ++i) {
    history::Item item;
    item.bundle_id = "com.vendor" + std::to_string(i) + ".app" + std::to_string(n % 500);
    item.name = "Приложение " + std::to_string(i);
    item.app_store_id = std::to_string(300000000 + i);
    item.version = "5.2." + std::to_string(i);
    item.status = i == 2 && n % 7 == 0 ? "failed" : "installed";
    item.account = "an***k@mail.ru";
    item.from = "src";
    item.size = 120000000;
    item.steps = {{"download", run.started_at + 1000, true, false}, {"install", run.started_at + 9000, true, false}};
    run.items.push_back(std::move(item));
  }
  run.kind = "run";
  run.device_label = "iPhone 15 Pro";
  run.app_version = "0.14.43";
  run.rev = 9;
  run.phone_key = std::string(64, 'a');
  return run;
}

// Run `n` of a long history: three phones take turns, a run every 30
// minutes; one run in 50 was blocked at the sign-in.
inline history::Run phone_run(int n) {
  history::Run run = sample_run(n);
  run.started_at = 1600000000000ull + static_cast<std::uint64_t>(n) * 1'800'000;
  run.finished_at = run.started_at + 600'000;
  run.phone_key = std::string(64, static_cast<char>('a' + n % 3));
  if (n % 50 == 0) {
    run.kind = "blocked";
    run.stage = "login";
  }
  return run;
}

inline fs::path base_dir() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return platform::temp_base_dir();
}

// An application-data folder under base_dir() whose History/runs.jsonl
// holds `text`; removed with the object.
struct JournalFolder {
  fs::path root;
  fs::path journal;
  JournalFolder(const std::string& name, const std::string& text) {
    root = base_dir() / ("tamrisk-bench-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(root / "History");
    journal = root / "History" / "runs.jsonl";
    FILE* f = std::fopen(journal.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~JournalFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  JournalFolder(const JournalFolder&) = delete;
  JournalFolder& operator=(const JournalFolder&) = delete;
};

}  // namespace tamrisk::bench
