/*
 * Checks how the presence of an application on a device is decided, from the parsed property list
 * up to a run of the command-line tool. The table tests hand text straight to check_app_presence.
 * query_app_presence first validates its input, then learns from the tool's help text which
 * argument form to use, and then asks for the list. Tests that run the tool steer a fake one
 * through files in a control folder and read its "calls" file to see the exact command lines in
 * order.
 */
#include <gtest/gtest.h>

#include "in_bundle.hpp"
#include "install/installer_form.hpp"
#include "install/presence.hpp"
#include "support/test_support.hpp"

namespace tamrisk::devices {
namespace {

namespace fs = std::filesystem;

// The items are inserted as they are, so callers pass finished XML. An empty string gives a valid
// list with no entries.
std::string plist_array(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>" + items + "</array></plist>";
}
// The default for `more` supplies a path, so the plain entry counts as installed. Passing `more`
// replaces that path, so a case that needs one has to include it again.
std::string app(const std::string& id, const std::string& more = "<key>Path</key><string>/a/App.app</string>") {
  return "<dict><key>CFBundleIdentifier</key><string>" + id + "</string>" + more + "</dict>";
}

// `answer` is compared with one string that covers all outcomes; for an error it holds the code, a
// colon and the message.
struct PresenceCase {
  const char* name;
  std::string output;
  const char* answer;  // "present", "absent" or the error message
  friend void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }
};

class CheckPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(CheckPresence, CountsOnlyRealInstallations) {
  const auto r = check_app_presence(GetParam().output, "com.example.app");
  // The outer test asks whether the check succeeded and the inner one reads its answer, so
  // "absent" and a failed check cannot be confused.
  const std::string got = r ? (*r ? "present" : "absent") : r.error().code + ": " + r.error().message;
  EXPECT_EQ(got, GetParam().answer);
}

// Same text as the default of app(), so a case can append one key to an entry that qualifies and
// let that key alone decide.
const std::string kPath = "<key>Path</key><string>/a/App.app</string>";

// An entry counts if its bundle ID matches exactly, its path is not empty and nothing marks it as
// a placeholder or demoted. One such entry is enough, even after a placeholder and an item that is
// no dictionary. A flag counts only as a boolean, so the text "true" leaves the application
// present. The two malformed outputs share a code but have different messages.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckPresence,
    ::testing::Values(
        PresenceCase{"installed", plist_array(app("com.example.app")), "present"},
        PresenceCase{"empty_list", plist_array(""), "absent"},
        PresenceCase{"other_apps_only", plist_array(app("com.example.other")), "absent"},
        PresenceCase{"other_letter_case", plist_array(app("com.example.APP")), "absent"},
        PresenceCase{"placeholder_flag", plist_array(app("com.example.app", kPath + "<key>IsPlaceholder</key><true/>")),
                     "absent"},
        PresenceCase{"placeholder_type_any_case",
                     plist_array(app("com.example.app", kPath + "<key>ApplicationType</key><string>PlaceHolder</string>")),
                     "absent"},
        PresenceCase{"demoted", plist_array(app("com.example.app", kPath + "<key>IsDemotedApp</key><true/>")), "absent"},
        PresenceCase{"empty_path", plist_array(app("com.example.app", "<key>Path</key><string></string>")), "absent"},
        PresenceCase{"no_path", plist_array(app("com.example.app", "")), "absent"},
        PresenceCase{"later_entry_qualifies",
                     plist_array(app("com.example.app", kPath + "<key>IsPlaceholder</key><true/>") +
                                 "<string>not a dict</string>" + app("com.example.app")),
                     "present"},
        PresenceCase{"placeholder_flag_as_text_is_no_flag",
                     plist_array(app("com.example.app", kPath + "<key>IsPlaceholder</key><string>true</string>")),
                     "present"},
        PresenceCase{"dictionary_root",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>",
                     "invalid_response: Некорректный ответ проверки приложения."},
        PresenceCase{"not_a_property_list", "ERROR: no device",
                     "invalid_response: Не удалось проверить наличие приложения на iPhone."}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight digits, a dash and sixteen hexadecimal digits, a shape the query accepts. The bad
// identifiers below are one character short and one character too long.
const std::string kUdid = "00008110-001A2B3C4D5E6F70";

// A bundle ID such as "-b" could be read as an option on the tool's command line, so it is refused
// like an empty one. Device and bundle errors give the same answer.
TEST(QueryPresence, RefusesBadInputWithoutRunningAnything) {
  for (const auto& [udid, bundle] : std::vector<std::pair<std::string, std::string>>{
           {"00008110-001A2B3C4D5E6F7", "com.example.app"},
           {"00008110-001A2B3C4D5E6F70g", "com.example.app"},
           {kUdid, ""},
           {kUdid, "-b"}}) {
    const auto r = query_app_presence(udid, bundle);
    ASSERT_FALSE(r.ok()) << udid << " " << bundle;
    EXPECT_EQ(r.error(), (app::CommandError{"invalid_device", "Некорректное устройство или приложение."}));
  }
}

// Both usage lines contain the word OPTIONS, so the form has to be told from how install is
// offered: as the option --install or as a command. An empty help text counts as the options form.
TEST(InstallerForm, ToldFromTheHelpText) {
  EXPECT_EQ(install::installer_form_from_help("Usage: x OPTIONS\n  -i, --install ARCHIVE\tInstall app\n"),
            install::InstallerForm::options);
  EXPECT_EQ(install::installer_form_from_help("Usage: x [OPTIONS] COMMAND\nCOMMANDS:\n  install PATH\tInstall\n"),
            install::InstallerForm::subcommands);
  EXPECT_EQ(install::installer_form_from_help(""), install::InstallerForm::options);
}

// The fake refuses the form its version does not know, so each form proves
// that the right arguments were passed.
class QueryPresenceThroughTheTool : public ::testing::TestWithParam<const char*> {};

TEST_P(QueryPresenceThroughTheTool, SpeaksTheInstalledForm) {
  // The form is remembered for the whole process, yet this test expects the help among its own
  // calls. It therefore has to run where no form has been learnt yet, or four calls would be
  // recorded and not five.
  TAMRISK_RUN_IN_BUNDLE();
  test::TempFolder ctl;
  test::EnvOverride env("TAMRISK_FAKE_INSTALL", ctl.path().string());
  test::write_file(ctl / "form", GetParam());
  test::write_file(ctl / "bundle", "com.example.app");
  // One line answers each list call in turn. A placeholder is a successful "absent", while "fail"
  // has to come back as an error and not as "absent".
  test::write_file(ctl / "list", "absent\npresent\nplaceholder\nfail\n");
  auto a = query_app_presence(kUdid, "com.example.app");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_FALSE(*a);
  auto b = query_app_presence(kUdid, "com.example.app");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(*b);
  auto c = query_app_presence(kUdid, "com.example.app");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(*c);
  auto d = query_app_presence(kUdid, "com.example.app");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, "device_unavailable");

  const auto calls = test::lines(test::read_file(ctl / "calls"));
  ASSERT_EQ(calls.size(), 5u);  // the help once, then four lists
  EXPECT_EQ(calls[0], "ideviceinstaller --help");
  // The subcommand form asks for one bundle and the five keys the presence check reads; the
  // options form fetches all user applications and leaves the selection to the parser. GetParam()
  // is a C string, so it is wrapped in std::string to compare text and not addresses.
  const std::string want =
      std::string(GetParam()) == "options"
          ? "ideviceinstaller -u " + kUdid + " -l -o list_user -o xml"
          : "ideviceinstaller -u " + kUdid +
                " list --user --xml -b com.example.app -a CFBundleIdentifier -a Path -a IsPlaceholder -a "
                "IsDemotedApp -a ApplicationType";
  EXPECT_EQ(calls[1], want);
}

INSTANTIATE_TEST_SUITE_P(Forms, QueryPresenceThroughTheTool, ::testing::Values("subcommands", "options"));

// A help run that failed once (a loaded machine, a slow start) must not fix
// the form for the rest of the process: Debian's 1.1 would then refuse every
// later call.
TEST(InstallerFormOfTheTool, AFailedHelpIsAskedAgain) {
  TAMRISK_RUN_IN_BUNDLE();
  test::TempFolder ctl;
  test::EnvOverride env("TAMRISK_FAKE_INSTALL", ctl.path().string());
  test::write_file(ctl / "form", "options");
  test::write_file(ctl / "bundle", "com.example.app");
  test::write_file(ctl / "list", "present\n");
  // The presence of this file makes the help fail once. The second query gets a proper help text
  // without the test changing anything.
  test::write_file(ctl / "help_fail", "");
  EXPECT_FALSE(query_app_presence(kUdid, "com.example.app").ok()) << "guessed the newer form, which 1.1 refuses";
  auto again = query_app_presence(kUdid, "com.example.app");
  ASSERT_TRUE(again.ok()) << again.error().code;
  EXPECT_TRUE(*again);
  EXPECT_TRUE(query_app_presence(kUdid, "com.example.app").ok());
  const auto calls = test::lines(test::read_file(ctl / "calls"));
  ASSERT_EQ(calls.size(), 5u);  // help, refused list, help, two lists
  // The second query asks for the help again because the first attempt failed. The third does not,
  // which shows that a form learnt from a successful help run is kept.
  EXPECT_EQ(calls[2], "ideviceinstaller --help");
  EXPECT_EQ(calls[4], "ideviceinstaller -u " + kUdid + " -l -o list_user -o xml");
}

}  // namespace
}  // namespace tamrisk::devices
