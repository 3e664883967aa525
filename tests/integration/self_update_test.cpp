// Self-update of a running build against a loopback update endpoint: it finds
// the next release, downloads it, installs it on request and comes back as
// the new version in the same process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/crypto.hpp"
#include "support/https_stand_in.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

extern char** environ;

namespace tamrisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program run with its standard streams on pipes, read line by line as it goes.
class Interactive {
 public:
  Interactive(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const auto p = test::spawn_piped(program, args, env);
    pid_ = p.pid;
    stdin_ = p.in;
    readers_[0] = std::thread([this, fd = p.out] { read_lines(fd, out_); });
    readers_[1] = std::thread([this, fd = p.err] { read_lines(fd, err_); });
  }
  ~Interactive() {
    close_stdin();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  pid_t pid() const { return pid_; }
  void write(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The first line of standard output (or error) from index `from` on that
  // `match` accepts; waits up to a minute.
  std::optional<std::size_t> wait_out(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    return wait(out_, match, from);
  }
  std::optional<std::size_t> wait_err(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    return wait(err_, match, from);
  }
  std::vector<std::string> out() { return snapshot(out_); }
  std::vector<std::string> err() { return snapshot(err_); }
  std::optional<int> wait_exit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  void read_lines(int fd, std::vector<std::string>& lines) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
  }
  std::optional<std::size_t> wait(std::vector<std::string>& lines, const std::function<bool(const std::string&)>& match,
                                  std::size_t from) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, 60s, [&] {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> snapshot(const std::vector<std::string>& lines) {
    std::lock_guard lock(mu_);
    return lines;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  std::thread readers_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

std::function<bool(const std::string&)> event(const std::string& name, const Json& payload) {
  return [=](const std::string& line) {
    const Json j = Json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("event", "") == name && j["payload"] == payload;
  };
}
std::function<bool(const std::string&)> event_named(const std::string& name) {
  return [=](const std::string& line) {
    const Json j = Json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("event", "") == name;
  };
}
std::function<bool(const std::string&)> answer(int id) {
  return [=](const std::string& line) {
    const Json j = Json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("id", 0) == id;
  };
}

// A running 0.14.43 build in a temporary bundle, the release 0.14.44 on a
// loopback endpoint. The release's bundle holds a copy of the test tool behind
// a launcher that makes it report 0.14.44.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() {
    key_ = std::make_unique<test::MinisignKey>(test::MinisignKey::make(root_ / "key"));
    installed_ = test::make_bundle(root_ / "inst", TAMRISK_INVOKE_PATH);
    test::write_file(installed_.app_dir / "OLD", "0.14.43");

    const fs::path next = root_ / "pkg" / "Zembra.app";
    fs::create_directories(next / "tools" / "x86_64" / "bin");
    fs::create_directories(next / "tools" / "x86_64" / "lib");
    fs::copy_file(TAMRISK_INVOKE_PATH, next / "tamrisk-bin");
    fs::permissions(next / "tamrisk-bin", fs::perms(0755));
    test::write_script(next / "tamrisk",
                       "#!/bin/sh\nTAMRISK_TEST_VERSION=0.14.44 exec \"$(dirname \"$0\")/tamrisk-bin\" \"$@\"\n");
    test::write_file(next / "NEXT", "0.14.44");
    package_ = test::tar_gz_folder(next);

    auto& s = stand_in_.server();
    s.Get("/downloads/update-linux-x86_64.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    s.Get("/Zembra.app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // Paced, so the download lasts long enough to report progress.
      res.set_content_provider(package_.size(), "application/gzip",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(20ms);
                                 const std::size_t n = std::min<std::size_t>(length, 1 << 20);
                                 return sink.write(package_.data() + offset, n);
                               });
    });
    stand_in_.start();
  }

  void offer(const std::string& signature_text) {
    std::lock_guard lock(mu_);
    manifest_ = Json{{"version", "0.14.44"},
                     {"notes", "Исправления"},
                     {"pub_date", "2025-05-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", stand_in_.url("/Zembra.app.tar.gz")},
                         {"signature", platform::base64_encode(signature_text)}}}}}}
                    .dump();
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("TAMRISK_", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("TAMRISK_INVOKE_SELF_UPDATE=1");
    env.push_back("TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:" + std::to_string(stand_in_.port()) +
                  "/downloads/update-{{target}}.json");
    env.push_back("TAMRISK_TEST_UPDATE_PUBKEY=" + key_->pubkey_setting());
    env.push_back("TAMRISK_TEST_UPDATE_CA_FILE=" + test::TestCertificates::shared().ca_cert.string());
    return env;
  }
  fs::path attempt_file() const { return root_ / "data" / "app.tamrisk.desktop" / "UpdateAttempt"; }
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "inst")) names.push_back(e.path().filename().string());
    return names;
  }

  test::TempFolder root_;
  std::unique_ptr<test::MinisignKey> key_;
  test::Bundle installed_;
  std::string package_;
  test::HttpsStandIn stand_in_;
  std::mutex mu_;
  std::string manifest_;
};

