// Helpers for the tests: temporary folders, environment overrides, bundle
// layouts and running programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tamrisk::test {

namespace fs = std::filesystem;

// Polls `pred` until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh folder under the build's temporary area, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or unsets) an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's file-creation mask for the life of the object (a test
// that shows what our files and folders get when the user's mask is open).
class UmaskOverride {
 public:
  explicit UmaskOverride(unsigned mask);
  ~UmaskOverride();
  UmaskOverride(const UmaskOverride&) = delete;
  UmaskOverride& operator=(const UmaskOverride&) = delete;

 private:
  unsigned old_;
};

void write_file(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0644));
std::string read_file(const fs::path& path);
// Writes an executable script.
void write_script(const fs::path& path, const std::string& body);

// A bundle laid out like the shipped one: <root>/X.app/<program> (a copy of
// `program`) with tools/x86_64/bin and tools/x86_64/lib beside it.
struct Bundle {
  fs::path app_dir;     // .../X.app
  fs::path executable;  // .../X.app/<name>
  fs::path tools_bin() const { return app_dir / "tools" / "x86_64" / "bin"; }
  fs::path tools_lib() const { return app_dir / "tools" / "x86_64" / "lib"; }
};
Bundle make_bundle(const fs::path& root, const fs::path& program, const std::string& name = "tamrisk");

// Copies a fake tool script from tests/fakes into `dir`.
void install_fake(const std::string& fake, const fs::path& dir, const std::string& as = "");

struct RunResult {
  int exit_code = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};
// A program started with its three standard streams on pipes (ours are the
// other ends, close-on-exec).
struct PipedProgram {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};
// `env` is the whole environment ("NAME=value"); throws when it cannot start.
PipedProgram spawn_piped(const fs::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);
// This process's environment with `extra_env` entries added or replacing theirs.
std::vector<std::string> environment_with(const std::vector<std::string>& extra_env);

// Runs a program to its end with extra environment entries and optional input.
RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}, const std::string& input = "",
                      int timeout_seconds = 120);

// The bytes written by a text of hexadecimal digit pairs.
std::string unhex(std::string_view hex);

// Lines of text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// True when a process with this id still runs (a zombie does not). Throws for
// an id of 0 or less: kill() would take it for a process group, or for every
// process the test may signal, and answer for those instead.
bool process_exists(int pid);

// The process id a stand-in wrote to `file` (a line of digits, as `echo $$`
// writes it), waited for until `limit`; throws when none came, so a missing
// mark fails the test with its name instead of passing as some other number.
int read_pid(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A process as it was seen running: its id, its parent's and its start time,
// so that the number given to another process since (a busy machine soon
// reuses it) does not count as it. Throws when no such process runs.
struct SeenProcess {
  int pid = 0;
  int parent = 0;
  unsigned long long start = 0;
  static SeenProcess of(int pid);
  // Whether this very process still runs (a zombie does not).
  bool running() const;
};

}  // namespace tamrisk::test
