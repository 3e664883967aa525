// The bundled App Store client in front of an installed upstream client (the
// stand-in of tests/fakes/upstream, speaking as today's upstream 2.4+), run as
// the application runs it: the preparation that checks upstream, the sign-in
// under a terminal with and without a code, the account, sign-out, version
// questions and downloads, what the answers say when upstream is missing, too
// old or unsafe, and what stays of upstream after it: no process, no bus
// daemon, no secret in what is passed on, one keyring passphrase.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "account/auth_failure.hpp"
#include "cli.hpp"
#include "downloads/errors.hpp"
#include "downloads/verify.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/appstore.hpp"
#include "upstream_text.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const char* kNotSetUp = "Связь с App Store не настроена.";

// A process that still runs (a zombie has ended).
bool running(int pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  if (!fs::exists(stat, ec)) return false;
  const std::string text = read_file(stat);
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A fresh file in the program's place, so that its version is read anew.
void replace_program(const FakeUpstream& fake, const fs::path& with) {
  fs::copy_file(with, fake.root() / "bin" / "ipatool.new");
  fs::permissions(fake.root() / "bin" / "ipatool.new", fs::perms(0755));
  fs::rename(fake.root() / "bin" / "ipatool.new", fake.program());
}

// Sets or clears the file's immutable flag (nobody, root included, may then
// remove it); false where the file system or this process cannot.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The client's download into `out`, started as the application starts it: a
// process group of its own, every signal at its default.
platform::SpawnSpec download_into(const fs::path& out, bool pipe_stdout) {
  platform::SpawnSpec spec;
  spec.program = ipatool_path();
  spec.args = {"--format", "json", "download", "--app-id", "123", "--output", out.string()};
  spec.pipe_stdout = pipe_stdout;
  spec.pipe_stderr = false;
  spec.own_group = true;
  return spec;
}

class UpstreamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.account("anna@example.com", "secret", "123456");
    fake.account("bob@example.com", "hunter2");
    fake.app("123", "com.example.app");
  }
  void TearDown() override {
    // Whatever a failing test left running goes with it.
    for (const auto* name : {"children.pids", "dbus-daemons"})
      for (int pid : fake.pids(name))
        if (FakeUpstream::left_running(pid)) ::kill(pid, SIGKILL);
  }
  // The answers of one command-line tool process that plays the window (the
  // personal mode lives in its memory), in the order of the script's lines.
  std::vector<Json> invoke(const std::string& script) {
    if (!bundle) bundle = invoke_bundle_with_client(fake.root() / "bundle");
    const auto r = run_program(bundle->executable, {"-"}, {"XDG_DATA_HOME=" + data().string()}, script);
    std::vector<Json> values;
    for (const auto& l : lines(r.out)) values.push_back(Json::parse(l)["value"]);
    return values;
  }
  fs::path data() const { return fake.root() / "data"; }
  FakeUpstream fake;
  std::optional<Bundle> bundle;
};

TEST_F(UpstreamClient, SignsInWithAndWithoutACodeAnswersTheAccountAndSignsOut) {
  const auto ready = client({"prepare"}, false);
  ASSERT_EQ(ready.exit_code, 0) << ready.out << ready.err;
  EXPECT_EQ(last_json_line(ready.out), Json({{"ready", true}}));
  EXPECT_EQ(client({"auth", "info"}).err.find(R"("error":"failed to get account: failed to get item: The specified item could not be found in the keyring")") != std::string::npos,
            true);

  // An upstream that asks in log lines and insists on "--email" (as 2.3 and
  // older did), then today's, which asks on standard error, for the keyring's
  // passphrase after the code (2.4.0) or before it (newer).
  for (const std::string style : {"log", "late", "stderr"}) {
    SCOPED_TRACE(style);
    fake.set("prompts", style == "log" ? "log" : "stderr");
    fake.set("passphrase_order", style);
    fake.set("calls", "");
    fake.sign_in("anna@example.com", "secret", "123456");
    auto info = client({"auth", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // Upstream names no DSID and no storefront: the answer leaves them out.
    EXPECT_EQ(last_json_line(info.out), Json({{"email", "anna@example.com"}, {"name", "Anna"}, {"success", true}}));
    // Where upstream asks for it, the e-mail is typed, never on a command line.
    EXPECT_EQ(fake.calls().find("anna@example.com") == std::string::npos, style != "log") << fake.calls();
    ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
    EXPECT_NE(client({"auth", "info"}).exit_code, 0);
  }
  fake.sign_in("bob@example.com", "hunter2");
  EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "bob@example.com");

  // The keychain passphrase is made once, kept private and typed, never put on a command line.
  struct stat st {};
  ASSERT_EQ(::stat((fake.sap() / "upstream-passphrase").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string passphrase = read_file(fake.sap() / "upstream-passphrase");
  passphrase.pop_back();
  EXPECT_EQ(passphrase.size(), 64u);
  const std::string calls = fake.calls();
  EXPECT_EQ(calls.find(passphrase), std::string::npos) << calls;
  EXPECT_EQ(calls.find("secret"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("hunter2"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("--non-interactive"), std::string::npos) << "it could not be asked for the passphrase";
  // Upstream keeps its sign-in in its file keyring in the client's private folder.
  EXPECT_TRUE(fs::exists(fake.keyring()));
}

TEST_F(UpstreamClient, SignOutWithNothingStoredIsSignedOut) {
  // Upstream's file keyring cannot remove what it never stored and says so.
  const auto revoke = client({"auth", "revoke"});
  EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(last_json_line(revoke.out), Json({{"success", true}}));
  fake.sign_in("bob@example.com", "hunter2");
  ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
  EXPECT_EQ(client({"auth", "revoke"}).exit_code, 0) << "twice is still signed out";
}

TEST_F(UpstreamClient, ASignOutLeavesNoSessionOfAppleAndNoPassphrase) {
  // Upstream's own sign-out removes the account from its keyring but keeps its
  // cookie jar, Apple's session for 30 days among it: today's in its state
  // folder, 2.3's in ~/.ipatool.
  const auto holding = [&](const std::string& needle) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(fake.sap()); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink() && it->file_size() < 1'000'000 &&
          read_file(it->path()).find(needle) != std::string::npos)
        found.push_back(it->path());
    return found;
  };
  for (const std::string style : {"stderr", "log"}) {
    SCOPED_TRACE(style);
    fake.set("prompts", style);
    fake.sign_in("anna@example.com", "secret", "123456");
    ASSERT_FALSE(holding("\"mz_at0-").empty()) << "the stand-in keeps no session";
    const auto revoke = client({"auth", "revoke"});
    EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
    EXPECT_EQ(holding("\"mz_at0-"), std::vector<fs::path>()) << "Apple's session stayed";
    EXPECT_FALSE(fs::exists(fake.sap() / "upstream-passphrase")) << "the passphrase of the removed sign-in stayed";
    EXPECT_TRUE(fs::exists(fake.runtime_library())) << "the signing runtime is kept";
    // The next sign-in makes a passphrase of its own.
    fake.sign_in("bob@example.com", "hunter2");
    EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "bob@example.com");
    ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
  }
}

TEST_F(UpstreamClient, APasswordIsTypedAsItWasGiven) {
  fake.account("spaces@example.com", " pass word ");
  const SignInRun s = run_sign_in("spaces@example.com", " pass word ");
  EXPECT_EQ(s.exit_code, 0) << s.output;
  EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "spaces@example.com");
  // The e-mail may come with spaces around it.
  fake.sign_in("  bob@example.com ", "hunter2");
  EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "bob@example.com");
}

