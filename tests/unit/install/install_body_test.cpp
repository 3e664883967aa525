/*
 * Runs install_app against fake device tools and checks its answer, the emitted phases, the tool
 * calls and the files left behind. A test on the InstallBody fixture starts with
 * TAMRISK_RUN_IN_BUNDLE, so the outer process just launches a copy and the body executes there.
 * The fixture prepares a normal successful installation in a temporary folder; a test changes
 * control files or fields first and then calls run(), which hands the same shared state to
 * install_app. Control files script the fakes, and the log of their calls is read back from the
 * same folder.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "event_log.hpp"
#include "in_bundle.hpp"
#include "install/install.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"
#include "update/required.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-001A2B3C4D5E6F70";
// The user's stop and the time limit share this sentence; status and code tell the two apart.
const char* const kWaitStopped =
    "Ожидание установки остановлено. Операция на iPhone могла продолжиться; проверьте телефон перед повтором.";

// Puts refusals and results into one comparable string. The prefix keeps an error object from
// being taken for a result that has similar members.
std::string answer_of(const app::CmdResult<InstallResult>& r) {
  if (!r) return "refused " + r.error().serialize().dump();
  return r->serialize().dump();
}

// Runs inside the test bundle: the fakes answer from the control folder.
class InstallBody : public ::testing::Test {
 protected:
  // The outer process has no fakes to prepare, because its test body does nothing but start the
  // copy.
  void SetUp() override {
    if (!test::inside_bundle()) return;
    fs::create_directories(ctl_);
    fake("bundle", "com.example.app");
    fake("devices", kUdid + "\n");
    // There is one line for each list call, and the last one repeats: absent before the
    // installation, present when it is confirmed.
    fake("list", "absent\npresent\n");
    package_ = data_ / "app.tamrisk.desktop" / "Downloads" / "f1" / "123.ipa";
    test::write_file(package_, test::make_ipa());
    test::write_file(fs::path(package_).replace_extension("json"), "{}");
  }
  void TearDown() override {
    // Every way out gives the installation-running flag back.
    if (test::inside_bundle() && !flag_held_by_test_) {
      EXPECT_FALSE(downloads_.installing.load());
    }
  }

  void fake(const std::string& name, const std::string& content) { test::write_file(ctl_ / name, content); }
  // Gives one tool's logged command lines in call order. For ideviceinstaller in a plain run,
  // index 0 is the help call, 1 the list before the installation, 2 the installation itself and 3
  // the first confirming list.
  std::vector<std::string> calls(const std::string& tool) {
    std::vector<std::string> out;
    // A missing log counts as no calls, which the tests for early refusals rely on.
    if (!fs::exists(ctl_ / "calls")) return out;
    for (auto& l : test::lines(test::read_file(ctl_ / "calls")))
      if (l.rfind(tool + " ", 0) == 0) out.push_back(l);
    return out;
  }
  // Can be called again within one test, since install_app gives back the flag it took. The call
  // log and the position in the list script carry over from one call to the next.
  app::CmdResult<InstallResult> run() {
    return install_app(log_.app(), downloads_, control_, request_, udid_, package_, check_, timings_);
  }

  // Members are built in this order: the paths need root_, and the environment overrides need the
  // paths. Destruction runs backwards, so the overrides end before the folder does.
  test::TempFolder root_;
  fs::path ctl_ = root_ / "fake";
  fs::path data_ = root_ / "data";
  test::EnvOverride fake_env_{"TAMRISK_FAKE_INSTALL", ctl_.string()};
  test::EnvOverride data_env_{"XDG_DATA_HOME", data_.string()};
  test::EventLog log_;
  downloads::DownloadControl downloads_;
  InstallControl control_;
  downloads::DownloadRequest request_{"App", "com.example.app", "123", std::nullopt, std::nullopt, std::nullopt};
  std::string udid_ = kUdid;
  fs::path package_;
  int account_checks_ = 0;
  // Accepts by default and counts its calls, so a test can tell whether a refusal came before or
  // after the account check.
  AccountCheck check_ = [this](downloads::DownloadControl&) -> app::CmdResult<util::Unit> {
    ++account_checks_;
    return util::Unit{};
  };
  // Short waits keep the polls and repeated checks quick; the tests about stopping the installer
  // or its time limit change fields before run().
  InstallTimings timings_{20ms, 900s, 10ms, 10ms};
  // Set by the test that raises installing itself; TearDown then must not expect the flag to be
  // clear.
  bool flag_held_by_test_ = false;
};

TEST_F(InstallBody, InstallsWithProgressAndCountsIt) {
  TAMRISK_RUN_IN_BUNDLE();
  const auto r = run();
  EXPECT_EQ(answer_of(r),
            R"({"status":"installed","message":"Установлено: приложение подтверждено на выбранном iPhone.","started":true})");
  EXPECT_EQ(log_.phases(), (std::vector<std::string>{"verify", "transfer", "install", "install 5", "install 15",
                                                     "install 20", "install 60", "confirm", "confirm"}));
  EXPECT_EQ(calls("ideviceinstaller")[2], "ideviceinstaller -u " + kUdid + " install " + package_.string());
  EXPECT_EQ(test::read_file(data_ / "app.tamrisk.desktop" / "installation-counts.json"), "{\n  \"123\": 1\n}");
  EXPECT_TRUE(fs::exists(package_));  // not a personal package
  EXPECT_EQ(account_checks_, 1);
}

TEST_F(InstallBody, SpeaksTheOlderInstallerForm) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("form", "options");
  EXPECT_EQ(run()->status, "installed");
  const auto c = calls("ideviceinstaller");
  // The four calls are help, the earlier list, the installation and one confirming list, as in the
  // newer form; the arguments alone differ.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "ideviceinstaller -u " + kUdid + " -l -o list_user -o xml");
  EXPECT_EQ(c[2], "ideviceinstaller -u " + kUdid + " -i " + package_.string());
  // Its status line, rewritten in place, still gives every step.
  EXPECT_EQ(log_.phases(), (std::vector<std::string>{"verify", "transfer", "install", "install 5", "install 15",
                                                     "install 20", "install 60", "confirm", "confirm"}));
}

// ideviceinstaller (1.1.1 and 1.2.0) exits with 0 also when the upload fails or
// the phone goes away, and a newer one may print no completion line at all: an
// exit with 0 is always confirmed on the phone, and the phone's answer decides.
struct ExitZeroCase {
  const char* name;
  const char* out;  // what 1.1.1 printed, byte for byte
  const char* err;
  friend void PrintTo(const ExitZeroCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside InstallBody.
class ExitZeroWithoutCompletion : public InstallBody, public ::testing::WithParamInterface<ExitZeroCase> {};

TEST_P(ExitZeroWithoutCompletion, ThePhoneDecides) {
  TAMRISK_RUN_IN_BUNDLE();
  const auto& c = GetParam();
  fake("form", "options");
  fake("install_out", c.out);
  fake("install_err", c.err);
  const fs::path counts = data_ / "app.tamrisk.desktop" / "installation-counts.json";

  // The upload failed: the application never shows up.
  fake("list", "absent\n");
  auto r = run();
  EXPECT_EQ(answer_of(r),
            R"({"status":"error","message":"Установку не подтвердили: приложения нет в актуальном списке iPhone. Повторите попытку или проверьте телефон.","code":"install_not_verified","started":true})");
  EXPECT_EQ(calls("ideviceinstaller").size(), 1u + 1u + 1u + 4u) << "help, pre-check, installation, four checks";
  EXPECT_EQ(log_.phases().back(), "confirm");
  EXPECT_FALSE(fs::exists(counts));

  // The application arrived all the same: it is installed and counted.
  fs::remove(ctl_ / "calls");
  // The fake would otherwise go on counting from the first run's five lists and answer present
  // before the installation, which ends in skipped.
  fs::remove(ctl_ / "list_count");
  fake("list", "absent\npresent\n");
  r = run();
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->status, "installed");
  EXPECT_TRUE(r->started);
  // The count is 1 and not 2 because the unconfirmed run above added nothing.
  EXPECT_EQ(test::read_file(counts), "{\n  \"123\": 1\n}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitZeroWithoutCompletion,
    ::testing::Values(
        // Unplugged while the phone installed.
        ExitZeroCase{"unplugged_while_installing",
                     "Copying '/x/123.ipa' to device... DONE.\nInstalling 'com.example.app'\n"
                     "\rInstall: CreatingStagingDirectory (5%)\n\rInstall: ExtractingPackage (15%)"
                     "\rInstall: ExtractingPackage (16%)\n\rInstall: InstallingApplication (60%)",
                     ""},
        ExitZeroCase{"upload_failed", "Copying '/x/123.ipa' to device... ",
                     "AFC Write error: -1\nError: wrote only 0 of 4096\n"},
        ExitZeroCase{"nothing_printed", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallBody, BadInputIsRefusedAndTheFlagGivenBack) {
  TAMRISK_RUN_IN_BUNDLE();
  // The udids are one character short, one too long, and of the right length with a letter outside
  // hex. The ids are zero, empty, longer than the 20 digits of the largest 64-bit value, or not
  // all digits.
  for (auto [udid, id] : std::vector<std::pair<std::string, std::string>>{{kUdid.substr(1), "123"},
                                                                          {kUdid + "a", "123"},
                                                                          {"g" + kUdid.substr(1), "123"},
                                                                          {kUdid, "0"},
                                                                          {kUdid, ""},
                                                                          {kUdid, std::string(21, '1')},
                                                                          {kUdid, "12a"}}) {
    udid_ = udid;
    request_.app_store_id = id;
    EXPECT_EQ(answer_of(run()), R"(refused {"code":"invalid","message":"Некорректное устройство или пакет."})")
        << udid << " " << id;
    // A flag left raised would make the next turn answer busy instead of invalid.
    EXPECT_FALSE(downloads_.installing.load());
  }
  EXPECT_TRUE(calls("ideviceinstaller").empty());
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(InstallBody, LeadingZerosPassAndCountUnderTheCanonicalId) {
  TAMRISK_RUN_IN_BUNDLE();
  request_.app_store_id = "00123";
  // Package and request carry the same text 00123, while the counter key is 123.
  test::write_file(package_, test::make_ipa({.item_id = test::PlistValue::str("00123")}));
  EXPECT_EQ(run()->status, "installed");
  EXPECT_EQ(test::read_file(data_ / "app.tamrisk.desktop" / "installation-counts.json"), "{\n  \"123\": 1\n}");
}

TEST_F(InstallBody, SecondCallWhileOneRunsIsBusyAndLeavesTheFlag) {
  TAMRISK_RUN_IN_BUNDLE();
  downloads_.installing.store(true);
  flag_held_by_test_ = true;
  EXPECT_EQ(answer_of(run()), R"(refused {"code":"busy","message":"Дождитесь завершения другой операции."})");
  // The refused call did not take the flag, so it must leave it for its holder; clearing it would
  // let a third call start beside the running one.
  EXPECT_TRUE(downloads_.installing.load());
  EXPECT_EQ(account_checks_, 0);
}

TEST_F(InstallBody, AccountCheckRunsUnderTheFlagAndItsRefusalPasses) {
  TAMRISK_RUN_IN_BUNDLE();
  check_ = [this](downloads::DownloadControl& d) -> app::CmdResult<util::Unit> {
    EXPECT_TRUE(d.installing.load());  // held while the account is checked
    ++account_checks_;
    return app::fail("account_changed",
                     "Аккаунт изменился. Начните перенос заново: копии другого аккаунта автоматически не используются.");
  };
  EXPECT_EQ(answer_of(run()),
            R"(refused {"code":"account_changed","message":"Аккаунт изменился. Начните перенос заново: копии другого аккаунта автоматически не используются."})");
  EXPECT_EQ(account_checks_, 1);
  // The account is settled before any installer call, so a refusal leaves none in the log.
  EXPECT_TRUE(calls("ideviceinstaller").empty());
}

TEST_F(InstallBody, UpdateRequiredIsRefusedFirst) {
  TAMRISK_RUN_IN_BUNDLE();
  app_update::required_flag().store(true);
  const auto r = run();
  // The flag lives outside the fixture and is lowered before the checks, because a failed ASSERT
  // would leave the test with it still raised.
  app_update::required_flag().store(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "update_required");
  EXPECT_EQ(account_checks_, 0);
}

TEST_F(InstallBody, PresetStopCancelsBeforeAnything) {
  TAMRISK_RUN_IN_BUNDLE();
  control_.stop.store(true);
  // This is an ordinary result, not a refusal, and it lacks started because the installer did not
  // run.
  EXPECT_EQ(answer_of(run()), R"({"status":"cancelled","message":"Очередь остановлена."})");
  EXPECT_TRUE(log_.events().empty());
  EXPECT_TRUE(calls("ideviceinstaller").empty());
}

TEST_F(InstallBody, RejectedPackageAnswersTheVerificationSentence) {
  TAMRISK_RUN_IN_BUNDLE();
  test::write_file(package_, test::make_ipa({.bundle_id = "com.example.other"}));
  EXPECT_EQ(answer_of(run()),
            R"(refused {"code":"verify","message":"ID скачанного пакета не совпадает с выбранным приложением."})");
  fs::remove(package_);
  EXPECT_EQ(answer_of(run()), R"(refused {"code":"verify","message":"Пакет не найден."})");
  EXPECT_TRUE(calls("ideviceinstaller").empty());
}

TEST_F(InstallBody, FailedPresenceCheckPassesItsError) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("list", "fail\n");
  const auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "device_unavailable");
}

TEST_F(InstallBody, PresentTwiceIsSkippedAndAPersonalPackageRemoved) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("list", "present\n");
  // Removal needs both this location and personal_mode; the next test has the mode without the
  // location.
  package_ = data_ / "app.tamrisk.desktop" / "PersonalDownloads" / "p1" / "123.ipa";
  test::write_file(package_, test::make_ipa());
  test::write_file(fs::path(package_).replace_extension("json"), "{}");
  downloads_.personal_mode.store(true);
  EXPECT_EQ(answer_of(run()),
            R"({"status":"skipped","message":"Установка не выполнялась: приложение дважды найдено на этом iPhone. Оставили текущую версию."})");
  EXPECT_FALSE(fs::exists(package_));
  EXPECT_FALSE(fs::exists(fs::path(package_).replace_extension("json")));
  EXPECT_TRUE(fs::is_directory(package_.parent_path()));
  EXPECT_EQ(calls("ideviceinstaller").size(), 3u);  // help and two lists, no installation
}

TEST_F(InstallBody, SkippedPackageOutsidePersonalDownloadsStays) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("list", "present\n");
  downloads_.personal_mode.store(true);
  EXPECT_EQ(run()->status, "skipped");
  EXPECT_TRUE(fs::exists(package_));
}

TEST_F(InstallBody, PersonalPackageThatCannotBeRemovedChangesTheMessage) {
  TAMRISK_RUN_IN_BUNDLE();
  package_ = data_ / "app.tamrisk.desktop" / "PersonalDownloads" / "p1" / "123.ipa";
  test::write_file(package_, test::make_ipa());
  // A folder where the sidecar should be cannot be unlinked.
  fs::create_directories(fs::path(package_).replace_extension("json") / "x");
  downloads_.personal_mode.store(true);
  // The failed cleanup changes the sentence but not the status, since the application is on the
  // phone.
  EXPECT_EQ(answer_of(run()),
            R"({"status":"installed","message":"Установлено: приложение подтверждено на iPhone. Временный файл не удалён; завершите очистку перед выходом.","started":true})");
}

TEST_F(InstallBody, SeenOnceThenGoneIsInstalled) {
  TAMRISK_RUN_IN_BUNDLE();
  // The first look finds the application and the second does not, so the installation goes ahead
  // and the third list confirms it. A single sighting is not enough to skip.
  fake("list", "present\nabsent\npresent\n");
  EXPECT_EQ(run()->status, "installed");
}

TEST_F(InstallBody, ExitZeroButNeverListedIsNotVerified) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("list", "absent\n");
  // Once the installer has run, a failure is a result with started set rather than a refusal.
  EXPECT_EQ(answer_of(run()),
            R"({"status":"error","message":"Установку не подтвердили: приложения нет в актуальном списке iPhone. Повторите попытку или проверьте телефон.","code":"install_not_verified","started":true})");
  EXPECT_EQ(calls("ideviceinstaller").size(), 1u + 1u + 1u + 4u);  // help, pre-check, install, four checks
  EXPECT_FALSE(fs::exists(data_ / "app.tamrisk.desktop" / "installation-counts.json"));
}

TEST_F(InstallBody, StopWhileConfirmingCancels) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("list", "absent\n");
  // The first check after the installation (the second list) answers only
  // once the stop is raised, so the stop lands while confirming.
  fake("list_hold_from", "2");
  // The fourth installer call is the held list, after help, the earlier list and the installation.
  // The stop is raised before the release; the other way round the list could answer and the check
  // end before the stop is seen.
  std::thread stopper([this] {
    while (calls("ideviceinstaller").size() < 4) std::this_thread::sleep_for(5ms);
    control_.stop.store(true);
    fake("list_release", "");
  });
  const auto r = run();
  stopper.join();
  EXPECT_EQ(answer_of(r),
            R"({"status":"cancelled","message":"Проверка результата остановлена. Проверьте iPhone.","started":true})");
}

TEST_F(InstallBody, StopWhileTheInstallerRunsKillsIt) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("install_hang", "");
  timings_ = InstallTimings{};  // the real 400 ms poll
  timings_.presence_retry = 10ms;
  // The stopper thread writes this and the test reads it after join(), so it needs no lock.
  int installer = 0;
  std::thread stopper([&] {
    // Taking the process id first makes the stop arrive after the installer has started; an
    // earlier stop could end the run before the installer is launched.
    installer = test::read_pid(ctl_ / "install.pid");
    control_.stop.store(true);
  });
  const auto begun = std::chrono::steady_clock::now();
  const auto r = run();
  stopper.join();
  EXPECT_EQ(answer_of(r), std::string(R"({"status":"cancelled","message":")") + kWaitStopped + R"(","started":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 300s) << "waited for the installer's ten minutes";
  EXPECT_FALSE(test::process_exists(installer));
}

TEST_F(InstallBody, InstallerPastTheTimeLimitIsKilledAndNotConfirmed) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("install_hang", "");
  // The limit counts once the installer runs: it writes its id first.
  int installer = 0;
  timings_.installer_started = [&] { installer = test::read_pid(ctl_ / "install.pid"); };
  timings_.limit = 300ms;
  // The sentence is the same as after a stop, but it comes as an error with its own code, because
  // nobody asked to cancel.
  EXPECT_EQ(answer_of(run()), std::string(R"({"status":"error","message":")") + kWaitStopped +
                                  R"(","code":"not_confirmed","started":true})");
  EXPECT_FALSE(test::process_exists(installer));
}

struct FailureCase {
  const char* name;
  const char* out;
  const char* err;
  const char* exit_or_signal;  // "exit N" or "signal N"
  const char* devices;         // the phone list; nullptr: the list cannot be read
  bool lockdown;               // ideviceinfo answers
  const char* answer;
  std::size_t probe_lists;  // idevice_id runs
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// The phone list when the last phone was unplugged and usbmuxd stopped.
const char* const kNoUsbmuxd = "(usbmuxd not running)";

class InstallFailure : public InstallBody, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, IsClassifiedWithTheConnectionProbe) {
  TAMRISK_RUN_IN_BUNDLE();
  const auto& c = GetParam();
  fake("install_out", c.out);
  fake("install_err", c.err);
  const std::string how = c.exit_or_signal;
  // exit 255 becomes the file install_exit holding 255, and signal 9 becomes the file
  // install_signal holding 9.
  fake(how.starts_with("exit") ? "install_exit" : "install_signal", how.substr(how.find(' ') + 1));
  // nullptr and kNoUsbmuxd are markers, not lists. The second is compared by address, so a case
  // has to use the constant itself and not a copy of its text.
  if (c.devices == nullptr)
    fake("idevice_id_fail", "");
  else if (c.devices == kNoUsbmuxd)
    fake("usbmuxd_down", "");
  else
    fake("devices", c.devices);
  if (!c.lockdown) fake("lockdown_fail", "");
  EXPECT_EQ(answer_of(run()), c.answer);
  // One run is enough when the first probe finds the phone connected; the cases that do not find
  // it so expect two.
  EXPECT_EQ(calls("idevice_id").size(), c.probe_lists);
}

// The udid is in lower case with spaces around it, next to a blank line and a line that is no
// udid, and must still be recognised as kUdid. The string has to outlive the cases, which keep
// pointers from c_str().
const std::string kListed = "\n  " + std::string("00008110-001a2b3c4d5e6f70") + "  \nnot-a-udid\n";

// The probe chooses the verdict. A phone missing from the list, or a stopped usbmuxd, gives
// device_disconnected; an unreadable list or a phone without a lockdown answer gives
// install_failed, because the connection stays unknown. A connected phone leaves the verdict to
// the tool's output. detail starts with the probe's finding unless the phone is connected,
// followed by the words kept from the output: "Install: Step (40%)" becomes "Install 40", and
// "write: Broken pipe" leaves nothing, so just UsbListNotRead remains. With neither part the
// member is left out.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFailure,
    ::testing::Values(
        FailureCase{"connected_phone_keeps_the_cleaned_output",
                    "Copying '/x/123.ipa' to device... DONE.\n",
                    "ERROR: Install failed. Got error \"ApplicationVerificationFailed\" with code 0xe8008015\n",
                    "exit 1", kListed.c_str(), true,
                    R"({"status":"error","message":"iPhone не подтвердил подпись или право на эту копию. Скачайте её заново и повторите. Данные заглушки не удалялись.","code":"signature_rejected","detail":"ERROR Install failed Got error ApplicationVerificationFailed with code 0xe8008015","started":true})",
                    1},
        FailureCase{"phone_missing_from_both_lists", "", "ERROR: Install failed\n", "exit 255", "", true,
                    R"({"status":"error","message":"Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором.","code":"device_disconnected","detail":"PhoneNotInUsbList ERROR Install failed","started":true})",
                    2},
        FailureCase{"usbmuxd_stopped_after_the_unplug", "", "ERROR: Install failed\n", "exit 1", kNoUsbmuxd, true,
                    R"({"status":"error","message":"Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором.","code":"device_disconnected","detail":"PhoneNotInUsbList ERROR Install failed","started":true})",
                    2},
        FailureCase{"list_unreadable", "", "write: Broken pipe\n", "exit 1", nullptr, true,
                    R"({"status":"error","message":"Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и доверие компьютеру и повторите.","code":"install_failed","detail":"UsbListNotRead","started":true})",
                    2},
        FailureCase{"listed_without_lockdown", "", "AFC error\n", "exit 1", kListed.c_str(), false,
                    R"({"status":"error","message":"Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и доверие компьютеру и повторите.","code":"install_failed","detail":"PhoneListedNoLockdown AFC error","started":true})",
                    2},
        FailureCase{"killed_by_a_signal_connected", "Install: Step (40%)\n", "", "signal 9", kListed.c_str(), true,
                    R"({"status":"error","message":"iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. Проверьте доверие компьютеру, свободное место и доступность приложения для вашего Apple Account.","code":"install_failed","detail":"Install 40","started":true})",
                    1},
        FailureCase{"nothing_said_and_connected", "", "", "exit 1", kListed.c_str(), true,
                    R"({"status":"error","message":"iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. Проверьте доверие компьютеру, свободное место и доступность приложения для вашего Apple Account.","code":"install_failed","started":true})",
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallBody, FailureDetailNeverHoldsTheUdid) {
  TAMRISK_RUN_IN_BUNDLE();
  fake("install_out", "");
  fake("install_err", "ERROR: device " + kUdid + " lockdown error -5\n");
  fake("install_exit", "1");
  const auto r = run();
  ASSERT_TRUE(r.ok());
  // The udid goes, and so do the word device and the colon; the error number with its minus sign
  // stays.
  EXPECT_EQ(r->detail, "ERROR lockdown error -5");
}

TEST(RemoveTemporaryPackage, OnlyPersonalPackagesInTheirFolder) {
  test::TempFolder root;
  const auto personal = root / "PersonalDownloads" / "p" / "1.ipa";
  const auto service = root / "Downloads" / "p" / "1.ipa";
  // This one lies directly in PersonalDownloads, without a folder level in between, and is
  // therefore left in place even in personal mode.
  const auto shallow = root / "PersonalDownloads" / "1.ipa";
  for (const auto& p : {personal, service, shallow}) {
    test::write_file(p, "x");
    test::write_file(fs::path(p).replace_extension("json"), "{}");
  }
  // true means that nothing went wrong, not that a file was deleted: the calls below answer the
  // same for packages they leave in place.
  EXPECT_TRUE(remove_temporary_package(personal, false));
  EXPECT_TRUE(fs::exists(personal));
  EXPECT_TRUE(remove_temporary_package(service, true));
  EXPECT_TRUE(remove_temporary_package(shallow, true));
  EXPECT_TRUE(fs::exists(service));
  EXPECT_TRUE(fs::exists(shallow));
  EXPECT_TRUE(remove_temporary_package(personal, true));
  EXPECT_FALSE(fs::exists(personal));
  EXPECT_FALSE(fs::exists(fs::path(personal).replace_extension("json")));
  EXPECT_TRUE(remove_temporary_package(personal, true));  // already gone is fine
  EXPECT_TRUE(fs::is_directory(personal.parent_path()));
}

TEST(InstallResult, WritesOptionalMembersOnlyWhenPresent) {
  InstallResult r = outcome("cancelled", "m");
  EXPECT_EQ(r.serialize().dump(), R"({"status":"cancelled","message":"m"})");
  r.code = "c";
  r.detail = "d";
  r.started = true;
  // The text comparison also fixes the order of the members, so moving one in serialize() breaks
  // this test.
  EXPECT_EQ(r.serialize().dump(), R"({"status":"cancelled","message":"m","code":"c","detail":"d","started":true})");
}

}  // namespace
}  // namespace tamrisk::install
