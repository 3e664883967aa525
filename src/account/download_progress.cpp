#include "account/download_progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/process.hpp"
#include "util/text.hpp"

namespace tamrisk::download_progress {
namespace {

constexpr double kLargestSize = 32e9;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_closing(std::string_view s) {
  while (!s.empty() && s.back() == ')') s.remove_suffix(1);
  return s;
}

// Digits with at most one point and at least one digit ("42", "4.2", ".5", "5.").
std::optional<double> decimal(std::string_view s) {
  bool digit = false;
  bool point = false;
  for (char c : s) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

std::optional<double> multiplier(std::string_view unit) {
  if (unit == "B") return 1.0;
  if (unit == "kB" || unit == "KB") return 1e3;
  if (unit == "MB") return 1e6;
  if (unit == "GB") return 1e9;
  if (unit == "KiB") return 1024.0;
  if (unit == "MiB") return 1048576.0;
  if (unit == "GiB") return 1073741824.0;
  return std::nullopt;
}

// Drops colour sequences and control characters.
std::string clean(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool escape = false;
  util::for_each_code_point(line, [&](char32_t cp) {
    if (escape) {
      if (cp >= 64 && cp <= 126 && cp != '[') escape = false;
    } else if (cp == 27) {
      escape = true;
    } else if (cp >= 32 && (cp < 127 || cp > 159)) {
      util::append_utf8(out, cp);
    }
    return true;
  });
  return out;
}

std::uint64_t rounded(double v) { return static_cast<std::uint64_t>(std::llround(v)); }

}  // namespace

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

std::optional<std::pair<double, double>> parse_size(std::string_view text, bool default_allowed,
                                                    double default_multiplier) {
  const std::string_view s = trim(strip_closing(trim(text)));
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
  const auto number = decimal(s.substr(0, n));
  if (!number) return std::nullopt;
  const std::string_view unit = strip_closing(trim(s.substr(n)));
  std::optional<double> m;
  if (unit.empty()) {
    if (default_allowed) m = default_multiplier;
  } else {
    m = multiplier(unit);
  }
  if (!m) return std::nullopt;
  const double value = *number * *m;
  if (!std::isfinite(value) || value < 0 || value >= kLargestSize) return std::nullopt;
  return std::pair{value, *m};
}

void parse_line(std::string_view line, DownloadProgress& p) {
  const std::string text = clean(line);
  if (text.find("downloading") == std::string::npos) return;

  if (const auto pct = text.find('%'); pct != std::string::npos) {
    std::size_t from = pct;
    while (from > 0 && ((text[from - 1] >= '0' && text[from - 1] <= '9') || text[from - 1] == '.')) --from;
    if (auto v = decimal(std::string_view(text).substr(from, pct - from)); v && std::isfinite(*v) && *v <= 100)
      p.percent = *v;
  }

  if (const auto open = text.find('('); open != std::string::npos) {
    std::string_view seg = std::string_view(text).substr(open + 1);
    seg = seg.substr(0, seg.find('('));
    seg = seg.substr(0, seg.find(','));
    if (const auto slash = seg.find('/'); slash != std::string_view::npos) {
      const auto total = parse_size(seg.substr(slash + 1), false, 0);
      if (total && total->first > 0) {
        p.total_bytes = rounded(total->first);
        const auto current = parse_size(seg.substr(0, slash), true, total->second);
        if (current && current->first <= total->first) p.bytes = rounded(current->first);
      }
    }
  }

  if (p.percent || p.bytes != 0) p.phase = p.percent && *p.percent == 100.0 ? "processing" : "downloading";
}

void OutputLines::feed(std::string_view chunk) {
  tail_.append(chunk);
  if (tail_.size() > kKeptOutput) tail_.erase(0, tail_.size() - kKeptOutput);
  for (char c : chunk) {
    if (c == '\r' || c == '\n') {
      end_line();
    } else if (line_.size() < kLongestLine) {
      line_.push_back(c);
    }
  }
}

void OutputLines::end_line() {
  if (line_.empty()) return;
  on_line_(util::utf8_lossy(line_));
  line_.clear();
}

std::string OutputLines::finish() {
  end_line();
  return std::move(tail_);
}

std::string pump_output(platform::UniqueFd out, std::mutex& lock, DownloadProgress& progress,
                        const std::atomic<bool>* cut) {
  OutputLines lines([&](const std::string& line) {
    std::lock_guard guard(lock);
    parse_line(line, progress);
  });
  platform::read_to_end(out, [&](std::string_view chunk) { lines.feed(chunk); }, cut);
  return lines.finish();
}

}  // namespace tamrisk::download_progress
