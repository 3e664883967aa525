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
// hangs (writing its process id first); the release 0.14.44 of the same
// program on a loopback endpoint.
class WayOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    key_ = std::make_unique<MinisignKey>(MinisignKey::make(root_ / "key"));
    bundle_ = make_bundle(root_ / "inst", TAMRISK_APP_PATH);
    write_script(bundle_.tools_bin() / "idevice_id",
                 "#!/bin/sh\necho $$ > \"" + tool_pid_file().string() + "\"\nexec sleep 60\n");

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

  // Waits for the downloaded update, then leaves a device-id run hanging.
  pid_t ready_with_a_running_tool(WindowDriver& d) {
    EXPECT_TRUE(d.wait_for(R"(
      if (!window.__asking) {
        window.__asking = true;
        const settle = (ready) => { window.__asking = false; window.__ready = ready; };
        window.__TAMRISK__.invoke('app_update_state', {}).then((s) => settle(s.version === '0.14.44'), () => settle(false));
      }
      return window.__ready === true;
    )", 60s)) << "the update was not downloaded";
    d.execute("window.__TAMRISK__.invoke('connected_device_ids', {}); return null;");
    EXPECT_TRUE(eventually([&] { return fs::exists(tool_pid_file()) && !read_file(tool_pid_file()).empty(); }, 20s));
    const pid_t tool = std::stoi(read_file(tool_pid_file()));
    EXPECT_TRUE(running(tool));
    return tool;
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
};

TEST_F(WayOut, AnInstalledUpdateRestartsThroughTheExitIntoTheNewBuild) {
  x11::Screen screen;
  auto d = launch();
  const pid_t app = d->app_pid();
  d->execute("localStorage.setItem('kept-through-exit', 'yes'); return null;");
  const pid_t tool = ready_with_a_running_tool(*d);
  // The old build's window, so that the next one mapped is the new build's.
  ASSERT_TRUE(screen.wait_next_map("Zembra", 120s).has_value());

  d->execute("window.__TAMRISK__.invoke('app_update_now', {}); return null;");
  // The same process becomes the new build.
  ASSERT_TRUE(eventually([&] { return exe_of(app) == bundle_.app_dir / "tamrisk-bin"; }, 120s)) << exe_of(app);
  EXPECT_TRUE(eventually([&] { return !running(tool); }, 20s)) << "the tool outlived the restart";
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
  const pid_t tool = ready_with_a_running_tool(*d);
  ASSERT_TRUE(screen.wait_first_map("Zembra", 60s).has_value());

  d->execute("window.__TAMRISK__.invoke('app_update_now', {}); return null;");
  ASSERT_TRUE(eventually([&] { return fs::exists(attempt_file()); }, 20s)) << "the installation did not begin";
  for (auto w : screen.windows_titled("Zembra")) screen.request_close(w);

  // The installation finishes on the way out, and the program stays ended.
  EXPECT_TRUE(d->wait_app_exit(60s)) << "still running as " << exe_of(app);
  EXPECT_EQ(read_file(bundle_.app_dir / "NEXT"), "0.14.44");
  EXPECT_FALSE(running(tool)) << "the tool outlived the program";
}

}  // namespace
}  // namespace tamrisk::test
