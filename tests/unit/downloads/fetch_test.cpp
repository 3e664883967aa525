// One package download against the bundled client serving a store made here:
// the saved package and sidecar, the classified failures, the stops, and that
// no partial file outlives the call.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "downloads/fetch.hpp"
#include "downloads/queue.hpp"
#include "shell/headless_app.hpp"
#include "support/appstore.hpp"

namespace tamrisk::downloads {
namespace {

using test::AppStoreFolder;
namespace fs = std::filesystem;

class DownloadApp : public ::testing::Test {
 protected:
  void SetUp() override {
    write_store(AppStoreFolder::app());
    folder_.sign_in("anna@example.com", "secret", "123456");
  }
  void write_store(Json app) {
    folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array({app})}});
  }
  static IpatoolRunner runner() {
    return [](const std::vector<std::string>& args) { return run_ipatool_at(test::ipatool_path(), args); };
  }
  fs::path open_queue() {
    auto f = prepare_downloads(data_, state_, {}, {}, runner());
    if (!f) throw std::runtime_error(f.error().message);
    return *f;
  }
  app::CmdResult<DownloadResult> fetch(const DownloadRequest& r, ToolLookup lookup = [] { return test::ipatool_path(); }) {
    started_ = false;
    return download(app_, state_, r, std::nullopt, started_, runner(), lookup,
                    DownloadTimings{std::chrono::milliseconds(20), std::chrono::milliseconds(60'000)});
  }
  static DownloadRequest request(std::optional<std::string> external = std::nullopt) {
    DownloadRequest r;
    r.name = "Example\x01 app";
    r.bundle_id = "com.example.app";
    r.app_store_id = "123";
    r.external_version_id = std::move(external);
    return r;
  }
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  AppStoreFolder folder_;
  fs::path data_ = folder_.root() / "data";
  shell::HeadlessApp app_{[](std::string_view, std::string_view, const Json&) {}};
  DownloadControl state_;
  std::atomic<bool> started_{false};
};

TEST_F(DownloadApp, SavesTheVerifiedPackageBesideItsSidecar) {
  const fs::path dir = open_queue();
  auto r = fetch(request());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "ready") << r->message;
  EXPECT_EQ(r->version, "1.1");
  EXPECT_EQ(r->external_version_id, "846");
  EXPECT_EQ(r->bytes, fs::file_size(dir / "123.ipa"));
  EXPECT_TRUE(started_.load());
  EXPECT_EQ(names(dir), (std::vector<std::string>{"123.ipa", "123.json"}));
  const Json sidecar = Json::parse(test::read_file(dir / "123.json"));
  EXPECT_EQ(sidecar["accountEmail"], "anna@example.com");
  EXPECT_EQ(sidecar["name"], "Example app");
  EXPECT_EQ(sidecar["externalVersionId"], "846");
  const auto p = state_.progress();
  EXPECT_EQ(p.app_store_id, "123");
  EXPECT_EQ(p.phase, "verifying");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.bytes, r->bytes);

  // An earlier version named by its id; in personal mode the sidecar names no Apple ID.
  state_.personal_mode = true;
  auto older = fetch(request("0845"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->version, "1.0");
  EXPECT_EQ(older->external_version_id, "0845");
  EXPECT_FALSE(Json::parse(test::read_file(dir / "123.json")).contains("accountEmail"));
}

TEST_F(DownloadApp, LeadingZerosAndAnEmptyVersionIdAreSavedUnderTheRequestsId) {
  const fs::path dir = open_queue();
  DownloadRequest r = request("");
  r.app_store_id = "0123";
  auto saved = fetch(r);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->status, "ready") << saved->message;
  EXPECT_EQ(saved->external_version_id, "846") << "the latest version, read from the package";
  EXPECT_EQ(names(dir), (std::vector<std::string>{"0123.ipa", "0123.json"}));
  EXPECT_EQ(Json::parse(test::read_file(dir / "0123.json"))["appStoreId"], "0123");
}

TEST_F(DownloadApp, AClientThatLeavesProcessesBehindIsDoneAtItsExit) {
  const fs::path dir = open_queue();
  const fs::path in_group = folder_.root() / "in-group";
  const fs::path escaped = folder_.root() / "escaped";
  const fs::path client = folder_.root() / "leaving-ipatool";
  test::write_script(client, "#!/bin/sh\nsleep 300 &\necho $! > " + in_group.string() +
                                 "\nsetsid sh -c 'echo $$ > " + escaped.string() + "; exec sleep 300' &\n"
                                 "while [ ! -s " + escaped.string() + " ]; do sleep 0.01; done\n"
                                 "exec " + test::ipatool_path().string() + " \"$@\"\n");
  auto r = fetch(request(), [&] { return std::optional<fs::path>(client); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "ready") << r->message;
  EXPECT_EQ(names(dir), (std::vector<std::string>{"123.ipa", "123.json"}));
  const int left = test::read_pid(in_group);
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(left); }));
  ::kill(test::read_pid(escaped), SIGKILL);
}

