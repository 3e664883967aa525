#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace tamrisk::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

int poll_timeout_ms(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Every child not yet collected, so that each way out of the process can end
// them: `_Exit` and `exec` skip the destructors of the Child objects that
// threads still hold. Once the process is on its way out, nothing new starts.
struct Children {
  std::mutex mu;
  std::map<pid_t, std::chrono::milliseconds> running;  // each with its grace
  bool closed = false;
};

Children& children() {
  static auto* c = new Children;  // never destroyed: used until the very end
  return *c;
}

void forget_child(pid_t pid) {
  std::lock_guard lock(children().mu);
  children().running.erase(pid);
}

struct FileActions {
  posix_spawn_file_actions_t fa{};
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

util::Result<Child, std::error_code> Child::spawn(const SpawnSpec& spec) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  if (spec.terminal_fd < 0 && spec.pipe_stdin) {
    int in_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return util::Err{errno_code(errno)};
    in_r.reset(in_pipe[0]);
    in_w.reset(in_pipe[1]);
  }
  if (spec.terminal_fd < 0 && spec.pipe_stdout) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::Err{errno_code(errno)};
    out_r.reset(out_pipe[0]);
    out_w.reset(out_pipe[1]);
  }
  if (spec.terminal_fd < 0 && spec.pipe_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::Err{errno_code(errno)};
    err_r.reset(err_pipe[0]);
    err_w.reset(err_pipe[1]);
  }

  FileActions actions;
  auto* fa = &actions.fa;
  if (spec.terminal_fd >= 0) {
    posix_spawn_file_actions_adddup2(fa, spec.terminal_fd, 0);
    posix_spawn_file_actions_adddup2(fa, spec.terminal_fd, 1);
    posix_spawn_file_actions_adddup2(fa, spec.terminal_fd, 2);
  } else {
    if (in_r) {
      posix_spawn_file_actions_adddup2(fa, in_r.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out_w) {
      posix_spawn_file_actions_adddup2(fa, out_w.get(), 1);
    } else {
      posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_w) {
      posix_spawn_file_actions_adddup2(fa, err_w.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  // Nothing of ours but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  // Ignored signals survive exec: ours (SIGPIPE) and whatever we were started
  // with (`nohup tamrisk` ignores SIGHUP) would keep a child from being hung
  // up or stopped. Every signal starts from its default.
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_store = *spec.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  {
    std::lock_guard lock(children().mu);
    if (children().closed) return util::Err{errno_code(ECANCELED)};
    const int rc = ::posix_spawn(&pid, spec.program.c_str(), fa, &attr.attr, argv.data(), env);
    if (rc != 0) return util::Err{errno_code(rc)};
    children().running.emplace(pid, spec.term_grace);
  }

  Child child;
  child.pid_ = pid;
  child.collected_ = false;
  child.group_ = spec.new_session || spec.own_group;
  child.term_grace_ = spec.term_grace;
  child.out_ = std::move(out_r);
  child.err_ = std::move(err_r);
  child.in_ = std::move(in_w);
  child.pidfd_ = std::make_shared<UniqueFd>(pidfd_open_compat(pid));
  return child;
}

ChildSignal Child::signaller() const {
  ChildSignal s;
  if (collected_) return s;
  s.pid_ = pid_;
  s.pidfd_ = pidfd_;
  return s;
}

std::error_code ChildSignal::send(int sig) const {
  if (pid_ <= 0) return errno_code(ESRCH);
#ifdef SYS_pidfd_send_signal
  if (pidfd_ && pidfd_->valid()) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_->get(), sig, nullptr, 0) == 0) return {};
    return errno_code(errno);
  }
#endif
  std::lock_guard lock(children().mu);
  if (children().running.count(pid_) == 0) return errno_code(ESRCH);
  if (::kill(pid_, sig) == 0) return {};
  return errno_code(errno);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    collected_ = std::exchange(other.collected_, true);
    group_ = other.group_;
    term_grace_ = other.term_grace_;
    status_ = other.status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    in_ = std::move(other.in_);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

namespace {
// Whether the child has exited (it stays uncollected), or was collected
// already by whoever waits for it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}
}  // namespace

void Child::kill() {
  if (collected_ || pid_ <= 0) return;
  if (term_grace_.count() > 0) {
    {
      std::lock_guard lock(children().mu);
      if (children().running.count(pid_) == 0) return;
      ::kill(pid_, SIGTERM);
    }
    const auto give_up = Clock::now() + term_grace_;
    while (!has_exited(pid_) && Clock::now() < give_up) {
      if (pidfd_ && pidfd_->valid()) {
        pollfd p{pidfd_->get(), POLLIN, 0};
        (void)::poll(&p, 1, poll_timeout_ms(give_up));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Only while it is still ours: a child ended on the way out may already be
  // reaped, and its number given to another process.
  std::lock_guard lock(children().mu);
  if (children().running.count(pid_) == 0) return;
  // The group's number stays ours while its leader is not collected.
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void Child::kill_and_reap() {
  if (collected_ || pid_ <= 0) return;
  kill();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid_);
  collected_ = true;
  status_ = ExitStatus{status};
}

util::Result<std::optional<ExitStatus>, std::error_code> Child::collect(int options) {
  if (collected_) return status_;
  if (group_) {
    // The leader has ended: the rest of its group goes before the leader is
    // collected, while the group's number cannot yet belong to anyone else.
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (options & WNOHANG))) < 0 &&
           errno == EINTR) {
    }
    if (r == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, options);
    if (r == pid_) {
      forget_child(pid_);
      collected_ = true;
      status_ = ExitStatus{status};
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    const int e = errno;
    if (e == ECHILD) {
      // Someone else reaped it (the way out); nothing left to kill.
      forget_child(pid_);
      collected_ = true;
    }
    return util::Err{errno_code(e)};
  }
}

util::Result<std::optional<ExitStatus>, std::error_code> Child::try_wait() { return collect(WNOHANG); }

util::Result<ExitStatus, std::error_code> Child::wait() {
  auto r = collect(0);
  if (!r) return util::Err{r.error()};
  return **r;
}

util::Result<std::optional<ExitStatus>, std::error_code> Child::wait_until(Clock::time_point deadline) {
  auto backoff = std::chrono::microseconds(200);
  for (;;) {
    auto r = try_wait();
    if (!r || r->has_value()) return r;
    if (Clock::now() >= deadline) return std::optional<ExitStatus>{};
    if (pidfd_ && pidfd_->valid()) {
      pollfd p{pidfd_->get(), POLLIN, 0};
      const int n = ::poll(&p, 1, poll_timeout_ms(deadline));
      if (n < 0 && errno != EINTR) return util::Err{errno_code(errno)};
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - Clock::now()));
      backoff = std::min(backoff * 2, std::chrono::microseconds(20'000));
    }
  }
}

Capture read_both(UniqueFd out, UniqueFd err, const CaptureLimits& limits, Clock::time_point deadline,
                  const std::atomic<bool>* stop) {
  Capture cap;
  struct Stream {
    UniqueFd fd;
    std::string* buf;
    std::size_t limit;  // cap + 1
    bool* failed;
    bool open;
  };
  Stream streams[2] = {
      {std::move(out), &cap.out, limits.stdout_cap + 1, &cap.out_failed, false},
      {std::move(err), &cap.err, limits.stderr_cap + 1, &cap.err_failed, false},
  };
  for (auto& s : streams) {
    s.open = s.fd.valid();
    if (s.open) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  char chunk[65536];
  while (streams[0].open || streams[1].open) {
    if (stop && stop->load()) {
      cap.stopped = true;
      return cap;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      cap.timed_out = true;
      return cap;
    }
    pollfd fds[2];
    int map[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open) continue;
      fds[n] = {streams[i].fd.get(), POLLIN, 0};
      map[n++] = i;
    }
    int timeout = poll_timeout_ms(deadline);
    if (stop) timeout = std::min(timeout, 50);
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      for (nfds_t k = 0; k < n; ++k) *streams[map[k]].failed = true;
      return cap;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Stream& s = streams[map[k]];
      for (;;) {
        const std::size_t want = std::min(sizeof chunk, s.limit - s.buf->size());
        const ssize_t got = ::read(s.fd.get(), chunk, want);
        if (got > 0) {
          s.buf->append(chunk, static_cast<std::size_t>(got));
          if (s.buf->size() >= s.limit) {
            s.open = false;  // cap + 1 reached: the overflow is visible, stop reading
            break;
          }
          continue;
        }
        if (got == 0) {
          s.open = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // drained for now
        } else if (errno != EINTR) {
          *s.failed = true;
          s.open = false;
        }
        break;
      }
    }
  }
  return cap;
}

namespace {
std::vector<std::string>& stored_command_line() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void store_command_line(int argc, char** argv) { stored_command_line().assign(argv, argv + argc); }

const std::vector<std::string>& command_line() { return stored_command_line(); }

void read_to_end(const UniqueFd& fd, const std::function<void(std::string_view)>& take, const std::atomic<bool>* cut) {
  if (!fd) return;
  char buf[8192];
  for (;;) {
    if (cut != nullptr && cut->load()) return;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, cut != nullptr ? 50 : -1);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void end_children(std::chrono::milliseconds reap_wait) {
  std::lock_guard lock(children().mu);
  children().closed = true;
  auto& running = children().running;
  // Those that clean up after themselves are asked first, all at once.
  std::chrono::milliseconds grace{0};
  for (const auto& [pid, own] : running) {
    if (own.count() <= 0) continue;
    ::kill(pid, SIGTERM);
    grace = std::max(grace, own);
  }
  const auto asked_until = Clock::now() + grace;
  const auto all_asked_ended = [&] {
    return std::all_of(running.begin(), running.end(),
                       [](const auto& c) { return c.second.count() <= 0 || has_exited(c.first); });
  };
  while (grace.count() > 0 && !all_asked_ended() && Clock::now() < asked_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto& [pid, own] : running) {
    ::kill(-pid, SIGKILL);  // the group it leads, if any: no other can bear its number
    ::kill(pid, SIGKILL);
  }
  // A child stuck in the kernel (a USB transfer) dies only when that returns:
  // wait a bounded while, then leave the rest to whoever inherits them.
  const auto end = Clock::now() + reap_wait;
  auto backoff = std::chrono::microseconds(200);
  while (!running.empty()) {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      const pid_t r = ::waitpid(it->first, &status, WNOHANG);
      if (r == it->first || (r < 0 && errno == ECHILD))
        it = running.erase(it);
      else
        ++it;
    }
    if (running.empty() || Clock::now() >= end) break;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, std::chrono::microseconds(20'000));
  }
}

void panic_exit(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  end_children();
  std::_Exit(101);
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace tamrisk::platform
