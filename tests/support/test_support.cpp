/*
 * Gives tests scratch folders, files, bundles and child processes, and undoes changes to the
 * environment and umask when the objects that made them go away. Running a program combines three
 * steps: the current environment is merged with the caller's entries, the child is started on
 * three pipes, and both outputs are collected until they close or time runs out. Processes that
 * outlive their starter are followed through /proc, where a pid together with its start time tells
 * one process from a later one given the same number. The environment, umask and SIGPIPE setting
 * belong to the whole test process, so changes to them reach all of its threads.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tamrisk::test {

// A relative or empty TMPDIR is ignored, so the folder's path does not depend on the current
// directory. mkdtemp replaces the six X characters inside tmpl itself, which is why the path is
// taken from it afterwards. It creates the folder with mode 0700, which is then widened to 0755.
TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = base && base[0] == '/' ? fs::path(base) : fs::temp_directory_path();
  std::string tmpl = (root / "tamrisk-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(tmpl);
  fs::permissions(path_, fs::perms(0755));
}

// The error code overload keeps a failed removal from throwing out of a destructor.
TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Without a value the variable is removed. The old value is copied before the change, because
// setenv may invalidate the pointer getenv returned. Overrides of one name must end in reverse
// order, or an outer value is restored too early.
EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// A variable that was set but empty comes back empty, while one that was absent is removed again.
EnvOverride::~EnvOverride() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

UmaskOverride::UmaskOverride(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
UmaskOverride::~UmaskOverride() { ::umask(static_cast<mode_t>(old_)); }

void write_file(const fs::path& path, const std::string& bytes, fs::perms perms) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Set explicitly, so the file's mode does not depend on the umask or on an earlier file at this
  // path.
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // An empty file sets the fail bit of ss here, yet str() still gives the empty string, so empty
  // is not an error.
  ss << f.rdbuf();
  return ss.str();
}

void write_script(const fs::path& path, const std::string& body) { write_file(path, body, fs::perms(0755)); }

Bundle make_bundle(const fs::path& root, const fs::path& program, const std::string& name) {
  Bundle b;
  b.app_dir = root / "X.app";
  fs::create_directories(b.tools_bin());
  fs::create_directories(b.tools_lib());
  b.executable = b.app_dir / name;
  fs::copy_file(program, b.executable, fs::copy_options::overwrite_existing);
  fs::permissions(b.executable, fs::perms(0755));
  return b;
}

void install_fake(const std::string& fake, const fs::path& dir, const std::string& as) {
  fs::create_directories(dir);
  const fs::path target = dir / (as.empty() ? fake : as);
  fs::copy_file(fs::path(TAMRISK_FAKES_DIR) / fake, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
}

PipedProgram spawn_piped(const fs::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 makes as 0, 1
  // and 2. Otherwise the child would hold the write end of its own input and never see it end.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into argv_s, which must not change or go away before the spawn; env_s and
  // envp work the same way.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are closed here too: a write end left open in this process would keep the
  // output pipes from ever reaching their end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program.string());
  }
  // The caller owns the three descriptors and must reap the pid.
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The name keeps its equals sign, so an extra "HOME=/x" drops "HOME=/root" but leaves
    // "HOMEPAGE=y" alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& x : extra_env)
      if (x.rfind(name, 0) == 0) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const std::string& input, int timeout_seconds) {
  RunResult result;
  PipedProgram p;
  try {
    p = spawn_piped(program, args, environment_with(extra_env));
  } catch (const std::runtime_error&) {
    // A program that cannot be started gives a result with nothing filled in, not an exception.
    return result;
  }
  const pid_t pid = p.pid;
  // Feed the input, then read both outputs until they close.
  // A program that ends before reading its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(p.in, input.data() + written, input.size() - written);
    // With SIGPIPE ignored, writing to a program that has closed its input fails here and the rest
    // is dropped.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(p.in);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int fds[2] = {p.out, p.err};
  std::string* bufs[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char chunk[65536];
  while (open[0] || open[1]) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Only open outputs are polled, and map leads from a poll slot back to its output: once out
    // has closed, slot 0 is err and map[0] is 1.
    pollfd p[2];
    int map[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    // The 200 ms wait brings the loop back to the deadline check even when the program stays
    // silent.
    if (::poll(p, n, 200) <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      // A hang-up also sets revents, so data left in the pipe is still read before a result of 0
      // marks the output as closed.
      const ssize_t got = ::read(fds[map[k]], chunk, sizeof chunk);
      if (got > 0)
        bufs[map[k]]->append(chunk, static_cast<std::size_t>(got));
      else
        open[map[k]] = false;
    }
  }
  ::close(p.out);
  ::close(p.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal, including the kill at the deadline, gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A final line feed adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

bool process_exists(int pid) {
  // kill treats 0 and negative numbers as process groups, so such a number would not ask about one
  // process.
  if (pid <= 0) throw std::invalid_argument("process_exists: no process id (" + std::to_string(pid) + ")");
  if (::kill(pid, 0) != 0) return false;
  // A killed orphan stays a zombie until whoever adopted it reaps it: it no
  // longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name stands in parentheses and may itself contain some, so the last one is sought. In "12
  // (a) b) Z 1" the state is two characters after it.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

namespace {

// The fields of /proc/<pid>/stat after the name, from the state on; none
// when the process is gone.
std::optional<std::vector<std::string>> stat_fields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Index 0 is field 3 of the file, so the start time, field 22, is index 19 and needs at least 20
  // fields.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

}  // namespace

SeenProcess SeenProcess::of(int pid) {
  if (!process_exists(pid)) throw std::runtime_error("no process " + std::to_string(pid) + " runs");
  const auto fields = stat_fields(pid);
  if (!fields) throw std::runtime_error("process " + std::to_string(pid) + " ended while it was looked at");
  // State, parent (field 4), ..., start time (field 22).
  return SeenProcess{pid, std::stoi((*fields)[1]), std::stoull((*fields)[19])};
}

// The start time must match as well, so a new process that was given the same number counts as not
// running.
bool SeenProcess::running() const {
  if (!process_exists(pid)) return false;
  const auto fields = stat_fields(pid);
  return fields && (*fields)[0] != "Z" && std::stoull((*fields)[19]) == start;
}

int read_pid(const fs::path& file, std::chrono::milliseconds limit) {
  int pid = 0;
  const auto whole = [&] {
    std::ifstream f(file);
    std::string line;
    // A line without its end may still be being written.
    if (!f || !std::getline(f, line) || f.eof() || line.empty() || line.size() > 9) return false;
    if (line.find_first_not_of("0123456789") != std::string::npos) return false;
    // At most nine digits get this far, and 999999999 fits an int, so stoi cannot overflow.
    pid = std::stoi(line);
    return pid > 0;
  };
  if (!eventually(whole, limit)) throw std::runtime_error("no process id in " + file.string());
  return pid;
}

// Two digits make one byte, so "4a6f" gives "Jo"; a last digit without a partner is left out.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace tamrisk::test
