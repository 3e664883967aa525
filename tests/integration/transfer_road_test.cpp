// The main road through the commands, as the front end walks it: read the
// source phone, open the queue, download the package while polling its
// progress, install it on the target phone, close the queue; once more in
// front of an installed upstream App Store client, from the sign-in on. One command-line
// tool process plays the window (the queue and the account snapshot live in
// its memory); the bundle holds the bundled App Store client, the fake device
// library and the fake installer tools.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "core/email.hpp"
#include "support/appstore.hpp"
#include "support/https_stand_in.hpp"

namespace tamrisk::test {
namespace {

const std::string kSource = "00008030-001A2B3C4D5E6F70";
const std::string kTarget = "00008101-000A1B2C3D4E5F60";

// A running tamrisk-invoke in script mode: lines in, numbered answers out.
class InvokeSession {
 public:
  InvokeSession(const fs::path& program, const std::vector<std::string>& env)
      : proc_(spawn_piped(program, {"-"}, environment_with(env))) {
    err_reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(proc_.err, buf, sizeof buf)) > 0;) err_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~InvokeSession() {
    if (proc_.in >= 0) ::close(proc_.in);
    if (proc_.pid > 0) {
      ::kill(proc_.pid, SIGKILL);
      ::waitpid(proc_.pid, nullptr, 0);
    }
    if (err_reader_.joinable()) err_reader_.join();
    ::close(proc_.out);
    ::close(proc_.err);
  }

