/*
 * Checks the app listing on two levels. Some tests run the bundle's executable with a `list_apps`
 * request and steer the fake phone through `FAKE_IMD_` environment variables. Others call
 * `list_apps` directly with a shell script as the child, so the child's exit code and output are
 * fully controlled. Between them they fix the order and content of the records, the refusal of
 * malformed identifiers before a child starts, and the error that a failing child turns into.
 */
#include <gtest/gtest.h>

#include <regex>

#include "devices/app_list.hpp"
#include "device_test_support.hpp"

namespace tamrisk::devices {
namespace {

namespace fs = std::filesystem;

// The failure table stores `c_str()` of this string, so it must stay above the table:
// namespace-scope objects of one source file are initialised in order of definition.
const std::string kScanFailed =
    "Не удалось прочитать приложения и заглушки. Разблокируйте iPhone, проверьте доверие и обновите устройства.";

class ListAppsCommand : public ::testing::TestWithParam<const char*> {};

// The whole road: the command runs the bundle's executable as its child,
// which reads the fake phone, and the records come back sorted with tokens.
TEST_P(ListAppsCommand, AnswersTheSortedRecordsWithBindingTokens) {
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path(), test::kFakeLegacyLibrary);
  const auto fixture = fs::path(TAMRISK_FIXTURES_DIR) / "devices" / GetParam();
  auto r = test::run_program(bundle.executable, {"list_apps", Json{{"udid", test::kUdid25}}.dump()},
                             {"FAKE_IMD_DEVICES=*", "FAKE_IMD_RESULT_FILE=" + fixture.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto list = Json::parse(r.out);
  ASSERT_EQ(list.size(), 5u);
  std::string names;
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  // `regex_match` needs the whole string to fit.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& app : list) {
    names += app["name"].get<std::string>() + "|";
    EXPECT_TRUE(std::regex_match(app["accountBinding"].get<std::string>(), uuid));
  }
  // Case is ignored in the order: by plain bytes "Beta" would come before "alpha".
  EXPECT_EQ(names, "alpha|Beta|gamma|notes|Яндекс Карты|");
  // One DSPersonID (42), one address: the Beta record gets the notes' address.
  EXPECT_EQ(list[1]["accountEmailFull"], "second@example.com");
  // The local part "second" keeps its first two letters and its last one; the domain stays
  // readable.
  EXPECT_EQ(list[1]["accountEmailMasked"], "se***d@example.com");
}

// The suffix comes from the index because file names hold '-' and '.', which GoogleTest does not
// allow in test names.
INSTANTIATE_TEST_SUITE_P(Fixtures, ListAppsCommand, ::testing::Values("source-phone.xml", "source-phone.bplist"),
                         [](const auto& info) { return info.index == 0 ? std::string("xml") : std::string("binary"); });

TEST(ListApps, RefusesAMalformedIdentifierBeforeAnyChild) {
  test::TempFolder dir;
  const auto marker = dir / "started";
  test::write_script(dir / "child", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // The first three have wrong lengths, next to the accepted 25 and 40. The other three keep the
  // length of `kUdid25` but swap one character for a space, a 'g' or a '-'.
  for (const std::string& udid : {std::string(24, 'a'), std::string(26, 'a'), std::string(41, 'a'),
                                  test::kUdid25.substr(1) + " ", "g" + test::kUdid25.substr(1),
                                  "-" + test::kUdid25.substr(1)}) {
    auto r = list_apps(udid, dir / "child");
    ASSERT_FALSE(r.ok()) << udid;
    EXPECT_EQ(r.error(), (app::CommandError{"invalid_device", "Некорректный идентификатор iPhone."}));
  }
  EXPECT_FALSE(fs::exists(marker));
}

struct ChildCase {
  const char* name;
  const char* script;
  const char* code;
  const char* message;
  friend void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }
};

class ListAppsChild : public ::testing::TestWithParam<ChildCase> {};

// The second row prints a readable empty list and then exits with 3: the exit code outweighs the
// output. With exit 0, the output itself decides between the two `invalid_response` messages.
TEST_P(ListAppsChild, FailuresBecomeTheCommandsOwn) {
  const auto& c = GetParam();
  test::TempFolder dir;
  test::write_script(dir / "child", std::string("#!/bin/sh\n") + c.script + "\n");
  auto r = list_apps(test::kUdid40, dir / "child");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, c.code);
  EXPECT_EQ(r.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListAppsChild,
    ::testing::Values(ChildCase{"child_exit_1", "exit 1", "scan_unavailable", kScanFailed.c_str()},
                      ChildCase{"child_exit_3_after_output", "printf '<plist><array/></plist>'; exit 3",
                                "scan_unavailable", kScanFailed.c_str()},
                      ChildCase{"empty_output", "exit 0", "invalid_response", "Не удалось разобрать список приложений."},
                      ChildCase{"top_level_string", "printf '<plist version=\"1.0\"><string>x</string></plist>'",
                                "invalid_response", "Неожиданный формат списка приложений."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListApps, ThePhoneNotAnsweringIsTheScanMessage) {
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path());
  auto r = test::run_program(bundle.executable, {"list_apps", Json{{"udid", test::kUdid25}}.dump()},
                             {"FAKE_IMD_DEVICES="});
  EXPECT_EQ(r.exit_code, 1);
  // The whole output is compared, so the member order and the closing line feed count too.
  EXPECT_EQ(r.out, "{\"code\":\"scan_unavailable\",\"message\":\"" + kScanFailed + "\"}\n");
}

}  // namespace
}  // namespace tamrisk::devices
