#include "support/appstore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "package.hpp"

namespace tamrisk::test {

fs::path ipatool_path() { return TAMRISK_IPATOOL_PATH; }

RunResult client(std::vector<std::string> args, bool short_run) {
  if (short_run) args.insert(args.begin(), {"--format", "json", "--non-interactive"});
  return run_program(ipatool_path(), args);
}

Json last_json_line(const std::string& text) {
  Json last;
  for (const auto& l : lines(text)) {
    auto v = Json::parse(l, nullptr, false);
    if (!v.is_discarded()) last = v;
  }
  return last;
}

namespace {
// Puts the bundled client into the bundle's tools folder, with the folders
// along its path closed to others as the tool lookup wants them.
Bundle with_client(Bundle b) {
  const auto client = b.tools_bin() / "ipatool";
  fs::copy_file(ipatool_path(), client, fs::copy_options::overwrite_existing);
  fs::permissions(client, fs::perms(0755));
  for (const auto& dir : {b.tools_bin(), b.tools_bin().parent_path(), b.tools_bin().parent_path().parent_path(), b.app_dir})
    fs::permissions(dir, fs::perms(0755));
  return b;
}
}  // namespace

SignInRun run_sign_in(const std::string& email, const std::string& password, const std::optional<std::string>& code) {
  PtySession s(ipatool_path(), {"auth", "login"});
  if (!s.wait_for("Enter Apple ID:")) throw std::runtime_error("no e-mail prompt: " + s.output());
  s.send(email);
  if (!s.wait_for("Enter password:")) throw std::runtime_error("no password prompt: " + s.output());
  s.send(password);
  if (code) {
    if (!s.wait_for("Enter 2FA code:")) throw std::runtime_error("no code prompt: " + s.output());
    s.send(*code);
  }
  const int exit_code = s.finish();
  return {exit_code, s.output()};
}

void sign_in_through_client(const std::string& email, const std::string& password,
                            const std::optional<std::string>& code) {
  const SignInRun r = run_sign_in(email, password, code);
  if (r.exit_code != 0) throw std::runtime_error("sign-in failed: " + r.output);
}

const std::vector<SignInRefusal>& sign_in_refusals() {
  static const std::vector<SignInRefusal> cases = {
      {"anna@example.com", "wrong", std::nullopt, "apple failure -5000"},
      {"nobody@example.com", "secret", std::nullopt, "apple failure -5000"},
      {"anna@example.com", "secret", "654321", "verification code"},
      {"locked@example.com", "secret", std::nullopt, "been locked"},
      {"limited@example.com", "secret", std::nullopt, "429"},
  };
  return cases;
}

std::string failure_reason(const std::string& output) {
  std::string out = output;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = out.rfind("error=");
  return at == std::string::npos ? std::string() : out.substr(at);
}

Bundle invoke_bundle_with_client(const fs::path& root) {
  return with_client(make_bundle(root, TAMRISK_INVOKE_PATH, "tamrisk-invoke"));
}

Bundle app_bundle_with_client(const fs::path& root) { return with_client(make_bundle(root, TAMRISK_APP_PATH)); }

AppStoreFolder::AppStoreFolder()
    : store_env_("ZEMBRA_IPATOOL_STORE", (root_.path() / "store").string()),
      cache_env_("XDG_CACHE_HOME", (root_.path() / "cache").string()) {
  fs::create_directories(store());
}

void AppStoreFolder::write(const Json& store_json) const { write_file(store() / "store.json", store_json.dump(2)); }

std::vector<std::string> AppStoreFolder::env() const {
  return {"ZEMBRA_IPATOOL_STORE=" + store().string(), "XDG_CACHE_HOME=" + cache().string()};
}

void AppStoreFolder::hold_downloads(bool held) const {
  std::error_code ec;
  if (held)
    write_file(store() / "hold", "");
  else
    fs::remove(store() / "hold", ec);
}

void AppStoreFolder::sign_in(const std::string& email, const std::string& password,
                             const std::optional<std::string>& code) const {
  sign_in_through_client(email, password, code);
}

FakeUpstream::FakeUpstream()
    : upstream_env_("ZEMBRA_IPATOOL_UPSTREAM", (root_.path() / "bin" / "ipatool").string()),
      apple_env_("FAKE_IPATOOL_APPLE", (root_.path() / "apple").string()),
      cache_env_("XDG_CACHE_HOME", (root_.path() / "cache").string()),
      store_env_("ZEMBRA_IPATOOL_STORE", (root_.path() / "no-store").string()) {
  install_fake("upstream/ipatool", root_ / "bin", "ipatool");
  // The bundled client uses no program that others could change.
  fs::permissions(root_ / "bin", fs::perms(0755));
  fs::permissions(root_.path(), fs::perms(0755));
  fs::create_directories(apple());
}

void FakeUpstream::set(const fs::path& file, const std::string& text) const { write_file(apple() / file, text); }

void FakeUpstream::account(const std::string& email, const std::string& password,
                           const std::optional<std::string>& code, const std::string& failure) const {
  const fs::path a = fs::path("accounts") / email;
  set(a / "password", password);
  set(a / "name", "Anna");
  if (code) set(a / "code", *code);
  if (!failure.empty()) set(a / "failure", failure);
}

void FakeUpstream::app(const std::string& id, const std::string& bundle_id,
                       const std::vector<std::pair<std::string, std::string>>& versions, std::uint64_t fill_bytes) const {
  appstore::App record;
  record.id = id;
  record.bundle_id = bundle_id;
  record.name = "Example";
  record.fill_bytes = fill_bytes;
  std::string lines;
  for (const auto& [ext, display] : versions) {
    record.versions.push_back({ext, display});
    lines += ext + " " + display + "\n";
  }
  const fs::path dir = apple() / "apps" / id;
  set(dir / "versions", lines);
  set(dir / "bundle", bundle_id);
  appstore::Account buyer;
  buyer.email = "anna@example.com";
  const auto error = appstore::write_package(dir / "package.ipa", record, record.versions.back(), buyer);
  if (!error.empty()) throw std::runtime_error("no package: " + error);
}

std::string FakeUpstream::calls() const {
  std::error_code ec;
  return fs::exists(apple() / "calls", ec) ? read_file(apple() / "calls") : std::string();
}

std::vector<int> FakeUpstream::pids(const std::string& list) const {
  std::vector<int> out;
  std::error_code ec;
  if (!fs::exists(apple() / list, ec)) return out;
  for (const auto& l : lines(read_file(apple() / list)))
    if (!l.empty()) out.push_back(std::stoi(l));
  return out;
}

bool FakeUpstream::left_running(int pid) {
  if (!process_exists(pid)) return false;
  std::error_code ec;
  const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  return fs::exists(cmdline, ec) && read_file(cmdline) == std::string("sleep\0" "300\0", 10);
}

std::vector<std::string> FakeUpstream::env() const {
  return {"ZEMBRA_IPATOOL_UPSTREAM=" + program().string(), "FAKE_IPATOOL_APPLE=" + apple().string(),
          "XDG_CACHE_HOME=" + cache().string(), "ZEMBRA_IPATOOL_STORE=" + (root_.path() / "no-store").string()};
}

void FakeUpstream::sign_in(const std::string& email, const std::string& password,
                           const std::optional<std::string>& code) const {
  sign_in_through_client(email, password, code);
}

Json AppStoreFolder::account(const std::string& email) {
  return Json{{"email", email},       {"password", "secret"},          {"code", "123456"},
              {"dsid", "0001234567"}, {"storefront", "143469-16,32"}, {"name", "Anna"}};
}

Json AppStoreFolder::app(const std::string& id, const std::string& bundle_id) {
  return Json{{"id", id},
              {"bundleId", bundle_id},
              {"name", "Example"},
              {"versions", Json::array({Json{{"externalId", "845"}, {"version", "1.0"}},
                                        Json{{"externalId", "846"}, {"version", "1.1"}}})},
              {"fillBytes", 200000}};
}

PtySession::PtySession(const fs::path& program, const std::vector<std::string>& args) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Everything the child needs is made before the fork: only exec follows it.
  std::vector<std::string> env_storage = environment_with({"TERM=dumb", "NO_COLOR=1"});
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::read_some(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;  // nothing yet
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // the slave side closed: the program ended
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtySession::wait_for(const std::string& needle, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (output_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || !read_some(100)) return output_.find(needle) != std::string::npos;
  }
  return true;
}

void PtySession::send(const std::string& line) {
  const std::string bytes = line + "\n";
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write to the terminal");
}

void PtySession::hang_up() {
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

int PtySession::finish(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && read_some(100)) {
  }
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(20000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tamrisk::test