TEST_F(UpstreamClient, SignInRefusalsEndWithTheReasonTheApplicationReads) {
  fake.account("locked@example.com", "secret", std::nullopt, "locked");
  fake.account("limited@example.com", "secret", std::nullopt, "rate_limit");
  for (const auto& c : sign_in_refusals()) {
    SCOPED_TRACE(c.email + " " + c.phrase);
    const SignInRun s = run_sign_in(c.email, c.password, c.code);
    EXPECT_NE(s.exit_code, 0);
    EXPECT_NE(failure_reason(s.output).find(c.phrase), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("secret"), std::string::npos) << "the password shows nowhere";
    EXPECT_NE(client({"auth", "info"}).exit_code, 0) << "signed in after a refusal";
  }
}

TEST_F(UpstreamClient, TodaysRefusalsOfThePasswordAreAWrongPasswordAndSilenceIsNoAnswer) {
  fake.account("far@example.com", "secret", std::nullopt, "no_answer");
  // However Apple words a wrong password today, it is a wrong password.
  for (const std::string refusal : {"http200", "check", "forgot"}) {
    SCOPED_TRACE(refusal);
    fake.set("refusal", refusal);
    const SignInRun s = run_sign_in("anna@example.com", "wrong");
    EXPECT_NE(s.exit_code, 0);
    EXPECT_NE(failure_reason(s.output).find("apple failure -5000"), std::string::npos) << s.output;
  }
  const SignInRun silent = run_sign_in("far@example.com", "secret");
  EXPECT_NE(failure_reason(silent.output).find("unexpected response from apple"), std::string::npos) << silent.output;
}

TEST_F(UpstreamClient, OnlyTheFirstSignInSaysThatUpstreamPrepares) {
  fake.set("prepare_seconds", "1");
  const SignInRun first = run_sign_in("anna@example.com", "secret", "123456");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const auto told = first.output.find(appstore::upstream::kPreparingLine);
  ASSERT_NE(told, std::string::npos) << first.output;
  EXPECT_LT(told, first.output.find("Enter 2FA code:")) << "said while it prepares, before the code";
  // The runtime is kept in the client's private folder.
  const fs::path runtime = fake.upstream_cache();
  EXPECT_TRUE(fs::exists(fake.runtime_library()));
  // Upstream says that it prepares at every sign-in; the next ones fetch
  // nothing, and are not shown as the one-time first.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
    const SignInRun later = run_sign_in("anna@example.com", "secret", "123456");
    ASSERT_EQ(later.exit_code, 0) << later.output;
    EXPECT_EQ(later.output.find(appstore::upstream::kPreparingLine), std::string::npos) << later.output;
  }
  // A runtime gone is fetched again, and that sign-in says so again.
  fs::remove_all(runtime);
  const SignInRun again = run_sign_in("anna@example.com", "secret", "123456");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find(appstore::upstream::kPreparingLine), std::string::npos) << again.output;
}