TEST_F(DownloadApp, AFailedMoveKeepsTheVerifiedPartialFile) {
  const fs::path dir = open_queue();
  fs::create_directories(dir / "123.ipa" / "inside");
  auto r = fetch(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app::CommandError("save", "Не удалось сохранить проверенный IPA."));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"123.ipa", "123.partial.ipa"}));
  EXPECT_GT(fs::file_size(dir / "123.partial.ipa"), 0u);
}

TEST_F(DownloadApp, ClassifiedFailuresLeaveNoPartialFile) {
  const fs::path dir = open_queue();
  struct Case {
    const char* failure;
    std::optional<std::string> external;
    const char* status;
    const char* code;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"network", std::nullopt, "stop", "network", false},
      {"delisted", std::nullopt, "unavailable", "app_delisted", true},
      {"rate_limit", std::nullopt, "stop", "apple_rate_limit", false},
      {"", "999", "unavailable", "version_unavailable", false},
  };
  for (const auto& c : cases) {
    Json app = AppStoreFolder::app();
    app["failure"] = c.failure;
    if (*c.failure == '\0') app.erase("failure");
    write_store(app);
    auto r = fetch(request(c.external));
    ASSERT_TRUE(r) << c.failure << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.failure;
    EXPECT_EQ(r->code, c.code) << c.failure;
    EXPECT_EQ(r->version_retry, c.retry) << c.failure;
    EXPECT_TRUE(started_.load());
    EXPECT_TRUE(names(dir).empty()) << c.failure;
  }

  Json unlicensed = AppStoreFolder::app();
  unlicensed["licensed"] = Json::array({"bob@example.com"});
  write_store(unlicensed);
  auto refused = fetch(request());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refusal, "license");
  EXPECT_EQ(refused->purchase, "unknown");
  EXPECT_EQ(refused->code, "purchase_unverified");
  EXPECT_FALSE(refused->version_retry);
}

TEST_F(DownloadApp, AStopKillsTheClientAndRemovesThePartialFile) {
  Json slow = AppStoreFolder::app();
  slow["fillBytes"] = 2'000'000;
  write_store(slow);
  // The download stops after its first part: the stop comes while it runs.
  folder_.hold_downloads(true);
  const fs::path dir = open_queue();
  std::thread stopper([this] {
    EXPECT_TRUE(test::eventually([&] { return state_.progress().bytes > 0; }));
    state_.stop = true;
  });
  auto r = fetch(request());
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->message, "Скачивание остановлено. Неполный пакет удалён.");
  EXPECT_TRUE(started_.load());
  EXPECT_GT(state_.progress().bytes, 0u);
  EXPECT_TRUE(names(dir).empty());

  // Still stopped: the next item does not begin.
  auto next = fetch(request());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, "cancelled");
  EXPECT_EQ(next->message, "Очередь остановлена.");
  EXPECT_FALSE(started_.load());
}

TEST_F(DownloadApp, RefusalsBeforeTheClientStarts) {
  auto no_folder = fetch(request());
  EXPECT_EQ(no_folder.error(), app::CommandError("folder", "Сначала подготовьте папку скачивания."));
  DownloadRequest bad = request();
  bad.app_store_id = "0";
  EXPECT_EQ(fetch(bad).error().code, "invalid_app");

  open_queue();
  state_.operation_running->store(true);
  EXPECT_EQ(fetch(request()).error(), app::CommandError("busy", "Уже выполняется другая операция."));
  state_.operation_running->store(false);

  auto missing = fetch(request(), [] { return std::optional<fs::path>(); });
  EXPECT_EQ(missing.error().code, "missing_tool");
  EXPECT_EQ(state_.progress().app_store_id, "123");
  EXPECT_EQ(state_.progress().phase, "requesting");
  EXPECT_FALSE(state_.operation_running->load());
}

TEST_F(DownloadApp, OpenFolderRunsTheOpenerWithTheFolder) {
  const fs::path log = folder_.root() / "opened";
  const fs::path opener = folder_.root() / "opener";
  test::write_script(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + log.string() + "\n");
  EXPECT_EQ(open_download_folder(data_, state_, opener).error(),
            app::CommandError("folder", "Папка скачивания ещё не создана."));
  const fs::path dir = open_queue();
  ASSERT_TRUE(open_download_folder(data_, state_, opener));
  EXPECT_EQ(test::read_file(log), "1|" + dir.string());

  test::write_script(opener, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(open_download_folder(data_, state_, opener).error(), app::CommandError("folder", "Не удалось открыть папку."));
  test::write_script(opener, "#!/bin/sh\nexec sleep 30\n");
  EXPECT_EQ(open_download_folder(data_, state_, opener, std::chrono::milliseconds(200)).error().code, "folder");
}

}  // namespace
}  // namespace tamrisk::downloads
