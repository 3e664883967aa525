// Whole-file writes that never leave a half-written target behind: the bytes go
// to a temporary file beside the target, which is then renamed over it.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tamrisk::util {

struct AtomicWriteOptions {
  // Flush the temporary file to disk before the rename (and the folder after).
  bool sync = false;
  // Permission bits of a newly created file (before the umask).
  unsigned mode = 0644;
  // A fixed temporary name ("<target>.tmp") lets a later write replace a stale
  // leftover; a unique one keeps concurrent writers apart. Unique names carry
  // their writer ("<target>.<pid>.<start>.<12 hex>.tmp"), so that the first
  // such write of a target in a process removes the leftovers of writers that
  // no longer run (a write cut short by a kill).
  bool unique_temp = false;
};

// Writes `bytes` to `target` atomically. Returns an empty error code on success.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options = {});

// The same through a temporary file of the caller's choosing (`sync`
// and `mode` apply; a leftover at `temp` is replaced).
std::error_code write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                      std::string_view bytes, const AtomicWriteOptions& options = {});

// The fixed temporary name for `target`: "WindowState.json" -> "WindowState.json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates a folder of ours with every missing parent. One rule for all of
// them: each folder made here is private to the user (0700), since what they
// hold names the user's Apple IDs and phones; folders that exist stay as
// they are. A file where a folder should be is an error.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Opens a file of ours for reading: O_NONBLOCK, so a FIFO or a device in its
// place cannot hold the open, and anything but a regular file is refused.
// Gives the descriptor (blocking again, close-on-exec) or -1 with `ec` set.
int open_regular_file(const std::filesystem::path& path, std::error_code& ec, int extra_flags = 0);

// Reads a whole regular file. Gives an error for anything else.
std::error_code read_file(const std::filesystem::path& path, std::string& out,
                          std::size_t max_bytes = std::size_t(1) << 30);

}  // namespace tamrisk::util