TEST_F(UpstreamClient, ASignInWhoseFilesCannotBeDownloadedSaysSo) {
  // Upstream fetches Apple's files and its signing runtime at the first
  // sign-in; a fetch that fails (its address unknown, a damaged archive, the
  // server's refusal of a range) is neither Apple's silence, nor a broken
  // installation, nor a refused password; the server limiting those
  // downloads says so.
  const struct {
    const char* file;
    const char* failure;
    const char* message;
  } cases[] = {
      // Apple's files come first, then the runtime.
      {"assets_failure", "open 503 Service Unavailable", "Не удалось скачать файлы для входа."},
      {"assets_failure", "range 500 Internal Server Error", "Не удалось скачать файлы для входа."},
      {"assets_failure", "range 429 Too Many Requests",
       "Не удалось скачать файлы для входа: Apple временно ограничила скачивание."},
      {"runtime_failure", "dns", "Не удалось скачать файлы для входа."},
      {"runtime_failure", "checksum", "Не удалось скачать файлы для входа."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    fake.set(c.file, c.failure);
    const SignInRun s = run_sign_in("anna@example.com", "secret");
    EXPECT_NE(s.exit_code, 0);
    EXPECT_NE(failure_reason(s.output).find("the sign-in files could not be downloaded"), std::string::npos)
        << s.output;
    const std::string message = auth::classify_failure(s.output);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(auth::reason_for_message(message), "prepare_failed");
    // Upstream made its cache folders before each fetch; that is no
    // preparation done.
    EXPECT_FALSE(fs::exists(fake.sap() / "upstream-prepared"));
    fs::remove(fake.apple() / c.file);
  }
  ASSERT_TRUE(fs::exists(fake.upstream_cache() / "unicorn"));
  ASSERT_TRUE(fs::exists(fake.upstream_cache() / "sap" / "remote-ranges"));
  // The next sign-in is still the first, and says so.
  const SignInRun next = run_sign_in("anna@example.com", "secret", "123456");
  ASSERT_EQ(next.exit_code, 0) << next.output;
  EXPECT_NE(next.output.find(appstore::upstream::kPreparingLine), std::string::npos) << next.output;
}

TEST_F(UpstreamClient, WhatWasTypedIsMaskedInWhateverUpstreamRepeats) {
  fake.account("echo@example.com", "Pa55word!", "123456", "echo");
  const SignInRun s = run_sign_in("echo@example.com", "Pa55word!", "123456");
  EXPECT_NE(s.exit_code, 0);
  // What the client passes on of upstream's failure holds nothing of what was typed.
  const auto at = s.output.find("ipatool: ");
  ASSERT_NE(at, std::string::npos) << s.output;
  const std::string after = s.output.substr(at);
  EXPECT_EQ(after.find("Pa55word!"), std::string::npos) << s.output;
  EXPECT_EQ(after.find("123456"), std::string::npos) << s.output;
  EXPECT_NE(after.find("the verification code *** was not accepted for ***"), std::string::npos) << s.output;
  EXPECT_NE(failure_reason(s.output).find("verification code"), std::string::npos) << s.output;

  // A password beyond ASCII, with a space, an ampersand, a plus, brackets,
  // quotes and a character beyond the Basic Multilingual Plane, repeated
  // escaped to ASCII (Go's %+q, a JSON body with hex of either case),
  // form-encoded, path-escaped in a URL (hex of either case) or XML-escaped
  // in a property list with the code after it.
  const std::string typed = "p\u00e4ss w\u00f6rd&1z+<'\"\U0001F600";
  for (const std::string echo : {"echo_escaped", "echo_json", "echo_json_upper", "echo_form", "echo_path",
                                 "echo_path_lower", "echo_plist"}) {
    SCOPED_TRACE(echo);
    fake.account("wide@example.com", typed, "123456", echo);
    const SignInRun w = run_sign_in("wide@example.com", typed, "123456");
    EXPECT_NE(w.exit_code, 0);
    const auto from = w.output.find("ipatool: ");
    ASSERT_NE(from, std::string::npos) << w.output;
    const std::string said = w.output.substr(from);
    EXPECT_NE(said.find("***"), std::string::npos) << said;
    for (const char* part : {"1z", "ss w", "ss%20w", "00E4", "00e4", "C3%A4", "c3%a4", "DE00", "de00", "123456"})
      EXPECT_EQ(said.find(part), std::string::npos) << part << " in " << said;
  }
}

TEST_F(UpstreamClient, UpstreamAlwaysUsesItsFileKeyringAndNeverLeavesABusDaemon) {
  // No session bus (upstream would launch a daemon of its own), and a
  // desktop's bus (upstream would use its keyring, here a locked one).
  const std::vector<std::optional<std::string>> buses = {std::nullopt, "unix:path=/run/user/1000/bus"};
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus.value_or("no bus"));
    EnvOverride address("DBUS_SESSION_BUS_ADDRESS", bus);
    ASSERT_EQ(client({"prepare"}, false).exit_code, 0);
    fake.sign_in("anna@example.com", "secret", "123456");
    EXPECT_EQ(client({"auth", "info"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(fake.keyring()));
    ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
  }
  EXPECT_TRUE(fake.pids("dbus-daemons").empty()) << "upstream launched a bus daemon";
  EXPECT_FALSE(fs::exists(fake.apple() / "secret-service")) << "upstream used the desktop's keyring";
}

TEST_F(UpstreamClient, NothingOfUpstreamOutlivesItsRun) {
  // An upstream whose child ignores the hang-up, and one whose child also
  // leaves the run's process group: a short run, a sign-in, and a sign-in
  // hung up while it waits for the code each end all of it.
  for (const std::string children : {"", "setsid"}) {
    SCOPED_TRACE(children.empty() ? "in the group" : "left the group");
    std::error_code ec;
    fs::remove(fake.apple() / "children.pids", ec);
    fake.set("children", children);
    fake.sign_in("bob@example.com", "hunter2");
    EXPECT_EQ(client({"auth", "info"}).exit_code, 0);
    {
      PtySession s(ipatool_path(), {"auth", "login"});
      ASSERT_TRUE(s.wait_for("Enter Apple ID:"));
      s.send("anna@example.com");
      ASSERT_TRUE(s.wait_for("Enter password:"));
      s.send("secret");
      ASSERT_TRUE(s.wait_for("Enter 2FA code:"));
      s.hang_up();
      EXPECT_NE(s.finish(), 0);
    }
    const auto pids = fake.pids("children.pids");
    ASSERT_GE(pids.size(), 3u);
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return !FakeUpstream::left_running(pid); })) << "left running: " << pid;
  }
}

TEST_F(UpstreamClient, TheApplicationGivingUpOnTheClientEndsUpstreamsChildrenToo) {
  // The application starts the client as a process group of its own and
  // kills that group when it gives up on it (a stop, its exit, a time limit):
  // upstream and what it started are in it.
  fake.app("123", "com.example.app", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/123/hold", "");  // the download stops after its first part
  fake.sign_in("anna@example.com", "secret", "123456");
  fake.set("children", "");
  const auto out = fake.root() / "123.partial.ipa";
  auto child = platform::Child::spawn(download_into(out, false));
  ASSERT_TRUE(child);
  const fs::path pid_file = fake.apple() / "download.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(out.string() + ".tmp"); }));
  const int upstream = read_pid(pid_file);
  const auto pids = fake.pids("children.pids");
  ASSERT_FALSE(pids.empty());
  child->kill_and_reap();
  EXPECT_TRUE(eventually([&] { return !running(upstream); })) << "upstream outlived the client";
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !FakeUpstream::left_running(pid); })) << "left running: " << pid;
}