  // Sends a command without waiting; gives its answer's id.
  int send(const std::string& name, const Json& args, bool wait = true) {
    const std::string line = (wait ? "" : "&") + name + " " + args.dump() + "\n";
    if (::write(proc_.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the tool's input is closed");
    return ++sent_;
  }
  // The answer {"ok", "value"} of the line with this id.
  Json answer(int id) {
    while (!answers_.count(id)) {
      const std::string line = read_line();
      const Json j = Json::parse(line);
      answers_[j["id"].get<int>()] = j;
    }
    return answers_[id];
  }
  bool answered(int id) {
    while (!answers_.count(id)) {
      pollfd p{proc_.out, POLLIN, 0};
      if (buffer_.find('\n') == std::string::npos && ::poll(&p, 1, 0) <= 0) return false;
      const Json j = Json::parse(read_line());
      answers_[j["id"].get<int>()] = j;
    }
    return true;
  }
  Json call(const std::string& name, const Json& args = Json::object()) { return answer(send(name, args)); }
  // Ends the tool as the window program's exit does, whatever runs, and
  // waits for its end.
  void quit() {
    const std::string line = "!quit\n";
    if (::write(proc_.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the tool's input is closed");
    ::close(proc_.in);
    proc_.in = -1;
    ::waitpid(proc_.pid, nullptr, 0);
    proc_.pid = -1;
  }
  // Kills the tool at once, as a crash or the end of the user's session does.
  void kill_now() {
    ::kill(proc_.pid, SIGKILL);
    ::waitpid(proc_.pid, nullptr, 0);
    proc_.pid = -1;
  }
  // Ends the session; the events the tool wrote on standard error.
  std::vector<Json> finish() {
    ::close(proc_.in);
    proc_.in = -1;
    int status = 0;
    ::waitpid(proc_.pid, &status, 0);
    proc_.pid = -1;
    err_reader_.join();
    std::vector<Json> events;
    for (const auto& l : lines(err_)) {
      auto j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("event")) events.push_back(j);
    }
    return events;
  }

 private:
  std::string read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(proc_.out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the tool ended early: " + err_);
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  PipedProgram proc_;
  std::thread err_reader_;
  std::string err_;
  std::string buffer_;
  std::map<int, Json> answers_;
  int sent_ = 0;
};

class TransferRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Json app = AppStoreFolder::app();
    app["fillBytes"] = 1'000'000;
    folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array({app})}});
    const fs::path fake = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
    fs::copy_file(fake, bundle_.tools_lib() / "libimobiledevice-1.0.so.6");
    fs::copy_file(fake, bundle_.tools_lib() / "libplist-2.0.so.3");
    for (const char* tool : {"ideviceinstaller", "idevice_id", "ideviceinfo"})
      install_fake(std::string("install/") + tool, bundle_.tools_bin(), tool);
    fs::create_directories(phone_);
    write_file(phone_ / "devices", kTarget + "\n");
    write_file(phone_ / "list", "absent\npresent\n");  // not there before, there after
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + (folder_.root() / "data").string(), "TAMRISK_FAKE_INSTALL=" + phone_.string(),
            "FAKE_IMD_DEVICES=*",
            "FAKE_IMD_RESULT_FILE=" + (fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "road-source-phone.xml").string(),
            "DISPLAY=", "WAYLAND_DISPLAY="};
  }
  fs::path app_data() const { return folder_.root() / "data" / "app.tamrisk.desktop"; }
  // Opens a download queue on the source phone and downloads `request`,
  // polling its progress into `polls` meanwhile. The store's stand-in holds
  // the download after its first part until `release` once a poll has seen
  // it under way.
  static Json download_from_source(InvokeSession& s, const Json& request, std::vector<Json>& polls,
                                   const std::function<void()>& release) {
    const Json id =
        s.call("transfer_begin", {{"action", "download"}, {"udid", kSource}, {"requests", {request}}, {"attempt", nullptr}});
    EXPECT_TRUE(id["ok"]) << id.dump();
    const int download =
        s.send("download_app", {{"queueId", id["value"]}, {"request", request}, {"purchaseAccount", nullptr}}, false);
    bool held = true;
    while (!s.answered(download)) {
      polls.push_back(s.call("download_progress")["value"]);
      if (held && under_way(polls.back())) {
        release();
        held = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (held) release();
    return s.answer(download);
  }
  static bool under_way(const Json& p) {
    return p["phase"] == "downloading" && p["percent"].is_number() && p["percent"] > 0 && p["percent"] < 100 &&
           p["totalBytes"].is_number() && p["totalBytes"] > 900'000;
  }
  // Opens an installation queue on the target phone and installs `request` there.
  static Json install_on_target(InvokeSession& s, const Json& request) {
    const Json id =
        s.call("transfer_begin", {{"action", "install"}, {"udid", kTarget}, {"requests", {request}}, {"attempt", nullptr}});
    EXPECT_TRUE(id["ok"]) << id.dump();
    EXPECT_EQ(s.call("prepare_installation")["ok"], true);
    return s.call("install_app", {{"queueId", id["value"]}, {"request", request}, {"udid", kTarget}});
  }
  std::vector<std::string> installer_calls() const {
    std::vector<std::string> out;
    for (const auto& l : lines(read_file(phone_ / "calls")))
      if (l.find(" install ") != std::string::npos) out.push_back(l);
    return out;
  }

  AppStoreFolder folder_;
  Bundle bundle_ = invoke_bundle_with_client(folder_.root() / "bundle");
  fs::path phone_ = folder_.root() / "phone";
};

TEST_F(TransferRoad, FromTheSourcePhoneToTheTargetAndAgainFromTheSavedPackage) {
  folder_.sign_in("anna@example.com", "secret", "123456");
  InvokeSession s(bundle_.executable, env());

  const Json apps = s.call("list_apps", {{"udid", kSource}});
  ASSERT_TRUE(apps["ok"]) << apps.dump();
  ASSERT_EQ(apps["value"].size(), 1u) << apps.dump();
  const Json& listed = apps["value"][0];
  EXPECT_EQ(listed["appStoreId"], "123");
  const Json expected = {{"dsid", listed["accountDsid"]},
                         {"emailHash", listed["accountEmailHash"]},
                         {"bindingToken", listed["accountBinding"]}};
  EXPECT_EQ(expected["emailHash"], *util::email_hash("anna@example.com"));
  const Json request = {{"name", "Example"},       {"bundleId", "com.example.app"}, {"appStoreId", "123"},
                        {"expectedAccount", expected}, {"externalVersionId", nullptr},  {"version", nullptr}};

  const Json folder = s.call("prepare_downloads", {{"mode", "service"},
                                                   {"useSaved", false},
                                                   {"expectedAccount", expected},
                                                   {"savedAccount", nullptr}});
  ASSERT_TRUE(folder["ok"]) << folder.dump();
  const fs::path dir = folder["value"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), app_data() / "Downloads");

  std::vector<Json> polls;
  folder_.hold_downloads(true);
  const Json fetched = download_from_source(s, request, polls, [&] { folder_.hold_downloads(false); });
  ASSERT_TRUE(fetched["ok"]) << fetched.dump();
  EXPECT_EQ(fetched["value"]["status"], "ready") << fetched.dump();
  EXPECT_EQ(fetched["value"]["version"], "1.1");
  EXPECT_EQ(fetched["value"]["started"], true);
  const bool saw_running = std::any_of(polls.begin(), polls.end(), [](const Json& p) {
    return p["appStoreId"] == "123" && under_way(p);
  });
  EXPECT_TRUE(saw_running) << polls.size();
  EXPECT_TRUE(fs::exists(dir / "123.ipa"));
  EXPECT_EQ(Json::parse(read_file(dir / "123.json"))["accountEmail"], "anna@example.com");
  EXPECT_FALSE(fs::exists(dir / "123.partial.ipa"));

  const Json installed = install_on_target(s, request);
  ASSERT_TRUE(installed["ok"]) << installed.dump();
  EXPECT_EQ(installed["value"]["status"], "installed") << installed.dump();
  EXPECT_EQ(installed["value"]["started"], true);
  EXPECT_EQ(s.call("end_transfer")["value"], nullptr);
  const auto events = s.finish();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) {
    return e["event"] == "installation-progress" && e["payload"]["bundleId"] == "com.example.app";
  }));
  EXPECT_EQ(installer_calls(), std::vector<std::string>{"ideviceinstaller -u " + kTarget + " install " +
                                                        (dir / "123.ipa").string()});
  EXPECT_EQ(Json::parse(read_file(app_data() / "installation-counts.json")), Json({{"123", 1}}));
  EXPECT_TRUE(fs::exists(dir / "123.ipa"));  // the package stays for later transfers

  // Again, from the saved package of the Apple ID: nothing is downloaded.
  write_file(phone_ / "list_count", "0");
  InvokeSession again(bundle_.executable, env());
  const Json saved = again.call("prepare_downloads", {{"mode", nullptr},
                                                      {"useSaved", true},
                                                      {"expectedAccount", nullptr},
                                                      {"savedAccount", "Anna@Example.com"}});
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  Json plain = request;
  plain["expectedAccount"] = nullptr;
  const Json begin =
      again.call("transfer_begin", {{"action", "install"}, {"udid", kTarget}, {"requests", {plain}}, {"attempt", nullptr}});
  ASSERT_TRUE(begin["ok"]) << begin.dump();
  const Json refused = again.call("download_app", {{"queueId", begin["value"]}, {"request", plain}, {"purchaseAccount", nullptr}});
  EXPECT_EQ(refused["value"]["code"], "saved_only") << refused.dump();
  const Json second = again.call("install_app", {{"queueId", begin["value"]}, {"request", plain}, {"udid", kTarget}});
  EXPECT_EQ(second["value"]["status"], "installed") << second.dump();
  EXPECT_EQ(again.call("end_transfer")["value"], nullptr);
  again.finish();
  EXPECT_FALSE(fs::exists(saved["value"].get<std::string>()));  // the empty folder of the second queue went
  EXPECT_EQ(installer_calls().size(), 2u);
  EXPECT_EQ(installer_calls().back(), installer_calls().front());
  EXPECT_EQ(Json::parse(read_file(app_data() / "installation-counts.json")), Json({{"123", 2}}));
}

