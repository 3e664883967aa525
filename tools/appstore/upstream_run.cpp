#include "upstream_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/pty.hpp"
#include "util/text.hpp"

namespace tamrisk::appstore::upstream {
namespace {

using Clock = std::chrono::steady_clock;

// A broken pipe too: what reads this process's output is gone.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
volatile sig_atomic_t g_ending_signal = 0;

void note_ending_signal(int sig) { g_ending_signal = sig; }

pid_t g_starter = 0;          // the parent this process started with
bool g_on_terminal = false;   // its input was a terminal

// Whether what started this process is gone: it was given to another parent
// (its own died, or was killed), or the terminal it answers on hung up. No
// parent-death signal serves here: it follows the thread that started this
// process, and the application's threads come and go while a sign-in runs.
bool starter_gone() {
  if (g_starter > 1 && ::getppid() != g_starter) return true;
  if (!g_on_terminal) return false;
  pollfd input{0, 0, 0};
  return ::poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A starter gone is taken as a termination.
bool note_starter_gone() {
  if (g_ending_signal == 0 && starter_gone()) g_ending_signal = SIGTERM;
  return g_ending_signal != 0;
}

// While upstream runs, a hang-up (the application ends a sign-in so) or a
// termination only marks the run: the loop then ends upstream's whole group
// before this process goes the signal's way.
class EndingSignals {
 public:
  EndingSignals() {
    struct sigaction note {};
    note.sa_handler = note_ending_signal;
    ::sigemptyset(&note.sa_mask);
    note.sa_flags = 0;  // no restart: a blocking read of an answer returns at once
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &saved_[i]);
      // A signal this process was told to ignore stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &note, nullptr);
    }
  }
  ~EndingSignals() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  struct sigaction saved_[std::size(kEndingSignals)] {};
};

// The processes whose parent is this one: upstream, and, this process being
// their sub-reaper, whatever upstream started once its parent is gone.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, the last ")" ends it.
    const char* close = ::strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// A process stuck in the kernel dies only when that returns: it is not
// waited for longer than this.
constexpr auto kEndPatience = std::chrono::seconds(2);

// Ends everything this process started and still has: its children first;
// theirs come to this process as their parents die, and go the same way.
void end_descendants() {
  const auto give_up = Clock::now() + kEndPatience;
  for (;;) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    const auto children = own_children();
    if (children.empty() || Clock::now() >= give_up) return;
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    ::usleep(2000);
  }
}

// Ends upstream and collects its status; what it started goes after it.
void end_upstream(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end_descendants();
}

// Whether upstream has exited, without reaping it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

constexpr std::size_t kMaxObjects = 512;
constexpr std::size_t kKeptStderr = 2048;
// A line is read a little past its limit, so that a secret typed at a
// question and repeated across the limit is still whole when it is masked.
constexpr std::size_t kSecretSlack = 32768;
constexpr auto kTick = std::chrono::milliseconds(250);
// Once the client has exited, a process it left holding its outputs is not waited for long.
constexpr auto kAfterExit = std::chrono::seconds(2);

struct Stream {
  int fd = -1;
  bool error_stream = false;
  std::string partial;
  // How much of the unfinished line was answered already: a newer upstream
  // asks its next question on the same line when the answer had no echo.
  std::size_t answered = 0;
};

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

class Session {
 public:
  Session(const RunSpec& spec, RunOutcome& out, int terminal) : spec_(spec), out_(out), terminal_(terminal) {}

  void feed(Stream& s, const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        if (!s.partial.empty()) line(s, s.partial, s.answered > 0);
        s.partial.clear();
        s.answered = 0;
      } else if (s.partial.size() < kMaxLine + kSecretSlack) {
        s.partial.push_back(c);
      }
    }
    // A question is often left without a line end while its answer is awaited.
    if (s.partial.size() > s.answered) {
      if (const Prompt p = prompt_in(std::string_view(s.partial).substr(s.answered)); p != Prompt::none) {
        s.answered = s.partial.size();
        answer(p);
      }
    }
  }

  void finish(Stream& s) {
    if (!s.partial.empty()) line(s, s.partial, s.answered > 0);
    s.partial.clear();
  }

  bool gave_up() const { return out_.unanswered; }

  ~Session() {
    for (auto& t : typed_) ::explicit_bzero(t.data(), t.size());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  // The line with everything typed at a question masked.
  std::string masked(std::string_view text) const {
    return util::mask_typed(text, std::vector<std::string_view>(typed_.begin(), typed_.end()));
  }

  void line(const Stream& s, const std::string& text, bool prompted) {
    Line l = read_line(text);
    if (l.object && out_.objects.size() < kMaxObjects) out_.objects.push_back(std::move(*l.object));
    // What is kept to be passed on is masked whole, and only then cut.
    const std::string safe = l.error || s.error_stream ? masked(text) : std::string();
    if (l.error) {
      auto said = read_line(safe).error;
      out_.error = said ? std::move(*said) : masked(*l.error);
    }
    // Its questions (and the stars echoed after them) are no failure text.
    if (!l.object && s.error_stream && l.prompt == Prompt::none && !prompted) {
      out_.stderr_tail += safe.substr(0, kKeptStderr);
      out_.stderr_tail.push_back('\n');
      if (out_.stderr_tail.size() > kKeptStderr) out_.stderr_tail.erase(0, out_.stderr_tail.size() - kKeptStderr);
    }
    if (l.prompt != Prompt::none && !prompted) answer(l.prompt);
    if (spec_.on_line) spec_.on_line(text);
  }

  void answer(Prompt p) {
    std::optional<std::string> text = spec_.answer ? spec_.answer(p) : std::nullopt;
    if (!text) {
      out_.unanswered = true;
      return;
    }
    // The e-mail is no secret; upstream may well name it in a failure.
    if (p != Prompt::email && !text->empty() && typed_.size() < kMaxTyped) typed_.push_back(*text);
    text->push_back('\n');
    write_all(terminal_, *text);
    ::explicit_bzero(text->data(), text->size());
  }

  static constexpr std::size_t kMaxTyped = 16;

  const RunSpec& spec_;
  RunOutcome& out_;
  int terminal_;
  std::vector<std::string> typed_;
};

}  // namespace

