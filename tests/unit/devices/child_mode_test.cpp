#include <fcntl.h>
#include <gtest/gtest.h>

#include "devices/read_apps.hpp"
#include "device_test_support.hpp"
#include "platform/plist.hpp"
#include "platform/process.hpp"

namespace tamrisk::computer_info {
namespace {

namespace fs = std::filesystem;

const std::string kEmptyDictXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict/>\n</plist>\n";

// A bundle copy of tamrisk-invoke (same process entry as tamrisk) with the
// fake device library; each run records the fake's calls.
class ReadApps : public ::testing::Test {
 protected:
  test::RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("FAKE_IMD_LOG=" + log_.string());
    env.push_back("FAKE_IMD_OPTIONS_OUT=" + (root_ / "options").string());
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("FAKE_IMD_DEVICES=", 0) == 0; }))
      env.push_back("FAKE_IMD_DEVICES=*");
    std::vector<std::string> argv{"--read-apps"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(bundle_.executable, argv, env);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : test::log_lines(log_))
      if (l.rfind("load ", 0) != 0) out.push_back(l);
    return out;
  }

  test::TempFolder root_;
  test::Bundle bundle_ = test::device_bundle(root_.path());
  fs::path log_ = root_ / "log";
};

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int code;
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ReadAppsExit : public ReadApps, public ::testing::WithParamInterface<ExitCase> {};

// Failures end with their code before anything is written, and nothing ever
// goes to standard error.
TEST_P(ReadAppsExit, CodeAndNoOutput) {
  const auto& c = GetParam();
  auto r = run(c.args, c.env);
  EXPECT_EQ(r.exit_code, c.code);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  if (c.code == 2) {
    EXPECT_TRUE(calls().empty()) << "bad arguments reach no library";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadAppsExit,
    ::testing::Values(ExitCase{"no_udid", {}, {}, 2}, ExitCase{"two_udids", {test::kUdid25, test::kUdid25}, {}, 2},
                      ExitCase{"24_characters", {std::string(24, 'a')}, {}, 2},
                      ExitCase{"leading_dash", {"-" + test::kUdid25.substr(1)}, {}, 2},
                      ExitCase{"not_text", {std::string(24, 'a') + "\xff"}, {}, 2},
                      ExitCase{"phone_not_connected", {test::kUdid25}, {"FAKE_IMD_DEVICES=someone-else"}, 1},
                      ExitCase{"service_refused", {test::kUdid25}, {"FAKE_IMD_START=fail"}, 1},
                      ExitCase{"lookup_refused", {test::kUdid25}, {"FAKE_IMD_LOOKUP=fail"}, 1},
                      ExitCase{"lookup_without_result", {test::kUdid25}, {"FAKE_IMD_LOOKUP=null"}, 1},
                      ExitCase{"no_xml_text", {test::kUdid25}, {"FAKE_IMD_TO_XML=null"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadApps, WritesTheXmlAsItIsAndReleasesEverythingFirst) {
  for (const std::string& udid : {std::string("ABCDEF0123456789ABCDEF0123456789ABCDEF01"), test::kUdid25}) {
    fs::remove(log_);
    auto r = run({udid});
    EXPECT_EQ(r.exit_code, 0) << udid;
    EXPECT_EQ(r.out, kEmptyDictXml) << "no newline or anything else added";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls(), (std::vector<std::string>{"idevice_new " + udid, "instproxy_client_start_service Tamrisk",
                                                 "plist_from_xml", "instproxy_lookup appids=null options=set",
                                                 "plist_free", "plist_to_xml", "plist_free", "plist_mem_free",
                                                 "unload", "instproxy_client_free", "idevice_free", "unload"}));
  }
}

TEST_F(ReadApps, AskForUserApplicationsAndPlaceholdersWithTenAttributes) {
  ASSERT_EQ(run({test::kUdid25}).exit_code, 0);
  auto options = platform::plist_parse(test::read_file(root_ / "options"));
  ASSERT_TRUE(platform::plist_is_dict(options.get()));
  EXPECT_EQ(platform::plist_string(platform::plist_dict_value(options.get(), "ApplicationType")), "User");
  EXPECT_EQ(platform::plist_bool(platform::plist_dict_value(options.get(), "ShowPlaceholders")), true);
  plist_t attrs = platform::plist_dict_value(options.get(), "ReturnAttributes");
  ASSERT_TRUE(platform::plist_is_array(attrs));
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < plist_array_get_size(attrs); ++i)
    names.push_back(platform::plist_string(plist_array_get_item(attrs, i)).value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                             "CFBundleShortVersionString", "iTunesMetadata", "IsPlaceholder",
                                             "IsDemotedApp", "ApplicationType", "Path", "SignerIdentity"}));
  EXPECT_EQ(plist_dict_get_size(options.get()), 3u);
}

TEST_F(ReadApps, ALookupFailureWithAResultFreesIt) {
  auto r = run({test::kUdid25}, {"FAKE_IMD_LOOKUP=fail_with_node"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(test::count_lines(log_, "plist_free"), 2u) << "the options and the result";
  EXPECT_EQ(calls().back(), "unload");
}

TEST_F(ReadApps, SixteenMebibytesAreWrittenOneByteMoreIsRefused) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>";
  const std::string tail = "</string></plist>";
  for (std::size_t size : {std::size_t(16) << 20, (std::size_t(16) << 20) + 1}) {
    test::write_file(root_ / "big", head + std::string(size - head.size() - tail.size(), 'x') + tail);
    auto r = run({test::kUdid25}, {"FAKE_IMD_RESULT_FILE=" + (root_ / "big").string()});
    if (size == std::size_t(16) << 20) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out.size(), size);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(test::count_lines(log_, "plist_mem_free"), 2u) << "the oversized text is freed too";
    }
  }
}

// A libplist without its functions (here zlib, which holds none of them):
// the client is opened, then closed again.
TEST_F(ReadApps, MissingLibplistFunctionsCloseTheClient) {
  const fs::path zlib = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  if (!fs::exists(zlib)) GTEST_SKIP() << "no zlib to stand in";
  fs::copy_file(zlib, bundle_.tools_lib() / "libplist-2.0.so.3", fs::copy_options::overwrite_existing);
  auto r = run({test::kUdid25});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(calls(), (std::vector<std::string>{"idevice_new " + test::kUdid25, "instproxy_client_start_service Tamrisk",
                                               "instproxy_client_free", "idevice_free", "unload"}));
}

// With standard output closed by the reader, the write fails and the code is 3.
TEST_F(ReadApps, ClosedStandardOutputIsCodeThree) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  test::EnvOverride devices("FAKE_IMD_DEVICES", "*");
  platform::SpawnSpec spec;
  spec.program = bundle_.executable;
  spec.args = {"--read-apps", test::kUdid25};
  spec.terminal_fd = p[1];
  auto child = platform::Child::spawn(spec);
  ::close(p[1]);
  ASSERT_TRUE(child.ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->exited());
  EXPECT_EQ(status->code(), 3);
}

}  // namespace
}  // namespace tamrisk::computer_info