TEST_F(TransferRoad, InstallAppNeedsAQueueAndAPhone) {
  InvokeSession s(bundle_.executable, env());
  const Json request = {{"name", "Example"}, {"bundleId", "com.example.app"}, {"appStoreId", "123"}};
  const Json no_queue = s.call("install_app", {{"queueId", "q"}, {"request", request}, {"udid", kTarget}});
  EXPECT_EQ(no_queue["value"], Json({{"code", "account"}, {"message", "Начните перенос заново, чтобы проверить аккаунт копии."}}));
  const Json bad_phone = s.call("install_app", {{"queueId", "q"}, {"request", request}, {"udid", kTarget + "0"}});
  EXPECT_EQ(bad_phone["value"]["code"], "invalid");
  const Json no_id = s.call("install_app", {{"request", request}, {"udid", kTarget}});
  EXPECT_EQ(no_id["ok"], false);
  EXPECT_TRUE(no_id["value"].is_string()) << no_id.dump();  // the bridge's own argument error
  s.finish();
  EXPECT_FALSE(fs::exists(phone_ / "calls"));  // no device tool ran
}

TEST_F(TransferRoad, AStopOrADroppedConnectionLeavesNoPartialFile) {
  Json slow = AppStoreFolder::app();
  slow["fillBytes"] = 1'000'000;
  folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array({slow})}});
  // The download stops after its first part: the stop comes while it runs.
  folder_.hold_downloads(true);
  folder_.sign_in("anna@example.com", "secret", "123456");
  InvokeSession s(bundle_.executable, env());
  const Json request = {{"name", "Example"}, {"bundleId", "com.example.app"}, {"appStoreId", "123"}};
  const Json folder = s.call("prepare_downloads", {{"useSaved", false}});
  ASSERT_TRUE(folder["ok"]) << folder.dump();
  const fs::path dir = folder["value"].get<std::string>();

  const int download = s.send("download_app", {{"queueId", "q"}, {"request", request}}, false);
  while (s.call("download_progress")["value"]["bytes"] == 0 && !s.answered(download))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.call("cancel_downloads")["value"], nullptr);
  const Json stopped = s.answer(download);
  EXPECT_EQ(stopped["value"]["status"], "cancelled") << stopped.dump();
  folder_.hold_downloads(false);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(s.call("end_transfer")["value"], nullptr);

  Json broken = AppStoreFolder::app();
  broken["failure"] = "network";
  folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array({broken})}});
  const Json next = s.call("prepare_downloads", {{"useSaved", false}});
  ASSERT_TRUE(next["ok"]) << next.dump();
  const Json failed = s.call("download_app", {{"queueId", "q"}, {"request", request}});
  EXPECT_EQ(failed["value"]["status"], "stop") << failed.dump();
  EXPECT_EQ(failed["value"]["code"], "network");
  EXPECT_TRUE(fs::is_empty(next["value"].get<std::string>()));
}