void note_starter() {
  g_starter = ::getppid();
  g_on_terminal = ::isatty(0) == 1;
}

bool ending_signal_noted() { return note_starter_gone(); }

RunOutcome run_upstream(const RunSpec& spec) {
  RunOutcome out;
  if (note_starter_gone()) {
    // Nobody waits for this run: it is not started, and this process ends.
    ::signal(g_ending_signal, SIG_DFL);
    ::raise(g_ending_signal);
    return out;
  }
  const EndingSignals ending;
  auto pty = platform::open_pty(24, 120, false);
  if (!pty) return out;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return out;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return out;
  }

  // Everything the child needs is made before the fork: only exec follows it.
  std::vector<std::string> argv_store{spec.program.string()};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int slave = pty->slave.get();
  const pid_t parent = ::getpid();

  // What upstream leaves behind when it ends comes to this process, which
  // ends it too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The client must not outlive us, whatever ends us. It stays in our
    // process group: whoever gives up on us and kills the group ends it and
    // its own children too. Its terminal is its standard input, not its
    // controlling terminal: it reads its answers and sets no echo there all
    // the same.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(slave, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  pty->slave.reset();
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return out;
  }
  out.started = true;

  Stream streams[3];
  streams[0].fd = out_pipe[0];
  streams[1].fd = err_pipe[0];
  streams[1].error_stream = true;
  streams[2].fd = pty->master.get();  // what reaches its terminal (nothing is echoed)
  Session session(spec, out, pty->master.get());

  const auto start = Clock::now();
  const auto deadline = spec.limit.count() > 0 ? start + spec.limit : Clock::time_point::max();
  auto next_tick = start + kTick;
  bool exited = false;
  int status = 0;
  Clock::time_point exited_at{};
  char buf[8192];
  for (;;) {
    if (!exited && has_exited(pid)) {
      // What it left running goes now, so that nothing of it holds the
      // outputs open for long.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      end_descendants();
      exited = true;
      exited_at = Clock::now();
    }
    const auto now = Clock::now();
    const bool outputs_open = streams[0].fd >= 0 || streams[1].fd >= 0;
    if (exited && (!outputs_open || now - exited_at > kAfterExit)) break;
    if (note_starter_gone()) break;
    if (!exited && (now >= deadline || session.gave_up())) {
      out.timed_out = !session.gave_up();
      break;
    }
    pollfd p[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 3; ++i) {
      if (streams[i].fd < 0) continue;
      p[n] = {streams[i].fd, POLLIN, 0};
      which[n++] = i;
    }
    auto wait = std::min(next_tick, deadline) - now;
    if (exited) wait = std::min<Clock::duration>(wait, kTick);
    const int ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1, 1, 250));
    const int ready = n > 0 ? ::poll(p, n, ms) : (::usleep(static_cast<useconds_t>(ms) * 1000), 0);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n && g_ending_signal == 0; ++k) {
      if (p[k].revents == 0) continue;
      Stream& s = streams[which[k]];
      const ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {  // the end (a terminal whose other side closed answers EIO)
        session.finish(s);
        if (which[k] != 2) ::close(s.fd);
        s.fd = -1;
        continue;
      }
      session.feed(s, buf, static_cast<std::size_t>(got));
    }
    if (Clock::now() >= next_tick) {
      if (spec.on_tick) spec.on_tick();
      next_tick = Clock::now() + kTick;
    }
  }
  const bool ended_early = !exited;
  if (ended_early) end_upstream(pid, status);
  else end_descendants();
  for (int i = 0; i < 2; ++i) {
    if (streams[i].fd < 0) continue;
    session.finish(streams[i]);
    ::close(streams[i].fd);
  }
  if (WIFEXITED(status) && !ended_early && !out.unanswered) out.exit_code = WEXITSTATUS(status);
  if (const int sig = g_ending_signal; sig != 0) {
    // Upstream is gone: this process now ends as the signal asked.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return out;
}

}  // namespace tamrisk::appstore::upstream
