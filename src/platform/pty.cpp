#include "platform/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cerrno>

namespace tamrisk::platform {

util::Result<Pty, std::error_code> open_pty(unsigned short rows, unsigned short cols, bool echo) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return util::Err{std::error_code(errno, std::generic_category())};
  Pty pty{UniqueFd(master), UniqueFd(slave)};
  for (int fd : {master, slave}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return util::Err{std::error_code(errno, std::generic_category())};
  }
  if (!echo) {
    termios t{};
    if (::tcgetattr(slave, &t) != 0) return util::Err{std::error_code(errno, std::generic_category())};
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (::tcsetattr(slave, TCSANOW, &t) != 0) return util::Err{std::error_code(errno, std::generic_category())};
  }
  return pty;
}

}  // namespace tamrisk::platform
