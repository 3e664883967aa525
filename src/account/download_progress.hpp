// The progress of the running (or last) package download, as the front end
// polls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tamrisk::download_progress