TEST_F(SelfUpdate, FindsDownloadsInstallsAndComesBackAsTheNewVersion) {
  offer(key_->sign(package_, "timestamp:1746093600\tfile:Zembra.app.tar.gz\tversion:0.14.44"));
  Interactive app(installed_.executable, {"-"}, environment());

  ASSERT_TRUE(app.wait_err(event("app-update-ready", "0.14.44"))) << testing::PrintToString(app.err());
  // What came before: found, then progress up to the whole package.
  std::vector<Json> events;
  for (const auto& line : app.err()) events.push_back(Json::parse(line));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "app-update-found"}, {"payload", "0.14.44"}}));
  int progress = 0;
  std::uint64_t last = 0;
  for (const auto& e : events) {
    if (e["event"] != "app-update-progress") continue;
    ++progress;
    EXPECT_EQ(e["payload"]["version"], "0.14.44");
    EXPECT_EQ(e["payload"]["total"], package_.size());
    EXPECT_GT(e["payload"]["downloaded"].get<std::uint64_t>(), last);
    last = e["payload"]["downloaded"].get<std::uint64_t>();
  }
  EXPECT_GE(progress, 1);

  app.write("app_update_state {}\n");
  auto state_line = app.wait_out(answer(1));
  ASSERT_TRUE(state_line);
  const Json state = Json::parse(app.out()[*state_line])["value"];
  EXPECT_EQ(state["version"], "0.14.44");
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["downloaded"], package_.size());

  // Installs and restarts in place: no answer, the same process id.
  const std::size_t before_restart = app.err().size();
  app.write("app_update_now {}\n");
  ASSERT_TRUE(app.wait_err(event_named("app-update-none"), before_restart)) << testing::PrintToString(app.err());
  app.write("app_update_state {}\n");
  auto again = app.wait_out(answer(1), 1);
  ASSERT_TRUE(again) << testing::PrintToString(app.out());
  EXPECT_EQ(app.out().size(), 2u);  // app_update_now never answered
  const Json after = Json::parse(app.out()[*again])["value"];
  EXPECT_EQ(after.dump(),
            R"({"version":null,"enabled":true,"required":false,"found":null,"downloaded":0,"total":null,)"
            R"("failed":false,"noRelease":true})");

  // The new build runs from the swapped bundle; the old one is gone.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), installed_.app_dir / "tamrisk-bin");
  EXPECT_EQ(test::read_file(installed_.app_dir / "NEXT"), "0.14.44");
  EXPECT_FALSE(fs::exists(installed_.app_dir / "OLD"));
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"X.app"});
  // The new build found the installation in effect.
  EXPECT_FALSE(fs::exists(attempt_file()));

  app.close_stdin();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(SelfUpdate, APackageSignedByAnotherKeyIsNotInstalled) {
  auto other = test::MinisignKey::make(root_ / "other");
  offer(other.sign(package_, "version:0.14.44"));
  Interactive app(installed_.executable, {"-"}, environment());
  ASSERT_TRUE(app.wait_err(event("app-update-ready", "0.14.44"))) << testing::PrintToString(app.err());
  app.write("app_update_now {}\n");
  auto line = app.wait_out(answer(1));
  ASSERT_TRUE(line);
  EXPECT_EQ(app.out()[*line], R"({"id":1,"ok":false,"value":"Не удалось установить обновление"})");
  ASSERT_TRUE(app.wait_err([](const std::string& l) { return l.rfind("Update install failed: signature: made with key ", 0) == 0; }))
      << testing::PrintToString(app.err());
  // The update stays pending; the bundle is untouched; the attempt is on record.
  app.write("app_update_state {}\n");
  auto state = app.wait_out(answer(2));
  ASSERT_TRUE(state);
  EXPECT_EQ(Json::parse(app.out()[*state])["value"]["version"], "0.14.44");
  EXPECT_EQ(test::read_file(installed_.app_dir / "OLD"), "0.14.43");
  EXPECT_FALSE(fs::exists(installed_.app_dir / "NEXT"));
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"X.app"});
  EXPECT_EQ(test::read_file(attempt_file()), "0.14.44");
  app.close_stdin();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(SelfUpdateCommands, AnswerOutsideABundle) {
  test::TempFolder home;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + home.path().string()};
  auto r = test::run_program(TAMRISK_INVOKE_PATH, {"app_update_state", "{}"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"version":null,"enabled":false,"required":false,"found":null,"downloaded":0,"total":null,)"
                   R"("failed":false,"noRelease":false})"
                   "\n");
  r = test::run_program(TAMRISK_INVOKE_PATH, {"app_update_retry", "{}"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "null\n");
  r = test::run_program(TAMRISK_INVOKE_PATH, {"app_update_now", "{}"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\"Обновление ещё загружается\"\n");
}

}  // namespace
}  // namespace tamrisk
