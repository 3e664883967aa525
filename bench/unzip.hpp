// "unzip -tq", the yardstick the package benchmarks hold the check against.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"

namespace tamrisk::bench {

// Seconds "unzip -tq" takes over the package; -1 when it cannot run or
// refuses the package.
inline double unzip_tq_seconds(const std::filesystem::path& path) {
  platform::SpawnSpec plan;
  plan.program = "/usr/bin/unzip";
  plan.args = {"-tq", path.string()};
  plan.pipe_stdout = false;
  plan.pipe_stderr = false;
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::Child::spawn(plan);
  if (!child) return -1;
  auto status = child->wait();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status && status->success() ? s : -1;
}

}  // namespace tamrisk::bench
