// The ways out of the real program: a restart into an installed update (the
// exit hooks run, the one-instance lock is let go, the new build takes the
// same process), and a quit while that installation runs (no restart then).
// On each, a tool still running is ended with the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/crypto.hpp"
#include "support/https_stand_in.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie.
bool running(pid_t pid) {
  if (pid <= 0 || !process_exists(pid)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// The running 0.14.43 program in a temporary bundle whose device-id tool
// hangs (writing its process id first; for an hour, longer than any test
// waits, so it never ends by itself); the release 0.14.44 of the same
// program on a loopback endpoint.
class WayOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    key_ = std::make_unique<MinisignKey>(MinisignKey::make(root_ / "key"));
    bundle_ = make_bundle(root_ / "inst", TAMRISK_APP_PATH);
    write_script(bundle_.tools_bin() / "idevice_id",
                 "#!/bin/sh\necho $$ >> \"" + (root_ / "tools.pids").string() + "\"\necho $$ > \"" + tool_pid_file().string() +
                     ".part\"\nmv \"" + tool_pid_file().string() + ".part\" \"" + tool_pid_file().string() + "\"\nexec sleep 3600\n");

    const fs::path next = root_ / "pkg" / "Zembra.app";
    fs::create_directories(next / "tools" / "x86_64" / "bin");
    fs::create_directories(next / "tools" / "x86_64" / "lib");
    fs::copy_file(TAMRISK_APP_PATH, next / "tamrisk-bin");
    fs::permissions(next / "tamrisk-bin", fs::perms(0755));
    write_script(next / "tamrisk",
                 "#!/bin/sh\nTAMRISK_TEST_VERSION=0.14.44 exec \"$(dirname \"$0\")/tamrisk-bin\" \"$@\"\n");
    write_file(next / "NEXT", "0.14.44");
    package_ = tar_gz_folder(next);
    const std::string signature = key_->sign(package_, "version:0.14.44");

    stand_in_.server().Get("/update.json", [this, signature](const httplib::Request&, httplib::Response& res) {
      const Json manifest = {{"version", "0.14.44"},
                             {"notes", "Исправления"},
                             {"pub_date", "2025-05-01T10:00:00Z"},
                             {"platforms",
                              {{"linux-x86_64",
                                {{"url", stand_in_.url("/Zembra.app.tar.gz")},
                                 {"signature", platform::base64_encode(signature)}}}}}};
      res.set_content(manifest.dump(), "application/json");
    });
    stand_in_.server().Get("/Zembra.app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/gzip");
    });
    stand_in_.start();
  }

  // A tool the program failed to end does not outlive the test (the page
  // asks for phones too, so there may be several).
  void TearDown() override {
    if (!fs::exists(root_ / "tools.pids")) return;
    for (const auto& line : lines(read_file(root_ / "tools.pids"))) {
      const pid_t pid = line.find_first_not_of("0123456789") == std::string::npos && !line.empty() ? std::stoi(line) : -1;
      std::ifstream cmdline("/proc/" + line + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      if (pid > 0 && running(pid) && program == "sleep") ::kill(pid, SIGKILL);
    }
  }

  std::unique_ptr<WindowDriver> launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"TAMRISK_TEST_UPDATE_ENDPOINT=" + stand_in_.url("/update.json"),
                                    "TAMRISK_TEST_UPDATE_PUBKEY=" + key_->pubkey_setting(),
                                    "TAMRISK_TEST_UPDATE_CA_FILE=" + TestCertificates::shared().ca_cert.string(),
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string()};
    env.insert(env.end(), extra.begin(), extra.end());
    auto d = WindowDriver::start(bundle_.executable, env);
    EXPECT_TRUE(d->wait_for("return document.readyState === 'complete' && !!window.__TAMRISK__;", 60s));
    return d;
  }

  // Waits for the downloaded update, then leaves a device-id run hanging
  // (its process id in tool_).
  void ready_with_a_running_tool(WindowDriver& d) {
    ASSERT_TRUE(d.wait_for(R"(
      if (!window.__asking) {
        window.__asking = true;
        const settle = (ready) => { window.__asking = false; window.__ready = ready; };
        window.__TAMRISK__.invoke('app_update_state', {}).then((s) => settle(s.version === '0.14.44'), () => settle(false));
      }
      return window.__ready === true;
    )", 60s)) << "the update was not downloaded";
    d.execute("window.__TAMRISK__.invoke('connected_device_ids', {}); return null;");
    // The tool's file comes whole (written aside, then renamed).
    ASSERT_TRUE(eventually([&] { return fs::exists(tool_pid_file()); }, WindowDriver::kPageWait)) << "the device-id tool did not start";
    const std::string pid = read_file(tool_pid_file());
    ASSERT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789\n") == std::string::npos) << "the tool wrote " << pid;
    tool_ = std::stoi(pid);
    ASSERT_GT(tool_, 0);
    ASSERT_TRUE(running(tool_));
  }

  fs::path tool_pid_file() const { return root_ / "tool.pid"; }
  fs::path attempt_file() const { return root_ / "data" / "app.tamrisk.desktop" / "UpdateAttempt"; }
  fs::path exe_of(pid_t pid) const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  }

  TempFolder root_;
  std::unique_ptr<MinisignKey> key_;
  Bundle bundle_;
  std::string package_;
  HttpsStandIn stand_in_;
  pid_t tool_ = -1;
};

