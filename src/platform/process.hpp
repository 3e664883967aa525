// Child processes: started from an argument list (never through a shell), with
// standard input from the null device and the outputs on pipes. A Child that
// goes out of scope before it was collected is killed with SIGKILL and reaped,
// so an abandoned run never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"
#include "util/result.hpp"

namespace tamrisk::platform {

using Clock = std::chrono::steady_clock;

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  bool pipe_stdout = true;        // otherwise the null device
  bool pipe_stderr = true;        // otherwise the null device
  bool pipe_stdin = false;        // a pipe for standard input instead of the null device
  // When set, the child's standard streams are this descriptor (a terminal,
  // for instance) instead of the null device and pipes.
  int terminal_fd = -1;
  bool new_session = false;  // start the child in a session of its own
  // Start the child as the leader of a process group of its own. Whatever it
  // leaves behind in that group is killed when it is collected or killed, so
  // nothing of it outlives the run (a session of its own is such a group too).
  bool own_group = false;
  // When not zero, the child is asked to end with SIGTERM (it alone, not its
  // group) and given this long before the SIGKILL, wherever it is killed (its
  // kill, the way out of the process): a child that cleans up after itself
  // (ends what it started outside its group) gets the chance to.
  std::chrono::milliseconds term_grace{0};
  // When set, replaces the environment ("NAME=value" entries).
  std::optional<std::vector<std::string>> env;
};

// Exit status of a collected child.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  bool exited() const;
  int code() const;  // valid when exited()
  bool signaled() const;
  int signal() const;  // valid when signaled()
};

// Sends signals to one child from any thread, also while another thread waits
// for it. A child already collected is never signalled: its number may belong
// to another process by then.
class ChildSignal {
 public:
  ChildSignal() = default;
  // The error of sending; ESRCH once the child has ended.
  std::error_code send(int sig) const;
  bool valid() const { return pid_ > 0; }

 private:
  friend class Child;
  pid_t pid_ = -1;
  std::shared_ptr<UniqueFd> pidfd_;
};

class Child {
 public:
  static util::Result<Child, std::error_code> spawn(const SpawnSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }
  UniqueFd take_stdin() { return std::move(in_); }
  ChildSignal signaller() const;

  // Non-blocking check: the status once the child has exited (it is then collected).
  util::Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits until the child exits or `deadline` passes (nullopt then).
  util::Result<std::optional<ExitStatus>, std::error_code> wait_until(Clock::time_point deadline);
  util::Result<ExitStatus, std::error_code> wait();
  // SIGKILL unless already collected; does not collect. A child started with
  // a grace is asked with SIGTERM first and waited for up to that long.
  void kill();
  // kill() unless already collected, then collect.
  void kill_and_reap();
  bool collected() const { return collected_; }

 private:
  Child() = default;
  util::Result<std::optional<ExitStatus>, std::error_code> collect(int options);

  pid_t pid_ = -1;
  bool collected_ = true;
  bool group_ = false;  // leads a process group of its own
  std::chrono::milliseconds term_grace_{0};
  std::optional<ExitStatus> status_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd in_;
  std::shared_ptr<UniqueFd> pidfd_;
};

// Reading both output pipes of a child at the same time, each up to its cap
// plus one byte (so that an overflow shows), until both have ended or the
// deadline passes.
struct CaptureLimits {
  std::size_t stdout_cap = 0;
  std::size_t stderr_cap = 0;
};

struct Capture {
  std::string out;
  std::string err;
  bool out_failed = false;  // an input/output error while reading
  bool err_failed = false;
  bool timed_out = false;   // the deadline passed before both streams ended
  bool stopped = false;     // the stop flag was raised
  bool out_overflow(const CaptureLimits& l) const { return out.size() > l.stdout_cap; }
  bool err_overflow(const CaptureLimits& l) const { return err.size() > l.stderr_cap; }
};

Capture read_both(UniqueFd out, UniqueFd err, const CaptureLimits& limits, Clock::time_point deadline,
                  const std::atomic<bool>* stop = nullptr);

// Reads `fd` to its end (or a read error), handing each chunk to `take`.
// Gives up as soon as `cut` is raised (looked at every 50 ms), so a reader
// never waits on a pipe that something else still holds open.
void read_to_end(const UniqueFd& fd, const std::function<void(std::string_view)>& take,
                 const std::atomic<bool>* cut = nullptr);

// Path of the running executable, or nothing.
std::optional<std::filesystem::path> current_executable();

// The command line as the process received it (program path first), kept by
// the process entry for whoever reads it later.
void store_command_line(int argc, char** argv);
const std::vector<std::string>& command_line();

// The way out of the process: kills every child still running with SIGKILL
// (those started with a grace are asked with SIGTERM first and waited for up
// to the longest grace), reaps them (waiting at most `reap_wait` for one
// stuck in the kernel) and refuses every later start. Called right before
// `_Exit` or `exec`, which skip the destructors of the Child objects that
// threads still hold.
void end_children(std::chrono::milliseconds reap_wait = std::chrono::seconds(2));

// Ends the process at once with status 101 after `message` on standard error
// (its children ended first).
[[noreturn]] void panic_exit(const std::string& message);

}  // namespace tamrisk::platform
