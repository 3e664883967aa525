// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tamrisk::bench {

inline long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace tamrisk::bench
