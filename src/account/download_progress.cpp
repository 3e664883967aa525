#include "account/download_progress.hpp"

#include <cmath>

namespace tamrisk::download_progress {

Json DownloadProgress::serialize_percent() const {
  if (!percent || !std::isfinite(*percent)) return nullptr;
  return *percent;
}

Json DownloadProgress::serialize_speed() const {
  if (!std::isfinite(speed_bytes_per_second)) return nullptr;
  return speed_bytes_per_second;
}

Json serialize_progress(const DownloadProgress& p) {
  Json out = Json::object();
  out["appStoreId"] = p.app_store_id;
  out["phase"] = p.phase;
  out["bytes"] = p.bytes;
  out["totalBytes"] = json_or_null(p.total_bytes);
  out["percent"] = p.serialize_percent();
  out["speedBytesPerSecond"] = p.serialize_speed();
  out["elapsedSeconds"] = p.elapsed_seconds;
  out["secondsSinceProgress"] = p.seconds_since_progress;
  return out;
}

}  // namespace tamrisk::download_progress