// Polls the sign-in's status until it reaches `phase` (or ends otherwise).
Json login_reaches(InvokeSession& s, const std::string& phase) {
  Json status;
  eventually(
      [&] {
        status = s.call("apple_login_status")["value"];
        const std::string now = status["phase"];
        return now == phase || now == "error" || now == "success" || now == "cancelled";
      },
      // As long as a busy machine needs: the client's own limits end a sign-in
      // that hangs.
      std::chrono::seconds(300));
  return status;
}

TEST_F(TransferRoad, ThroughAnInstalledUpstreamClientFromTheSignInToTheTargetPhone) {
  FakeUpstream fake;
  fake.account("anna@example.com", "secret", "123456");
  fake.app("123", "com.example.app", {{"845", "1.0"}, {"846", "1.1"}}, 1'000'000);
  HttpsStandIn lookup;
  lookup.server().Get("/lookup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"resultCount":1,"results":[{"wrapperType":"software","trackId":123,"trackName":"Example"}]})",
                    "text/javascript; charset=utf-8");
  });
  lookup.start();
  std::vector<std::string> environment = env();
  environment.push_back("TAMRISK_TEST_STORE_LOOKUP_ORIGIN=" + lookup.url(""));
  environment.push_back("TAMRISK_TEST_STORE_LOOKUP_CA_FILE=" + TestCertificates::shared().ca_cert.string());
  environment.push_back("TAMRISK_INVOKE_PREPARE=1");  // as the window does at start
  InvokeSession s(bundle_.executable, environment);

  // The preparation checks upstream; then the sign-in asks for the code.
  ASSERT_TRUE(eventually([&] { return s.call("login_prepare_status")["value"]["state"] == "ready"; },
                         std::chrono::seconds(60)))
      << s.call("login_prepare_status").dump();
  const Json begun = s.call("apple_login_begin");
  ASSERT_TRUE(begun["ok"]) << begun.dump();
  const Json session = begun["value"]["sessionId"];
  for (const auto& [phase, answer] : std::vector<std::pair<std::string, std::string>>{
           {"email", "anna@example.com"}, {"password", "secret"}, {"code", "123456"}}) {
    ASSERT_EQ(login_reaches(s, phase)["phase"], phase) << s.call("apple_login_diagnostics").dump();
    ASSERT_EQ(s.call("apple_login_input", {{"sessionId", session}, {"value", answer}})["ok"], true);
  }
  ASSERT_EQ(login_reaches(s, "success")["phase"], "success") << s.call("apple_login_diagnostics").dump();
  const Json account = s.call("apple_account")["value"];
  EXPECT_EQ(account["available"], true) << account.dump();
  EXPECT_EQ(account["emailHash"], *util::email_hash("anna@example.com"));

  // Availability, then the package with its progress, then the target phone.
  const Json available = s.call("store_availability", {{"ids", {"123"}}, {"country", "us"}});
  ASSERT_TRUE(available["ok"]) << available.dump();
  EXPECT_EQ(available["value"][0]["status"], "available") << available.dump();
  const Json listed = s.call("list_apps", {{"udid", kSource}})["value"][0];
  const Json request = {{"name", "Example"},
                        {"bundleId", "com.example.app"},
                        {"appStoreId", "123"},
                        {"expectedAccount",
                         {{"dsid", listed["accountDsid"]},
                          {"emailHash", listed["accountEmailHash"]},
                          {"bindingToken", listed["accountBinding"]}}},
                        {"externalVersionId", nullptr},
                        {"version", nullptr}};
  const Json folder = s.call("prepare_downloads", {{"mode", "service"},
                                                   {"useSaved", false},
                                                   {"expectedAccount", request["expectedAccount"]},
                                                   {"savedAccount", nullptr}});
  ASSERT_TRUE(folder["ok"]) << folder.dump();
  const fs::path dir = folder["value"].get<std::string>();
  std::vector<Json> polls;
  fake.set("apps/123/hold", "");
  const Json fetched = download_from_source(s, request, polls, [&] { fs::remove(fake.apple() / "apps" / "123" / "hold"); });
  ASSERT_EQ(fetched["value"]["status"], "ready") << fetched.dump();
  EXPECT_EQ(fetched["value"]["version"], "1.1");
  EXPECT_TRUE(std::any_of(polls.begin(), polls.end(), under_way)) << "no progress was seen in " << polls.size() << " polls";
  EXPECT_TRUE(fs::exists(dir / "123.ipa"));

  const Json installed = install_on_target(s, request);
  EXPECT_EQ(installed["value"]["status"], "installed") << installed.dump();
  EXPECT_EQ(s.call("end_transfer")["value"], nullptr);
  s.finish();
  EXPECT_EQ(installer_calls().size(), 1u);
  EXPECT_EQ(fake.calls().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tamrisk::test

namespace tamrisk::test {
namespace {

// Today's upstream through the commands, as the window meets it: an old
// release refused by the preparation, a sign-in whose files cannot be fetched,
// the one-time first preparation told apart from the sign-ins after it, every
// wrong-password text, the echo of what was typed, the download refusals with
// their own reasons (Apple's server failing among them), a stop that leaves
// nothing of the package behind, a sign-out with nothing stored, and nothing
// of upstream left running. The sign-in runs with its own time limits: the
// stand-in is held where the test looks, never raced against a limit.
constexpr const char* kFirstPreparation =
    "Готовим первый вход. Это нужно один раз на этом компьютере и может занять несколько минут.";

// Answers the prompts of one sign-in, up to its end (the status then).
void sign_in(InvokeSession& s, const std::string& email, const std::string& password,
             const std::optional<std::string>& code, Json& ended) {
  const Json begun = s.call("apple_login_begin");
  ASSERT_TRUE(begun["ok"]) << begun.dump();
  const Json id = begun["value"]["sessionId"];
  std::vector<std::pair<std::string, std::string>> steps = {{"email", email}, {"password", password}};
  if (code) steps.emplace_back("code", *code);
  for (const auto& [phase, answer] : steps) {
    ended = login_reaches(s, phase);
    if (ended["phase"] != phase) return;
    ASSERT_EQ(s.call("apple_login_input", {{"sessionId", id}, {"value", answer}})["ok"], true) << phase;
  }
  ended = login_reaches(s, "success");
}

// A sign-in held by the stand-in once it said that it prepares, until the
// status shows `shown`; then it goes on to its end.
void held_sign_in(InvokeSession& s, const FakeUpstream& fake, const std::string& password, const std::string& shown,
                  Json& ended) {
  fake.set("hold", "");
  const Json begun = s.call("apple_login_begin");
  ASSERT_TRUE(begun["ok"]) << begun.dump();
  const Json id = begun["value"]["sessionId"];
  for (const auto& [phase, answer] : std::vector<std::pair<std::string, std::string>>{
           {"email", "anna@example.com"}, {"password", password}}) {
    ASSERT_EQ(login_reaches(s, phase)["phase"], phase) << s.call("apple_login_diagnostics").dump();
    ASSERT_EQ(s.call("apple_login_input", {{"sessionId", id}, {"value", answer}})["ok"], true) << phase;
  }
  Json status;
  ASSERT_TRUE(eventually([&] {
    status = s.call("apple_login_status")["value"];
    return status["phase"] == "waiting" && status["message"] == shown && fs::exists(fake.apple() / "held");
  }, std::chrono::seconds(60)))
      << status.dump();
  fs::remove(fake.apple() / "hold");
  ended = login_reaches(s, "success");
}

TEST_F(TransferRoad, ThroughTodaysUpstreamEachFailureKeepsItsReason) {
  FakeUpstream fake;
  fake.account("anna@example.com", "secret", "123456");
  fake.set("children", "");
  fake.set("version", "2.3.1");
  fake.app("200", "com.example.paid");
  fake.set("apps/200/licensed", "someone@example.com\n");
  fake.app("400", "com.example.dropped");
  fake.set("apps/400/failure", "network");
  fake.app("500", "com.example.expired");
  fake.set("apps/500/failure", "expired");
  fake.app("600", "com.example.server");
  fake.set("apps/600/failure", "server");
  fake.app("700", "com.example.slow", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/700/hold", "");  // its download stops after the first part
  std::vector<std::string> environment = env();
  environment.push_back("TAMRISK_INVOKE_PREPARE=1");  // as the window does at start
  InvokeSession s(bundle_.executable, environment);

  ASSERT_EQ(s.call("login_prepare_retry")["ok"], true);
  Json prepared;
  ASSERT_TRUE(eventually([&] {
    prepared = s.call("login_prepare_status")["value"];
    return prepared["reason"].is_string();
  }, std::chrono::seconds(60)));
  EXPECT_NE(prepared["reason"].get<std::string>().find("ipatool 2.3.1 устарел: Apple больше не принимает вход"),
            std::string::npos)
      << prepared.dump();
  fake.set("version", "2.6.0");
  fs::copy_file(fake.program(), fake.root() / "bin" / "ipatool.new");
  fs::permissions(fake.root() / "bin" / "ipatool.new", fs::perms(0755));
  fs::rename(fake.root() / "bin" / "ipatool.new", fake.program());
  ASSERT_EQ(s.call("login_prepare_retry")["ok"], true);
  ASSERT_TRUE(eventually([&] { return s.call("login_prepare_status")["value"]["state"] == "ready"; },
                         std::chrono::seconds(60)))
      << s.call("login_prepare_status").dump();
  const Json signed_out = s.call("apple_logout", {{"deletePackages", false}});
  EXPECT_EQ(signed_out["ok"], true) << "nothing stored is signed out: " << signed_out.dump();

  Json ended;
  // The files that sign the sign-in cannot be fetched: the user is told so,
  // and that the server limits them when it does; never that the password
  // is to be checked.
  const struct {
    const char* file;
    const char* failure;
    const char* message;
  } unfetched[] = {
      {"assets_failure", "range 429 Too Many Requests",
       "Не удалось скачать файлы для входа: Apple временно ограничила скачивание."},
      {"assets_failure", "open 503 Service Unavailable", "Не удалось скачать файлы для входа."},
      {"runtime_failure", "dns", "Не удалось скачать файлы для входа."},
  };
  for (const auto& u : unfetched) {
    SCOPED_TRACE(u.failure);
    fake.set(u.file, u.failure);
    ASSERT_NO_FATAL_FAILURE(sign_in(s, "anna@example.com", "secret", std::nullopt, ended));
    EXPECT_EQ(ended["reason"], "prepare_failed") << ended.dump();
    EXPECT_EQ(ended["message"].get<std::string>().rfind(u.message, 0), 0u) << ended.dump();
    fs::remove(fake.apple() / u.file);
  }

  // The first sign-in that fetches them is the one-time first preparation,
  // however long it takes; the later ones, which upstream also says it
  // prepares, are not (the client's output after the password tells).
  fake.set("refusal", "http200");
  ASSERT_NO_FATAL_FAILURE(held_sign_in(s, fake, "wrong", kFirstPreparation, ended));
  EXPECT_EQ(ended["reason"], "password_wrong") << ended.dump();
  EXPECT_NE(s.call("apple_login_diagnostics")["value"].get<std::string>().find("preparing authentication"),
            std::string::npos);
  for (const std::string refusal : {"check", "forgot"}) {
    SCOPED_TRACE(refusal);
    fake.set("refusal", refusal);
    ASSERT_NO_FATAL_FAILURE(sign_in(s, "anna@example.com", "wrong", std::nullopt, ended));
    EXPECT_EQ(ended["reason"], "password_wrong") << ended.dump();
    const std::string said = s.call("apple_login_diagnostics")["value"];
    EXPECT_EQ(said.find("preparing authentication"), std::string::npos) << said;
  }
  // What was typed, repeated as typed or escaped (a URL path, JSON with
  // upper-case hex, the sign-in request's property list), shows nowhere in
  // the window's diagnostics.
  const std::string typed = "Pa55 w&<0rd>+'!";
  for (const std::string echo : {"echo", "echo_path_lower", "echo_json_upper", "echo_plist"}) {
    SCOPED_TRACE(echo);
    fake.account("echo@example.com", typed, "123456", echo);
    ASSERT_NO_FATAL_FAILURE(sign_in(s, "echo@example.com", typed, "123456", ended));
    EXPECT_EQ(ended["phase"], "error") << ended.dump();
    const std::string diagnostics = s.call("apple_login_diagnostics")["value"];
    for (const char* part : {"Pa55", "0rd", "%20w", "&amp;", "&lt;", "123456"})
      EXPECT_EQ(diagnostics.find(part), std::string::npos) << part << " in " << diagnostics;
  }
  ASSERT_NO_FATAL_FAILURE(sign_in(s, "anna@example.com", "secret", "123456", ended));
  ASSERT_EQ(ended["phase"], "success") << ended.dump();

  const Json folder = s.call("prepare_downloads", {{"mode", "service"},
                                                   {"useSaved", false},
                                                   {"expectedAccount", nullptr},
                                                   {"savedAccount", nullptr}});
  ASSERT_TRUE(folder["ok"]) << folder.dump();
  const fs::path dir = folder["value"].get<std::string>();
  const auto request = [](const char* id) {
    return Json{{"name", "Example"}, {"bundleId", "com.example.x"}, {"appStoreId", id},
                {"externalVersionId", nullptr}, {"version", nullptr}};
  };
  const auto begin = [&](const char* id) {
    const Json q = s.call("transfer_begin", {{"action", "download"}, {"udid", kSource}, {"requests", {request(id)}},
                                            {"attempt", nullptr}});
    EXPECT_TRUE(q["ok"]) << q.dump();
    return q["value"];
  };
  const struct {
    const char* id;
    const char* status;
    std::optional<std::string> code;  // none: the licence refusal
    const char* message;              // its start, or nullptr
  } refusals[] = {{"200", "unavailable", std::nullopt, nullptr},
                  {"400", "stop", "network", "Ошибка соединения с Apple."},
                  {"500", "stop", "apple_login", nullptr},
                  {"600", "stop", "network", "Сервер Apple ответил ошибкой."}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    const Json got = s.call("download_app", {{"queueId", begin(r.id)}, {"request", request(r.id)}, {"purchaseAccount", nullptr}});
    EXPECT_EQ(got["value"]["status"], r.status) << got.dump();
    if (r.code) {
      EXPECT_EQ(got["value"]["code"], *r.code) << got.dump();
    } else {
      EXPECT_EQ(got["value"]["refusal"], "license") << got.dump();
    }
    if (r.message) {
      EXPECT_EQ(got["value"]["message"].get<std::string>().rfind(r.message, 0), 0u) << got.dump();
    }
  }
  // A stop while the package comes: nothing of it stays, upstream's own part
  // file included.
  const int slow = s.send("download_app", {{"queueId", begin("700")}, {"request", request("700")}, {"purchaseAccount", nullptr}},
                          false);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "700.partial.ipa.tmp") || s.answered(slow); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(s.call("cancel_downloads")["value"], nullptr);
  EXPECT_EQ(s.answer(slow)["value"]["status"], "cancelled") << s.answer(slow).dump();
  EXPECT_TRUE(fs::is_empty(dir)) << "left: " << (fs::directory_iterator(dir) == fs::directory_iterator()
                                                      ? std::string()
                                                      : fs::directory_iterator(dir)->path().string());
  EXPECT_EQ(s.call("end_transfer")["value"], nullptr);
  s.finish();

  EXPECT_FALSE(fs::exists(fake.apple() / "dbus-daemons")) << "upstream launched a bus daemon";
  for (const auto& l : lines(read_file(fake.apple() / "children.pids"))) {
    const int pid = std::stoi(l);
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "left running: " << pid;
    ::kill(pid, SIGKILL);
  }
}

// Today's upstream downloading a package slowly, with a queue started for it.
class UpstreamDownload {
 public:
  UpstreamDownload() {
    fake.account("anna@example.com", "secret", "123456");
    fake.app("700", "com.example.slow", {{"845", "1.0"}}, 2'000'000);
    fake.set("apps/700/hold", "");  // its download stops after the first part
    fake.sign_in("anna@example.com", "secret", "123456");
  }
  ~UpstreamDownload() {
    // Whatever a failing test left running goes with it.
    for (int pid : fake.pids("children.pids"))
      if (FakeUpstream::left_running(pid)) ::kill(pid, SIGKILL);
  }
  // Opens a queue and starts the download without waiting for its answer;
  // the queue folder once upstream writes its part file in it.
  fs::path start(InvokeSession& s) {
    const Json folder = s.call("prepare_downloads", {{"useSaved", false}});
    EXPECT_TRUE(folder["ok"]) << folder.dump();
    const fs::path dir = folder["value"].get<std::string>();
    const Json q = s.call("transfer_begin",
                          {{"action", "download"}, {"udid", kSource}, {"requests", {request}}, {"attempt", nullptr}});
    EXPECT_TRUE(q["ok"]) << q.dump();
    answer = s.send("download_app", {{"queueId", q["value"]}, {"request", request}, {"purchaseAccount", nullptr}}, false);
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "700.partial.ipa.tmp"); }, std::chrono::seconds(60)));
    return dir;
  }
  // Whether the child of the last run the stand-in started runs, in the
  // session of its own it left for.
  bool last_child_running() const {
    const auto pids = fake.pids("children.pids");
    return !pids.empty() && FakeUpstream::left_running(pids.back());
  }
  // Whether nothing the stand-in started runs any more.
  bool nothing_left() const {
    const auto pids = fake.pids("children.pids");
    return std::none_of(pids.begin(), pids.end(), FakeUpstream::left_running);
  }

  FakeUpstream fake;
  const Json request = {{"name", "Example"},           {"bundleId", "com.example.slow"}, {"appStoreId", "700"},
                        {"externalVersionId", nullptr}, {"version", nullptr}};
  int answer = 0;
};

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out += it->path().filename().string() + " ";
  return out;
}

