// Pseudo-terminals for programs that ask their questions on a terminal.
#pragma once

#include <system_error>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace tamrisk::platform {

struct Pty {
  UniqueFd master;  // ours: read the program's output, write its answers
  UniqueFd slave;   // the program's terminal; close our copy once it runs
};

// A new pseudo-terminal of `rows` x `cols` (both ends close-on-exec). With
// `echo` false the terminal does not echo what is written to it, so that an
// answer never shows up in the output read back.
util::Result<Pty, std::error_code> open_pty(unsigned short rows, unsigned short cols, bool echo);

}  // namespace tamrisk::platform
