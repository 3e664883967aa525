#include "cli.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::appstore::cli {
namespace {

bool g_json = false;

std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
  return buf;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--format") {
      if (i + 1 >= argc) return std::nullopt;
      const std::string f = argv[++i];
      if (f != "json" && f != "text") return std::nullopt;
      o.json = f == "json";
    } else if (a == "--non-interactive" || a == "--verbose") {
      // Nothing here ever asks unless it is "auth login".
    } else if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return std::nullopt;
      o.flags[a] = argv[++i];
    } else {
      o.words.push_back(a);
    }
  }
  return o;
}

void set_json(bool json) { g_json = json; }

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_json(const OJson& v) { print_line(v.dump(-1, ' ', false, OJson::error_handler_t::replace)); }

int fail(const std::string& message, int code) {
  std::string line = g_json ? OJson{{"error", message}, {"level", "error"}, {"success", false}}.dump(
                                  -1, ' ', false, OJson::error_handler_t::replace)
                            : "Error: " + message;
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  return code;
}

int login_failed(const std::string& reason) { return fail("failed to log in: error=\"" + reason + "\""); }

int usage() {
  return fail("usage: ipatool [--format json|text] [--non-interactive] "
              "auth info|login|revoke | prepare | download | list-versions | get-version-metadata",
              2);
}

std::optional<std::string> read_answer(const char* prompt, bool secret, bool trim, const std::function<bool()>& stop) {
  // Echo goes off before the prompt shows, so that an answer typed the moment
  // it appears is not echoed either.
  termios saved{};
  const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (secret && tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  std::string line;
  bool got = false;
  char c;
  // With a stop, input is awaited in short slices: a signal that arrives
  // just before the wait would otherwise leave it waiting for good.
  const auto can_read = [&] {
    if (!stop) return true;
    for (;;) {
      if (stop()) return false;
      pollfd p{0, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // read() tells what came
    }
  };
  while (can_read() && ::read(0, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    if (line.size() < 4096) line.push_back(c);
  }
  if (secret && tty) {
    ::tcsetattr(0, TCSANOW, &saved);
    std::fputs("\n", stdout);
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (trim) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(line.begin());
  }
  return line;
}

std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total, double seconds) {
  const std::string speed = megabytes(static_cast<std::uint64_t>(static_cast<double>(done) / std::max(seconds, 1e-3)));
  if (!total || *total == 0 || done > *total) return "downloading (" + megabytes(done) + " MB, " + speed + " MB/s)";
  const auto percent = static_cast<int>(done * 100 / *total);
  return "downloading " + std::to_string(percent) + "% (" + megabytes(done) + "/" + megabytes(*total) + " MB, " +
         speed + " MB/s)";
}

std::optional<std::filesystem::path> sap_dir() {
  auto cache = tamrisk::platform::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "zembra-ipatool" / "sap";
}

// The folder holds sign-in data: every folder made on the way is private, and
// the folder itself is made private when it is ours.
bool ensure_private_dir(const std::filesystem::path& dir) {
  if (tamrisk::util::create_private_dirs(dir)) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return true;
}

bool write_private(const std::filesystem::path& path, const std::string& bytes) {
  tamrisk::util::AtomicWriteOptions o;
  o.sync = true;
  o.mode = 0600;
  o.unique_temp = true;  // runs of the client may write the same file at once
  return !tamrisk::util::write_file_atomic(path, bytes, o);
}

std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t max) {
  std::string out;
  if (tamrisk::util::read_file(path, out, max)) return std::nullopt;
  return out;
}

}  // namespace tamrisk::appstore::cli