// What a download through upstream leaves when it ends with the program is
// upstream's own part file ("<id>.partial.ipa.tmp") in the queue's folder.
// The next queue removes it, and the folder it leaves empty; the program's
// exit leaves none. A folder the program did not make keeps its files,
// however it and they are named.
TEST_F(TransferRoad, NothingOfADownloadThatEndedWithTheProgramStays) {
  UpstreamDownload road;
  const fs::path users = app_data() / "Downloads" / "3f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  write_file(users / "5.partial.ipa", "mine");
  write_file(users / "5.partial.ipa.tmp", "mine too");
  fs::path killed;
  {
    InvokeSession s(bundle_.executable, env());
    killed = road.start(s);
    const int upstream = read_pid(road.fake.apple() / "download.pid");
    const pid_t client = ::getpgid(upstream);
    ASSERT_GT(client, 1);
    s.kill_now();
    // What was left of the program goes as well, as at the end of a session.
    ::kill(-client, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_exists(upstream); }));
  }
  ASSERT_TRUE(fs::exists(killed / "700.partial.ipa.tmp")) << "upstream left no part file";

  {
    InvokeSession s(bundle_.executable, env());
    const fs::path dir = road.start(s);
    EXPECT_FALSE(fs::exists(killed)) << "left: " << listing(killed);
    EXPECT_EQ(read_file(users / "5.partial.ipa"), "mine");
    EXPECT_EQ(read_file(users / "5.partial.ipa.tmp"), "mine too");
    s.quit();
    EXPECT_FALSE(fs::exists(dir)) << "left: " << listing(dir);
  }

  // The folder of the marks made a link to someone's folder: the clean-up
  // reads and writes nothing through it, so no queue can be marked.
  const fs::path theirs = folder_.root() / "theirs";
  write_file(theirs / "letter.txt", "mine");
  write_file(theirs / "Downloads-1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d", "");
  fs::remove_all(app_data() / "queue-folders");
  fs::create_directory_symlink(theirs, app_data() / "queue-folders");
  InvokeSession s(bundle_.executable, env());
  const Json refused = s.call("prepare_downloads", {{"useSaved", false}});
  EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 2) << listing(theirs);
  EXPECT_TRUE(fs::exists(theirs / "letter.txt"));
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["value"]["code"], "folder") << refused.dump();
  s.quit();
}

