#include "devices/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/tool_lookup.hpp"
#include "devices/png.hpp"
#include "devices/tool_runner.hpp"
#include "devices/udid.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"

namespace tamrisk::preview {
namespace {

std::string picture_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return "tamrisk-screen-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + ".png";
}

// The whole file, or nothing when it is not a regular file of at most the cap.
// The tool writes into our private folder, yet a link placed there must still
// not lead the read elsewhere.
std::optional<std::string> read_picture(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

app::CmdResult<std::optional<std::string>> device_preview(std::string_view udid) {
  if (!devices::is_valid_udid(udid)) return util::Err{devices::invalid_device_error()};
  const auto tool = process::find_tool("idevicescreenshot");
  if (!tool) return std::optional<std::string>();

  // A private folder (0700): the shared temporary folder is open to every user.
  // Removed with whatever is in it when this function leaves.
  auto folder = platform::TempDir::create("tamrisk-screen-");
  if (!folder) return std::optional<std::string>();
  const std::string path = (folder->path() / picture_name()).string();
  if (!util::is_valid_utf8(path)) return std::optional<std::string>();

  if (!devices::run_device_tool(*tool, {"-u", std::string(udid), path})) return std::optional<std::string>();
  auto bytes = read_picture(path);
  if (!bytes || !devices::png_header_ok(*bytes, kMaxPictureSide)) return std::optional<std::string>();
  return std::optional<std::string>(devices::png_data_url(*bytes));
}

}  // namespace tamrisk::preview
