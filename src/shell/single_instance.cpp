#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/crypto.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::shell {
namespace {

constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "raised\n";
constexpr char kRefused[] = "refused\n";
// What builds before "raised" answered for a raised window.
constexpr char kRaisedBefore[] = "ok\n";

// How long an asker waits for one answer: the primary answers from its main
// loop, which may take a while to get to it (a busy machine).
constexpr auto kAnswerWait = std::chrono::seconds(10);
// How often a waiting start looks at the lock again.
constexpr auto kRetry = std::chrono::milliseconds(50);
// The socket name is let go with the lock, but not in the same instant: a
// start that has just taken the lock waits that long for the name.
constexpr auto kBindWait = std::chrono::seconds(10);

// The socket lives in the abstract namespace: no file to go stale, and its name
// is tied to the folder, so separate data folders are separate instances.
socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Binds the name, waiting until `until` while an ending instance still holds
// it; none when it cannot be had.
platform::UniqueFd bind_listener(const std::string& name, std::chrono::steady_clock::time_point until) {
  sockaddr_un addr;
  const socklen_t len = make_address(name, addr);
  while (true) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.get(), 8) != 0) return {};
      return fd;
    }
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Reads until a line end, the buffer fills, the peer closes or the time runs out.
std::string read_line(int fd, int timeout_ms) {
  std::string out;
  char buf[16];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < sizeof buf && out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf - out.size());
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

SingleInstance::SingleInstance(Role role, std::string socket_name, platform::UniqueFd lock, platform::UniqueFd listener)
    : role_(role), socket_name_(std::move(socket_name)), lock_(std::move(lock)), listener_(std::move(listener)) {}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_),
      socket_name_(std::move(o.socket_name_)),
      lock_(std::move(o.lock_)),
      listener_(std::move(o.listener_)),
      wake_(std::move(o.wake_)),
      refusing_(o.refusing_.load()),
      thread_(std::move(o.thread_)) {}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

SingleInstance SingleInstance::acquire(const std::filesystem::path& app_data_dir) {
  std::error_code ec;
  ec = util::create_private_dirs(app_data_dir);
  const auto lock_path = app_data_dir / "instance.lock";
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return SingleInstance(Role::unavailable, {}, {}, {});

  std::filesystem::path canonical = std::filesystem::weakly_canonical(app_data_dir, ec);
  if (ec) canonical = app_data_dir;
  std::string name = "tamrisk-" + platform::sha256_hex(canonical.string()).substr(0, 32);

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Kept open: once the other instance has ended, this start may take it.
    if (errno == EWOULDBLOCK) return SingleInstance(Role::secondary, std::move(name), std::move(lock), {});
    return SingleInstance(Role::unavailable, {}, {}, {});
  }
  // Bound at once, so a start that finds the lock taken can already connect;
  // its request waits in the backlog until listen() serves it.
  platform::UniqueFd listener = bind_listener(name, std::chrono::steady_clock::now() + kBindWait);
  return SingleInstance(Role::primary, std::move(name), std::move(lock), std::move(listener));
}

void SingleInstance::listen(std::function<bool()> on_raise) {
  if (role_ != Role::primary || !listener_ || thread_.joinable()) return;
  wake_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return;
  thread_ = std::thread([this, fn = std::move(on_raise)]() mutable { serve(std::move(fn)); });
}

void SingleInstance::serve(std::function<bool()> on_raise) {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    platform::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    if (!same_user(peer.get())) continue;
    if (read_line(peer.get(), 1000) != kRaise) continue;
    const bool raised = !refusing_.load() && on_raise && on_raise();
    const std::string_view answer = raised ? kRaised : kRefused;
    (void)!::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

SingleInstance::Answer SingleInstance::ask(std::chrono::milliseconds timeout) const {
  sockaddr_un addr;
  const socklen_t len = make_address(socket_name_, addr);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Answer::unreachable;
  // Anyone may bind a name in the abstract namespace: only an answer of this
  // user's own instance ends a start.
  if (!same_user(fd.get())) return Answer::unreachable;
  if (::send(fd.get(), kRaise, sizeof kRaise - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRaise - 1))
    return Answer::refused;
  const std::string answer = read_line(fd.get(), static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
  return answer == kRaised || answer == kRaisedBefore ? Answer::raised : Answer::refused;
}

bool SingleInstance::take_lock(std::chrono::steady_clock::time_point bind_until) {
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) return false;
  role_ = Role::primary;
  listener_ = bind_listener(socket_name_, bind_until);
  return true;
}

SingleInstance::Start SingleInstance::raise_or_take_over(std::chrono::milliseconds limit) {
  if (role_ != Role::secondary) return role_ == Role::primary ? Start::primary : Start::gave_up;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (take_lock(std::chrono::steady_clock::now() + kBindWait)) return Start::primary;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Start::gave_up;
    if (ask(std::min<std::chrono::milliseconds>(left, kAnswerWait)) == Answer::raised) return Start::raised;
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace tamrisk::shell
