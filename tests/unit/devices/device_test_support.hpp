// Helpers shared by the device tests: the fake programs and library, PNG
// headers, an application that records its events, and the fake's call log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"
#include "support/test_support.hpp"

namespace tamrisk::test {

inline const fs::path kDeviceFakes = fs::path(TAMRISK_FAKES_DIR) / "devices";
inline const fs::path kFakeLibrary = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
inline const fs::path kFakeLegacyLibrary =
    fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice_legacy.so";
inline const fs::path kFakeLibraryWithoutNew =
    fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice_no_new.so";

inline const std::string kUdid40 = "00008030001a2b3c4d5e6f70a1b2c3d4e5f60718";
inline const std::string kUdid25 = "00008030-001A2B3C4D5E6F70";

// A PNG signature, an IHDR header with these dimensions, padded to `size` bytes.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t size = 24) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += std::string("\0\0\0\x0d", 4);
  b += "IHDR";
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  if (size > b.size()) b.resize(size, '\x42');
  return b;
}

// A bundle copy of tamrisk-invoke whose tools and library folders hold the
// fakes, so commands run with the real lookup rules.
inline Bundle device_bundle(const fs::path& root, const fs::path& library = kFakeLibrary) {
  Bundle b = make_bundle(root, TAMRISK_INVOKE_PATH);
  for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
    install_fake(std::string("devices/") + tool, b.tools_bin(), tool);
  fs::copy_file(library, b.tools_lib() / "libimobiledevice-1.0.so.6");
  fs::copy_file(library, b.tools_lib() / "libplist-2.0.so.3");
  return b;
}

// An application without windows that records what it emits.
class RecordingApp : public shell::AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  shell::States& states() override { return states_; }
  void emit(std::string_view event, const Json& payload) override {
    std::unique_lock lock(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { emit(event, payload); }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  void restart(std::optional<std::filesystem::path>) override {}

  // While blocked, emit does not return: a shell whose main loop is stuck.
  void block(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  // Waits up to `timeout` for at least `n` events; gives what arrived.
  std::vector<Event> wait_events(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  shell::States states_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool blocked_ = false;
};

// The fake library's call log.
inline std::vector<std::string> log_lines(const fs::path& log) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return {};
  return lines(read_file(log));
}

// Waits up to `timeout` for `line` to appear in the log `count` times.
inline bool wait_for_line(const fs::path& log, const std::string& line, std::size_t count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::size_t seen = 0;
    for (const auto& l : log_lines(log))
      if (l == line) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::size_t count_lines(const fs::path& log, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : log_lines(log))
    if (l == line) ++n;
  return n;
}

}  // namespace tamrisk::test
