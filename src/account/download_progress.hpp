// The progress of the running (or last) package download, as the front end
// polls it, and the reading of the App Store client's progress lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"
#include "util/json.hpp"

namespace tamrisk::download_progress {

struct DownloadProgress {
  std::optional<std::uint64_t> total_bytes;
  std::optional<double> percent;
  std::string app_store_id;
  std::string phase;  // "", "requesting", "downloading", "processing", "verifying"
  std::uint64_t bytes = 0;
  double speed_bytes_per_second = 0;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t seconds_since_progress = 0;

  // The two floating-point members as JSON: null when absent or not finite.
  Json serialize_percent() const;
  Json serialize_speed() const;
};

// {"appStoreId", "phase", "bytes", "totalBytes", "percent",
//  "speedBytesPerSecond", "elapsedSeconds", "secondsSinceProgress"}.
Json serialize_progress(const DownloadProgress& progress);

inline constexpr std::size_t kKeptOutput = 131072;
inline constexpr std::size_t kLongestLine = 8192;

// A size such as "1.5 MiB": its value in bytes and the multiplier of its unit.
// An empty unit takes `default_multiplier` when one is allowed.
std::optional<std::pair<double, double>> parse_size(std::string_view text, bool default_allowed,
                                                    double default_multiplier);

// Updates the record from one output line of the client ("downloading 42%
// (1.0/2.4 MB, 3.1 MB/s)"); a line of any other shape changes nothing.
void parse_line(std::string_view line, DownloadProgress& progress);

// Splits the client's output into lines at CR and LF (empty lines skipped,
// each line kept to its first kLongestLine bytes) and keeps the output's last
// kKeptOutput bytes.
class OutputLines {
 public:
  using OnLine = std::function<void(const std::string&)>;
  explicit OutputLines(OnLine on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view chunk);
  // The end of the output: a last line without a terminator counts too.
  std::string finish();

 private:
  void end_line();
  OnLine on_line_;
  std::string line_;
  std::string tail_;
};

// Reads the client's standard output to its end (a read error or a raised
// `cut` counts as the end), feeding each line into the record under its lock.
// Answers the kept tail of the output.
std::string pump_output(platform::UniqueFd out, std::mutex& lock, DownloadProgress& progress,
                        const std::atomic<bool>* cut = nullptr);

}  // namespace tamrisk::download_progress