TEST_F(WayOut, AnInstalledUpdateRestartsThroughTheExitIntoTheNewBuild) {
  x11::Screen screen;
  auto d = launch();
  const pid_t app = d->app_pid();
  d->execute("localStorage.setItem('kept-through-exit', 'yes'); return null;");
  ASSERT_NO_FATAL_FAILURE(ready_with_a_running_tool(*d));
  const pid_t tool = tool_;
  // The old build's window, so that the next one mapped is the new build's.
  ASSERT_TRUE(screen.wait_next_map("Zembra", 120s).has_value());

  d->execute("window.__TAMRISK__.invoke('app_update_now', {}); return null;");
  // The same process becomes the new build.
  ASSERT_TRUE(eventually([&] { return exe_of(app) == bundle_.app_dir / "tamrisk-bin"; }, 120s)) << exe_of(app);
  EXPECT_TRUE(eventually([&] { return !running(tool); }, WindowDriver::kPageWait)) << "the tool outlived the restart";
  EXPECT_EQ(read_file(bundle_.app_dir / "NEXT"), "0.14.44");
  // The old build let its one-instance lock go: the new one opens its own window.
  const auto next = screen.wait_next_map("Zembra", 120s);
  ASSERT_TRUE(next.has_value()) << "the new build showed no window";
  EXPECT_TRUE(running(app)) << "the new build handed over to a first instance that is no more";
  EXPECT_TRUE(eventually([&] { return screen.windows_titled("Zembra").size() == 1; }, 60s));
  screen.request_close(*next);
  ASSERT_TRUE(d->wait_app_exit(120s));
  d.reset();

  // The old build's way out kept what the page stored just before.
  auto again = WindowDriver::start(bundle_.executable, {"XDG_DATA_HOME=" + (root_ / "data").string(),
                                                         "XDG_CACHE_HOME=" + (root_ / "cache").string()});
  ASSERT_TRUE(again->wait_for("return document.readyState === 'complete';", 60s));
  EXPECT_EQ(again->execute("return localStorage.getItem('kept-through-exit');"), "yes");
}

TEST_F(WayOut, QuittingWhileTheUpdateInstallsEndsWithoutARestart) {
  x11::Screen screen;
  auto d = launch({"TAMRISK_TEST_INSTALL_PAUSE_MS=3000"});
  const pid_t app = d->app_pid();
  ASSERT_NO_FATAL_FAILURE(ready_with_a_running_tool(*d));
  const pid_t tool = tool_;
  ASSERT_TRUE(screen.wait_first_map("Zembra", 60s).has_value());

  d->execute("window.__TAMRISK__.invoke('app_update_now', {}); return null;");
  ASSERT_TRUE(eventually([&] { return fs::exists(attempt_file()); }, WindowDriver::kPageWait)) << "the installation did not begin";
  for (auto w : screen.windows_titled("Zembra")) screen.request_close(w);

  // The installation finishes on the way out, and the program stays ended.
  EXPECT_TRUE(d->wait_app_exit(60s)) << "still running as " << exe_of(app);
  EXPECT_EQ(read_file(bundle_.app_dir / "NEXT"), "0.14.44");
  // Killed on the way out; gone once the kernel has ended it.
  EXPECT_TRUE(eventually([&] { return !running(tool); }, WindowDriver::kPageWait)) << "the tool outlived the program";
}

}  // namespace
}  // namespace tamrisk::test