// The client is asked to end before it is killed, and ends upstream and what
// upstream started, also in a session of its own, which a kill of the
// client's process group misses: a stop, and the program's exit while a
// download or the sign-in preparation runs, leave nothing of them running.
TEST_F(TransferRoad, NothingOfTheAppStoreRoadOutlivesAStopOrTheExit) {
  UpstreamDownload road;
  road.fake.set("children", "setsid");
  {
    InvokeSession s(bundle_.executable, env());
    road.start(s);
    ASSERT_TRUE(eventually([&] { return road.last_child_running(); }));
    EXPECT_EQ(s.call("cancel_downloads")["value"], nullptr);
    EXPECT_EQ(s.answer(road.answer)["value"]["status"], "cancelled") << s.answer(road.answer).dump();
    EXPECT_FALSE(road.fake.pids("children.pids").empty());
    EXPECT_TRUE(eventually([&] { return road.nothing_left(); })) << "after the stop";
    EXPECT_EQ(s.call("end_transfer")["value"], nullptr);
    s.finish();
  }
  {
    InvokeSession s(bundle_.executable, env());
    road.start(s);
    ASSERT_TRUE(eventually([&] { return road.last_child_running(); }));
    s.quit();
    EXPECT_TRUE(eventually([&] { return road.nothing_left(); })) << "after the exit";
  }
  std::error_code ec;
  fs::remove(road.fake.apple() / "children.pids", ec);
  road.fake.set("info_hang", "");
  std::vector<std::string> environment = env();
  environment.push_back("TAMRISK_INVOKE_PREPARE=1");
  InvokeSession s(bundle_.executable, environment);
  ASSERT_TRUE(eventually([&] { return road.last_child_running(); }, std::chrono::seconds(60)))
      << "the preparation's run did not start";
  s.quit();
  EXPECT_TRUE(eventually([&] { return road.nothing_left(); })) << "after the exit";
}

}  // namespace
}  // namespace tamrisk::test

