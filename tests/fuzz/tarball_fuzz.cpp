// libFuzzer target: the update unpacker. Any bytes are unpacked or refused,
// never a crash, and nothing lands outside the target folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/tarball.hpp"

namespace {

namespace fs = std::filesystem;

// One private folder per process, removed at exit; each input unpacks into a
// fresh "into" inside it, and only "into" may appear there.
char g_scratch[4096];

const fs::path& scratch() {
  static const fs::path dir = [] {
    const std::string tmpl = (fs::temp_directory_path() / "tamrisk-fuzz-tar-XXXXXX").string();
    if (tmpl.size() >= sizeof g_scratch) std::abort();
    tmpl.copy(g_scratch, tmpl.size());
    if (!::mkdtemp(g_scratch)) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_scratch, ec);
    });
    return fs::path(g_scratch);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path into = scratch() / "into";
  fs::remove_all(into);
  fs::create_directory(into);
  auto r = tamrisk::platform::unpack_tar_gz(std::string_view(reinterpret_cast<const char*>(data), size), into);
  if (!r && r.error().empty()) std::abort();
  for (const auto& e : fs::directory_iterator(scratch()))
    if (e.path() != into) std::abort();
  fs::remove_all(into);
  return 0;
}