TEST_F(UpstreamClient, ConcurrentFirstRunsAgreeOnOnePassphrase) {
  // Runs that start together on a fresh folder: each signs in and so types
  // the keyring's passphrase; every one typed the one that is kept.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(fake.cache(), ec);
    fs::remove(fake.apple() / "keys", ec);
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i)
      runs.emplace_back([] {
        try {
          (void)run_sign_in("bob@example.com", "hunter2");
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : runs) t.join();
    const auto keys = lines(read_file(fake.apple() / "keys"));
    ASSERT_GE(keys.size(), 4u);
    for (const auto& k : keys) EXPECT_EQ(k, keys.front());
    EXPECT_EQ(client({"auth", "info"}).exit_code, 0) << "the kept passphrase opens the keyring";
  }
}

TEST_F(UpstreamClient, AnUntrustworthyPassphraseIsRefusedAndTheKeyringStays) {
  const fs::path file = fake.sap() / "upstream-passphrase";
  const fs::path elsewhere = fake.root() / "elsewhere";
  const std::string good(64, 'a');
  const std::string upper(64, 'A');
  const std::string long_one(300, 'a');
  const struct {
    const char* name;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a 0644 file", [&] { write_file(file, good, fs::perms(0644)); }, "открыт другим пользователям (права 0644)"},
      {"a link to a private file", [&] { write_file(elsewhere, good, fs::perms(0600)); fs::create_symlink(elsewhere, file); },
       "ссылка"},
      {"a dangling link", [&] { fs::create_symlink(fake.root() / "nothing", file); }, "ссылка"},
      {"a folder", [&] { fs::create_directories(file); }, "не обычный файл"},
      {"upper case", [&] { write_file(file, upper, fs::perms(0600)); }, "повреждён"},
      {"over 256 bytes", [&] { write_file(file, long_one, fs::perms(0600)); }, "повреждён"},
  };
  ASSERT_EQ(client({"prepare"}, false).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file, ec);
    fs::remove(elsewhere, ec);
    write_file(fake.keyring(), "kept\n", fs::perms(0600));
    c.make();
    const auto prepare = client({"prepare"}, false);
    EXPECT_NE(prepare.exit_code, 0);
    const std::string reason = last_json_line(prepare.out).value("error", std::string());
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    EXPECT_NE(reason.find(file.string()), std::string::npos) << reason;
    EXPECT_EQ(read_file(fake.keyring()), "kept\n") << "the keyring is never deleted on a guess";
  }
}

