#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

namespace fs = std::filesystem;

const std::string kUdid = "00008030-001A2B3C4D5E6F70";

// The window program itself in its child modes, with no display at all: the
// modes never reach the window toolkit and write nothing to standard error.
class WindowProgramChildModes : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = test::make_bundle(root_.path(), TAMRISK_APP_PATH);
    const fs::path fake = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
    fs::copy_file(fake, bundle_.tools_lib() / "libimobiledevice-1.0.so.6");
    fs::copy_file(fake, bundle_.tools_lib() / "libplist-2.0.so.3");
  }
  test::RunResult run(const std::vector<std::string>& args, const std::string& devices = "*") {
    return test::run_program(bundle_.executable, args,
                             {"DISPLAY=", "WAYLAND_DISPLAY=", "FAKE_IMD_DEVICES=" + devices,
                              "FAKE_IMD_RESULT_FILE=" + (fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "source-phone.xml").string()});
  }

  test::TempFolder root_;
  test::Bundle bundle_;
};

TEST_F(WindowProgramChildModes, ReadAppsPrintsTheXml) {
  auto r = run({"--read-apps", kUdid});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, test::read_file(fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "source-phone.xml"));
  EXPECT_EQ(r.err, "");
  for (const auto& [args, code] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"--read-apps"}, 2}, {{"--read-apps", kUdid, kUdid}, 2}, {{"--read-icons", kUdid}, 2}}) {
    auto bad = run(args);
    EXPECT_EQ(bad.exit_code, code) << args.size();
    EXPECT_EQ(bad.out + bad.err, "");
  }
  auto unplugged = run({"--read-apps", kUdid}, "");
  EXPECT_EQ(unplugged.exit_code, 1);
  EXPECT_EQ(unplugged.out + unplugged.err, "");
}

TEST_F(WindowProgramChildModes, ReadIconsPrintsTheRecords) {
  auto r = run({"--read-icons", kUdid, "a.b", "c.d"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"([{"bundleId":"a.b","dataUrl":null},{"bundleId":"c.d","dataUrl":null}])");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tamrisk