namespace tamrisk::test {
namespace {

// A program that ends without a word (killed, crashed, its session ended)
// leaves nothing of the App Store road running: the client notices that
// what started it is gone (its parent, its terminal) and ends upstream and
// everything upstream started, also in a session of its own, as on a
// termination: while it downloads, and while it signs in, which has no time
// limit of its own in the client.
TEST_F(TransferRoad, NothingOfTheAppStoreRoadOutlivesAKilledProgram) {
  UpstreamDownload road;
  road.fake.set("children", "setsid");
  const auto all_gone = [&](const SeenProcess& client, const SeenProcess& upstream) {
    return eventually([&] { return !client.running() && !upstream.running() && road.nothing_left(); });
  };
  {
    InvokeSession s(bundle_.executable, env());
    road.start(s);
    ASSERT_TRUE(eventually([&] { return road.last_child_running(); }));
    const SeenProcess upstream = SeenProcess::of(read_pid(road.fake.apple() / "download.pid"));
    const SeenProcess client = SeenProcess::of(upstream.parent);
    s.kill_now();
    EXPECT_TRUE(all_gone(client, upstream)) << "while it downloads";
  }
  std::vector<std::string> environment = env();
  environment.push_back("TAMRISK_INVOKE_PREPARE=1");
  InvokeSession s(bundle_.executable, environment);
  ASSERT_TRUE(eventually([&] { return s.call("login_prepare_status")["value"]["state"] == "ready"; },
                         std::chrono::seconds(60)))
      << s.call("login_prepare_status").dump();
  road.fake.set("hold", "");  // the sign-in waits once upstream said that it prepares
  const Json begun = s.call("apple_login_begin");
  ASSERT_TRUE(begun["ok"]) << begun.dump();
  for (const auto& [phase, answer] : std::vector<std::pair<std::string, std::string>>{
           {"email", "anna@example.com"}, {"password", "secret"}}) {
    ASSERT_EQ(login_reaches(s, phase)["phase"], phase) << s.call("apple_login_diagnostics").dump();
    ASSERT_EQ(s.call("apple_login_input", {{"sessionId", begun["value"]["sessionId"]}, {"value", answer}})["ok"], true);
  }
  const SeenProcess upstream = SeenProcess::of(read_pid(road.fake.apple() / "held"));
  const SeenProcess client = SeenProcess::of(upstream.parent);
  ASSERT_TRUE(road.last_child_running());
  s.kill_now();
  EXPECT_TRUE(all_gone(client, upstream)) << "while it signs in";
  fs::remove(road.fake.apple() / "hold");
}

}  // namespace
}  // namespace tamrisk::test