TEST_F(UpstreamClient, AHostileLockFileIsNamedAndHoldsNoRunUp) {
  ASSERT_EQ(client({"prepare"}, false).exit_code, 0);
  const fs::path lock = fake.sap() / ".upstream-passphrase.lock";
  int held = -1;
  const struct {
    const char* name;
    std::function<void()> make;
    const char* says;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "не обычный файл"},
      {"a folder", [&] { fs::create_directories(lock); }, "папка"},
      {"a link", [&] { fs::create_symlink(fake.root() / "elsewhere", lock); }, "ссылка"},
      {"a lock another run holds",
       [&] {
         held = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       "занят другой копией программы"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(lock, ec);
    c.make();
    const auto prepare = run_program(ipatool_path(), {"prepare"}, {}, "", 90);
    EXPECT_EQ(prepare.exit_code, 1) << prepare.out << prepare.err;
    const std::string reason = last_json_line(prepare.out).value("error", std::string());
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    EXPECT_NE(reason.find(lock.string()), std::string::npos) << reason;
  }
  ::close(held);
  std::error_code ec;
  fs::remove_all(lock, ec);
  EXPECT_EQ(client({"prepare"}, false).exit_code, 0) << "a plain file is made again";
}

TEST_F(UpstreamClient, PrepareTellsASignInItCannotOpenFromASlowAnswer) {
  fake.sign_in("anna@example.com", "secret", "123456");
  // Another passphrase than the keyring's: upstream cannot open it, and says
  // so in a sentence of its own, with its full stop.
  write_file(fake.sap() / "upstream-passphrase", std::string(64, 'b') + "\n", fs::perms(0600));
  const std::string damaged = last_json_line(client({"prepare"}, false).out).value("error", std::string());
  EXPECT_NE(damaged.find("integrity check failed. Удалите папку " + (fake.sap() / "upstream").string() +
                         " и войдите в Apple ID снова."),
            std::string::npos)
      << damaged;
  EXPECT_EQ(damaged.find(".."), std::string::npos) << damaged;
  EXPECT_NE(damaged.find("С ней удалятся и скачанные файлы для входа: они скачаются заново"), std::string::npos)
      << damaged;
  // An answer that does not come in time is no damaged sign-in: nothing is
  // to be deleted for it.
  fake.set("info_hang", "");
  const std::string slow = last_json_line(client({"prepare"}, false).out).value("error", std::string());
  EXPECT_EQ(slow, "ipatool не ответил за 25 секунд. Попробуйте ещё раз.");
}

// Ways upstream stops being usable after a sign-in, and the ways back.
struct Breakage {
  const char* name;
  std::function<void(const FakeUpstream&)> make, undo;
};
const std::vector<Breakage>& breakages() {
  static const std::vector<Breakage> cases = {
      {"a release older than 2.4.0",
       [](const FakeUpstream& f) {
         f.set("version", "2.3.1");
         replace_program(f, f.program());
       },
       [](const FakeUpstream& f) {
         f.set("version", "2.6.0");
         replace_program(f, f.program());
       }},
      {"a program that was moved", [](const FakeUpstream& f) { fs::rename(f.program(), f.root() / "moved"); },
       [](const FakeUpstream& f) { fs::rename(f.root() / "moved", f.program()); }},
      {"an unsafe folder", [](const FakeUpstream& f) { fs::permissions(f.root() / "bin", fs::perms(0777)); },
       [](const FakeUpstream& f) { fs::permissions(f.root() / "bin", fs::perms(0755)); }},
      {"a refused passphrase file",
       [](const FakeUpstream& f) { fs::permissions(f.sap() / "upstream-passphrase", fs::perms(0644)); },
       [](const FakeUpstream&) {}},
  };
  return cases;
}

TEST_F(UpstreamClient, ASignOutWithoutUpstreamRemovesTheStoredSignIn) {
  const fs::path runtime = fake.runtime_library();
  for (const auto& b : breakages()) {
    SCOPED_TRACE(b.name);
    fake.sign_in("anna@example.com", "secret", "123456");
    ASSERT_TRUE(fs::exists(fake.keyring()));
    b.make(fake);
    // Nobody can be told who is signed in, and it is no sign-out either.
    const auto info = client({"auth", "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_TRUE(last_json_line(info.out).is_null()) << info.out;
    const auto revoke = client({"auth", "revoke"});
    EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
    EXPECT_FALSE(fs::exists(fake.state())) << "the sign-in stayed";
    EXPECT_FALSE(fs::exists(fake.sap() / "upstream-passphrase")) << "the passphrase that opened it stayed";
    b.undo(fake);
    const auto after = client({"auth", "info"});
    EXPECT_NE(after.exit_code, 0);
    EXPECT_NE(after.err.find(appstore::cli::kSignedOut), std::string::npos) << after.err;
    EXPECT_TRUE(fs::exists(runtime)) << "the signing runtime is kept";
  }
}

TEST_F(UpstreamClient, TheWindowsSignOutAndThePersonalCleanUpWithoutUpstream) {
  const Breakage& old_release = breakages().front();
  fake.sign_in("anna@example.com", "secret", "123456");
  old_release.make(fake);
  auto answers = invoke("apple_logout {\"deletePackages\":false}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nullptr);
  EXPECT_FALSE(fs::exists(fake.keyring())) << "signed out, yet stored";
  old_release.undo(fake);
  EXPECT_EQ(invoke("apple_account {}\n").at(0)["available"], false);

  // A personal session's clean-up signs out as well.
  fake.sign_in("anna@example.com", "secret", "123456");
  answers = invoke("set_account_mode {\"mode\":\"personal\",\"keepLogin\":false}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nullptr);
  old_release.make(fake);
  answers = invoke("cleanup_personal_downloads {}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nullptr);
  EXPECT_FALSE(fs::exists(fake.keyring())) << "the next person would be signed in";
  EXPECT_FALSE(fs::exists(data() / "app.tamrisk.desktop" / "personal-session.pending"));
  old_release.undo(fake);
  EXPECT_EQ(invoke("apple_account {}\n").at(0)["available"], false);
}

TEST_F(UpstreamClient, ASignInThatCannotBeRemovedIsSaidToStay) {
  fake.sign_in("anna@example.com", "secret", "123456");
  if (!set_immutable(fake.keyring(), true)) GTEST_SKIP() << "this file system cannot keep a file from removal";
  struct Release {
    fs::path file;
    ~Release() { set_immutable(file, false); }
  } release{fake.keyring()};
  const Breakage& old_release = breakages().front();
  old_release.make(fake);
  const auto revoke = client({"auth", "revoke"});
  EXPECT_NE(revoke.exit_code, 0);
  const std::string said = last_json_line(revoke.err).value("error", std::string());
  EXPECT_NE(said.find("Вход в Apple ID остаётся сохранённым: не удалось удалить " + fake.state().string()),
            std::string::npos)
      << said;
  // The window's sign-out says what stays and why the client could not
  // remove it (a retry cannot help while that stays); the clean-up that it
  // stays.
  const auto answers = invoke(
      "apple_logout {\"deletePackages\":false}\n"
      "set_account_mode {\"mode\":\"personal\",\"keepLogin\":false}\n"
      "cleanup_personal_downloads {}\n");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["code"], "logout");
  const std::string told = answers[0].value("message", std::string());
  EXPECT_EQ(told.rfind("Не удалось удалить сохранённый вход. Путь " + fake.state().string() + " не удаляется (", 0), 0u)
      << told;
  EXPECT_NE(told.find("ipatool 2.3.1 устарел: Apple больше не принимает вход через ipatool старше 2.4.0."),
            std::string::npos)
      << told;
  EXPECT_EQ(answers[2],
            Json({{"code", "cleanup"}, {"message", "Не удалось выйти из личного аккаунта. Повторите очистку."}}));
  set_immutable(fake.keyring(), false);
  old_release.undo(fake);
  EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "anna@example.com") << "as it said: still there";
}

TEST_F(UpstreamClient, ASignOutThatCannotFinishSaysWhyAndThatNothingWasRemoved) {
  // Upstream refuses the sign-out: its keyring's account cannot be removed.
  fake.sign_in("anna@example.com", "secret", "123456");
  fs::remove(fake.keyring());
  write_file(fake.keyring() / "kept", "");
  auto answers = invoke("apple_logout {\"deletePackages\":false}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["code"], "logout");
  const std::string refused = answers[0].value("message", std::string());
  EXPECT_EQ(refused.rfind("Не удалось удалить сохранённый вход. ipatool отказал: failed to remove account from keychain", 0),
            0u)
      << refused;
  EXPECT_NE(refused.find("directory not empty."), std::string::npos) << refused;
  EXPECT_EQ(refused.find(".."), std::string::npos) << refused;
  fs::remove_all(fake.keyring());

  // Upstream cannot run while a sign-in is stored: deleting the Apple ID's
  // packages with the sign-out says so, and removes nothing.
  fake.sign_in("anna@example.com", "secret", "123456");
  const fs::path queue = data() / "app.tamrisk.desktop" / "Downloads" / "0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  write_file(queue / "123.ipa", "x");
  write_file(queue / "123.json", Json{{"name", "Example"}, {"appStoreId", "123"}, {"bundleId", "com.example.app"},
                                      {"version", "1.0"}, {"bytes", 1}, {"verified", true},
                                      {"accountEmail", "anna@example.com"}}
                                     .dump());
  const Breakage& old_release = breakages().front();
  old_release.make(fake);
  answers = invoke("apple_logout {\"deletePackages\":true}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["code"], "account");
  const std::string cannot = answers[0].value("message", std::string());
  EXPECT_EQ(cannot.rfind("Клиент App Store не может работать, поэтому ничего не удалено: ни файлы, ни сохранённый "
                         "вход. ipatool 2.3.1 устарел",
                         0),
            0u)
      << cannot;
  // What does work meanwhile is said too.
  const std::string works = "Выйти, не удаляя файлы, можно и сейчас.";
  EXPECT_EQ(cannot.substr(cannot.size() - std::min(cannot.size(), works.size())), works) << cannot;
  EXPECT_TRUE(fs::exists(queue / "123.ipa"));
  EXPECT_TRUE(fs::exists(fake.keyring()));
  // With upstream back, the same request removes both.
  old_release.undo(fake);
  answers = invoke("apple_logout {\"deletePackages\":true}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nullptr);
  EXPECT_FALSE(fs::exists(queue / "123.ipa"));
  EXPECT_FALSE(fs::exists(fake.keyring()));
}

// Upstream makes its state folder at every start, also after a sign-out: a
// sign-in is stored only when its keyring holds an account. With none, an
// upstream that cannot run is no reason to refuse anything as "stored".
TEST_F(UpstreamClient, NoSignInIsSaidToBeStoredWhereUpstreamsKeyringHoldsNone) {
  fake.sign_in("anna@example.com", "secret", "123456");
  ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
  EXPECT_NE(client({"auth", "info"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(fake.state())) << "upstream made its folder again";
  ASSERT_FALSE(fs::exists(fake.keyring()));
  const Breakage& old_release = breakages().front();
  old_release.make(fake);
  const auto info = client({"auth", "info"});
  EXPECT_NE(info.exit_code, 0);
  EXPECT_EQ(last_json_line(info.err).value("error", std::string()), appstore::cli::kSignedOut) << info.err;
  EXPECT_EQ(info.err.find("a sign-in is stored"), std::string::npos) << info.err;
  const auto answers = invoke("apple_logout {\"deletePackages\":true}\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json({{"code", "account"}, {"message", "Вход уже не действует. Файлы не удалены."}}));
  old_release.undo(fake);
}

TEST_F(UpstreamClient, AnswersVersionQuestionsInTheApplicationsTerms) {
  fake.set("apps/123/licensed", "someone@example.com\n");
  fake.app("200", "com.example.other");
  fake.app("300", "com.example.limited");
  fake.set("apps/300/failure", "rate_limit");
  auto signed_out = client({"list-versions", "--app-id", "200", "--platform", "iphone"});
  EXPECT_NE(last_json_line(signed_out.err)["error"].get<std::string>().find("failed to get account"), std::string::npos)
      << signed_out.err;

  fake.sign_in("anna@example.com", "secret", "123456");
  auto list = client({"list-versions", "--app-id", "200", "--platform", "iphone"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(last_json_line(list.out)["externalVersionIdentifiers"], Json::array({"845", "846"}));
  auto meta = client({"get-version-metadata", "--app-id", "200", "--external-version-id", "845"});
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_EQ(last_json_line(meta.out)["displayVersion"], "1.0");

  const struct {
    std::vector<std::string> args;
    std::string phrase;
  } refusals[] = {
      {{"list-versions", "--app-id", "123", "--platform", "iphone"}, "license is required"},
      {{"list-versions", "--app-id", "300", "--platform", "iphone"}, "too many requests"},
      {{"get-version-metadata", "--app-id", "200", "--external-version-id", "9"}, "no longer available"},
  };
  for (const auto& r : refusals) {
    auto got = client(r.args);
    EXPECT_NE(got.exit_code, 0);
    EXPECT_NE(last_json_line(got.err)["error"].get<std::string>().find(r.phrase), std::string::npos) << got.err;
  }
}

TEST_F(UpstreamClient, DownloadsWithProgressAPackageThatPassesThePackageCheck) {
  fake.app("123", "com.example.app", {{"845", "1.0"}, {"846", "1.1"}}, 1'000'000);
  fake.set("apps/123/delay", "0.02");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "123.partial.ipa";
  auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", "123", "--platform", "iphone",
                                        "--output", out.string(), "--external-version-id", "845"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress lines as the application reads them, from a part to the whole.
  const auto l = lines(r.out);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& x) {
    return x.rfind("downloading ", 0) == 0 && x.find("% (") != std::string::npos && x.find("downloading 100%") != 0;
  })) << r.out;
  EXPECT_NE(r.out.find("downloading 100% ("), std::string::npos) << r.out;
  EXPECT_EQ(last_json_line(r.out), Json({{"output", out.string()}, {"success", true}}));

  downloads::DownloadRequest request;
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";
  const auto verdict = downloads::verify_package(out, request);
  EXPECT_TRUE(verdict) << (verdict ? std::string() : verdict.error());
  // Nothing of upstream's own is left beside the package, and no licence was bought.
  for (const auto& e : fs::directory_iterator(fake.root()))
    EXPECT_FALSE(e.path().filename().string().rfind("123.partial.ipa.", 0) == 0) << e.path();
  EXPECT_EQ(fake.calls().find("--purchase"), std::string::npos);
  EXPECT_EQ(fake.calls().find("--platform"), std::string::npos) << "not every 2.x knows it";
}

TEST_F(UpstreamClient, ADroppedDownloadGoesOnFromWhereItStopped) {
  // The connection drops twice on the way: upstream takes its part file up
  // where it ends, and the package is whole.
  fake.app("123", "com.example.app", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/123/drops", "2");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "123.partial.ipa";
  auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", "123", "--platform", "iphone",
                                        "--output", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  downloads::DownloadRequest request;
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";
  const auto verdict = downloads::verify_package(out, request);
  EXPECT_TRUE(verdict) << (verdict ? std::string() : verdict.error());
  const auto ranges = lines(read_file(fake.apple() / "ranges"));
  ASSERT_EQ(ranges.size(), 3u) << read_file(fake.apple() / "ranges");
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t from = std::stoull(ranges[i].substr(ranges[i].find(' ') + 1));
    if (i == 0) EXPECT_EQ(from, 0u);
    else EXPECT_GT(from, last) << "try " << i + 1 << " began again from " << from;
    last = from;
  }
  EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << "the part file goes with the package done";
}

TEST_F(UpstreamClient, DownloadRefusalsOnTheProgressBarsLineKeepTheirReasons) {
  fake.app("200", "com.example.paid");
  fake.set("apps/200/licensed", "someone@example.com\n");
  fake.app("400", "com.example.dropped");
  fake.set("apps/400/failure", "network");
  fake.app("500", "com.example.expired");
  fake.set("apps/500/failure", "expired");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "x.partial.ipa";
  // Each as the application reads it: a licence refusal, a dropped
  // connection, a sign-in to renew, an application the store does not have.
  const struct {
    std::string id;
    std::optional<std::string> code;  // none: the licence refusal
  } cases[] = {{"200", std::nullopt}, {"400", "network"}, {"500", "apple_login"}, {"999", "app_not_available"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", c.id, "--platform", "iphone",
                                          "--output", out.string()});
    EXPECT_NE(r.exit_code, 0);
    const auto d = downloads::classify_download_error(r.out + "\n" + r.err);
    if (c.code) {
      EXPECT_EQ(d.code, c.code) << r.err;
    } else {
      EXPECT_EQ(d.refusal, "license") << r.err;
    }
    EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << "upstream's half-written file is removed";
  }
  EXPECT_FALSE(fs::exists(fake.apple() / "purchases")) << "no licence is ever bought";
}

TEST_F(UpstreamClient, UpstreamEndsWithTheClient) {
  fake.app("123", "com.example.app", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/123/hold", "");  // the download stops after its first part
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "123.partial.ipa";
  PipedProgram p = spawn_piped(ipatool_path(),
                               {"--format", "json", "download", "--app-id", "123", "--output", out.string()},
                               environment_with({}));
  const fs::path pid_file = fake.apple() / "download.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(out.string() + ".tmp"); }));
  const int upstream = read_pid(pid_file);
  ASSERT_TRUE(running(upstream));
  ::kill(p.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(upstream); })) << "upstream outlived the client";
  ::waitpid(p.pid, nullptr, 0);
  for (int fd : {p.in, p.out, p.err}) ::close(fd);
}

// Whoever read the client's output is gone (a program killed while a
// download went on): the next progress line breaks the pipe, and the client
// ends upstream and what it started, also in a session of its own, before
// it goes.
TEST_F(UpstreamClient, ABrokenPipeEndsUpstreamAndWhatItStarted) {
  fake.app("123", "com.example.app", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/123/hold", "");  // the download stops after its first part
  fake.sign_in("anna@example.com", "secret", "123456");
  fake.set("children", "setsid");
  std::error_code ec;
  fs::remove(fake.apple() / "children.pids", ec);
  const auto out = fake.root() / "123.partial.ipa";
  auto started = platform::Child::spawn(download_into(out, true));
  ASSERT_TRUE(started);
  platform::Child child = std::move(started).value();
  platform::UniqueFd reader = child.take_stdout();
  ASSERT_TRUE(eventually([&] { return fs::exists(out.string() + ".tmp"); }));
  const SeenProcess upstream = SeenProcess::of(read_pid(fake.apple() / "download.pid"));
  const SeenProcess client = SeenProcess::of(upstream.parent);
  ASSERT_EQ(client.pid, child.pid());
  const auto children = fake.pids("children.pids");
  ASSERT_FALSE(children.empty());
  reader.reset();
  fs::remove(fake.apple() / "apps" / "123" / "hold");
  EXPECT_TRUE(eventually([&] { return !client.running(); })) << "the client outlived its reader";
  const auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled() && status->signal() == SIGPIPE) << "it ends as the broken pipe asked: " << status->raw;
  EXPECT_FALSE(upstream.running());
  for (int pid : children) EXPECT_FALSE(FakeUpstream::left_running(pid)) << "left running: " << pid;
}

// The terminal a sign-in answers on hangs up (the program holding its other
// side ended) while upstream works: the client does not wait for a code that
// cannot come, and ends upstream and what it started before it goes. The
// client runs as the program runs it: in a session of its own, its terminal
// not its controlling one (no hang-up signal comes).
TEST_F(UpstreamClient, ASignInWhoseTerminalHungUpEndsUpstreamAndWhatItStarted) {
  fake.set("children", "setsid");
  fake.set("hold", "");  // the sign-in waits once upstream said that it prepares
  auto pty = platform::open_pty(24, 120, false);
  ASSERT_TRUE(pty);
  platform::SpawnSpec spec;
  spec.program = ipatool_path();
  spec.args = {"auth", "login"};
  spec.terminal_fd = pty->slave.get();
  spec.new_session = true;
  auto started = platform::Child::spawn(spec);
  ASSERT_TRUE(started);
  platform::Child child = std::move(started).value();
  pty->slave.reset();
  std::string seen;
  const auto answer = [&](const std::string& prompt, const std::string& line) {
    const bool asked = eventually([&] {
      pollfd p{pty->master.get(), POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      }
      return seen.find(prompt) != std::string::npos;
    });
    if (!asked) return false;
    const std::string typed = line + "\n";
    return ::write(pty->master.get(), typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
  };
  ASSERT_TRUE(answer("Enter Apple ID:", "anna@example.com")) << seen;
  ASSERT_TRUE(answer("Enter password:", "secret")) << seen;
  const SeenProcess upstream = SeenProcess::of(read_pid(fake.apple() / "held"));
  const SeenProcess client = SeenProcess::of(upstream.parent);
  ASSERT_EQ(client.pid, child.pid());
  const auto children = fake.pids("children.pids");
  ASSERT_FALSE(children.empty());
  pty->master.reset();
  EXPECT_TRUE(eventually([&] { return !client.running(); })) << "the client outlived its terminal";
  EXPECT_FALSE(upstream.running());
  for (int pid : children) EXPECT_FALSE(FakeUpstream::left_running(pid)) << "left running: " << pid;
  child.kill_and_reap();
  fs::remove(fake.apple() / "hold");
}

TEST(UpstreamMissing, EveryAnswerSaysThatNoConnectionIsSetUp) {
  TempFolder home;
  const std::vector<std::string> env = {"ZEMBRA_IPATOOL_STORE=" + (home / "none").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(), "ZEMBRA_IPATOOL_UPSTREAM=",
                                        "PATH=/usr/bin:/bin"};
  const auto prepare = run_program(ipatool_path(), {"prepare"}, env);
  EXPECT_NE(prepare.exit_code, 0);
  const std::string said = last_json_line(prepare.out)["error"].get<std::string>();
  EXPECT_EQ(said.rfind(kNotSetUp, 0), 0u) << prepare.out;
  // The name it must have, and the command that puts it there.
  EXPECT_NE(said.find("файл программы должен называться ipatool и лежать в /usr/local/bin"), std::string::npos) << said;
  EXPECT_NE(said.find("(нужны права root): sudo install -m 0755 bin/ipatool-<версия>-linux-amd64 /usr/local/bin/ipatool"),
            std::string::npos)
      << said;
  // Nobody is signed in where nothing connects: not a failure of the keyring.
  const auto info = run_program(ipatool_path(), {"--format", "json", "--non-interactive", "auth", "info"}, env);
  EXPECT_NE(info.exit_code, 0);
  EXPECT_EQ(last_json_line(info.err)["error"],
            "failed to get account: failed to get item: The specified item could not be found in the keyring");
  EXPECT_EQ(run_program(ipatool_path(), {"--format", "json", "--non-interactive", "auth", "revoke"}, env).exit_code, 0);
}

// Upstream's release unpacks to "bin/ipatool-<version>-linux-amd64"; put in
// a searched folder under that name, it is not found as "ipatool": the
// answer says so, and how to rename it; renamed, it is taken.
TEST(UpstreamMissing, AProgramUnderItsReleaseNameIsNamedWithTheWayToRenameIt) {
  FakeUpstream fake;
  const fs::path folder = fake.root() / "unpacked";
  fs::create_directories(folder);
  const fs::path released = folder / "ipatool-2.6.0-linux-amd64";
  fs::copy_file(fake.program(), released);
  fs::permissions(released, fs::perms(0755));
  write_file(folder / "ipatool-2.6.0-linux-amd64.tar.gz", "the archive");
  EnvOverride setting("ZEMBRA_IPATOOL_UPSTREAM", "");
  EnvOverride path("PATH", folder.string() + ":/usr/bin:/bin");
  const std::string said = last_json_line(run_program(ipatool_path(), {"prepare"}).out)["error"].get<std::string>();
  EXPECT_EQ(said.rfind(std::string(kNotSetUp) + " В " + folder.string() +
                           " лежит ipatool-2.6.0-linux-amd64, но программа ищет файл с именем ipatool. Переименуйте его",
                       0),
            0u)
      << said;
  const std::string rename = "mv " + released.string() + " " + (folder / "ipatool").string();
  EXPECT_EQ(said.substr(said.size() - std::min(said.size(), rename.size())), rename) << said;
  fs::rename(released, folder / "ipatool");
  EXPECT_EQ(last_json_line(run_program(ipatool_path(), {"prepare"}).out), Json({{"ready", true}}));
}

TEST(UpstreamMissing, RefusesAnOldAnUnsafeOrItsOwnProgram) {
  FakeUpstream fake;
  auto prepare = [] { return last_json_line(run_program(ipatool_path(), {"prepare"}).out)["error"]; };
  fake.set("version", "1.1.4");
  EXPECT_NE(prepare().get<std::string>().find("ipatool 1.1.4 устарел"), std::string::npos) << prepare();
  fake.set("version", "2.3.1");
  EXPECT_NE(prepare().get<std::string>().find("ipatool 1.1.4 устарел"), std::string::npos) << "read once per file";
  // Another file in its place is read again. Apple no longer takes 2.3's sign-in.
  replace_program(fake, fake.program());
  EXPECT_NE(prepare().get<std::string>().find("ipatool 2.3.1 устарел: Apple больше не принимает вход через ipatool "
                                              "старше 2.4.0. Установите ipatool 2.4 или новее"),
            std::string::npos)
      << prepare();
  fake.set("version", "2.4.0");
  fake.set("commands", "old");
  replace_program(fake, fake.program());
  EXPECT_NE(prepare().get<std::string>().find("ipatool 2.4.0 не знает команд list-versions и get-version-metadata"),
            std::string::npos)
      << prepare();
  fake.set("commands", "");
  replace_program(fake, fake.program());
  // A help that does not come in time tells nothing: the next run asks again.
  fake.set("help_hang", "");
  EXPECT_EQ(prepare(), "ipatool в " + fake.program().string() +
                           " не ответил на --version и --help за 10 секунд. Попробуйте ещё раз.");
  fs::remove(fake.apple() / "help_hang");
  EXPECT_EQ(prepare(), nullptr) << "2.4.0 with its commands is taken";

  // A verdict kept by an earlier client that took every 2.x is made again.
  fake.set("version", "2.3.1");
  replace_program(fake, fake.program());
  struct stat st {};
  ASSERT_EQ(::stat(fake.program().c_str(), &st), 0);
  const Json identity = {{"path", fake.program().string()},
                         {"dev", static_cast<std::uint64_t>(st.st_dev)},
                         {"ino", static_cast<std::uint64_t>(st.st_ino)},
                         {"size", static_cast<std::uint64_t>(st.st_size)},
                         {"mtime", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec}};
  write_file(fake.sap() / "upstream.json", Json{{"identity", identity}, {"version", "2.3.1"}, {"refusal", ""}}.dump());
  EXPECT_NE(prepare().get<std::string>().find("ipatool 2.3.1 устарел"), std::string::npos) << prepare();

  // Writable by others: it would receive the password.
  fs::permissions(fake.root() / "bin", fs::perms(0777));
  EXPECT_NE(prepare().get<std::string>().find("могут изменить другие пользователи"), std::string::npos) << prepare();
  fs::permissions(fake.root() / "bin", fs::perms(0755));

  // A copy of the bundled client says what it is, not that it does not answer.
  replace_program(fake, ipatool_path());
  EXPECT_NE(prepare().get<std::string>().find("копия встроенного клиента программы"), std::string::npos) << prepare();

  EnvOverride self("ZEMBRA_IPATOOL_UPSTREAM", ipatool_path().string());
  EXPECT_NE(prepare().get<std::string>().find("встроенный клиент"), std::string::npos) << prepare();
  EnvOverride nowhere("ZEMBRA_IPATOOL_UPSTREAM", (fake.root() / "nothing").string());
  EXPECT_NE(prepare().get<std::string>().find("там нет программы"), std::string::npos) << prepare();
}

}  // namespace
}  // namespace tamrisk::test
