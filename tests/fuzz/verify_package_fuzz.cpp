// libFuzzer target: the package check. Any bytes as a downloaded package give
// "ok" or one of the check's sentences, never a crash or a hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "downloads/verify.hpp"

namespace {

// The package lives in one memory file, rewritten for each input.
int package_fd() {
  static const int fd = [] {
    const int f = ::memfd_create("package.ipa", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::downloads;
  const int fd = package_fd();
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  DownloadRequest request;
  request.name = "App";
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";
  request.external_version_id = "845";
  auto verdict = verify_package("/proc/self/fd/" + std::to_string(fd), request);
  if (!verdict && verdict.error().empty()) std::abort();
  return 0;
}
