/*
 * Checks the path from a phone's screenshot to the data URL that `device_preview` prints. Most
 * tests run the bundle's executable with a fake screenshot tool, told through `FAKE_SCREENSHOT_`
 * variables what to write, how to exit and where to note that it ran. A picture that is refused is
 * not an error: the command still exits with 0 and prints null, while a malformed identifier gives
 * exit code 1 and an error object. The last test calls the PNG helpers directly.
 */
#include <gtest/gtest.h>

#include "devices/png.hpp"
#include "device_test_support.hpp"
#include "platform/crypto.hpp"

namespace tamrisk::preview {
namespace {

namespace fs = std::filesystem;

struct PictureCase {
  const char* name;
  std::string bytes;  // what the tool writes
  bool accepted;
  // Rows that leave this out describe a tool that succeeds; one row sets "1" to show that a good
  // picture from a failed run is dropped.
  const char* exit_code = "0";
  friend void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }
};

class Screenshot : public ::testing::TestWithParam<PictureCase> {};

// Runs device_preview through a bundle copy of tamrisk-invoke with the fake
// idevicescreenshot, its temporary folder in a test folder of its own.
TEST_P(Screenshot, SanePngBecomesADataUrlAndNothingIsLeftBehind) {
  const auto& c = GetParam();
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path());
  const auto temp = root / "tmp";
  fs::create_directories(temp);
  test::write_file(root / "source", c.bytes);
  // `XDG_RUNTIME_DIR` is emptied so that the picture's folder is made under `TMPDIR`, where the
  // test can look for leftovers.
  auto r = test::run_program(bundle.executable, {"device_preview", "{\"udid\":\"" + test::kUdid25 + "\"}"},
                             {"TMPDIR=" + temp.string(), "XDG_RUNTIME_DIR=", "FAKE_SCREENSHOT_SOURCE=" + (root / "source").string(),
                              "FAKE_SCREENSHOT_EXIT=" + std::string(c.exit_code),
                              "FAKE_SCREENSHOT_SEEN=" + (root / "seen").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (c.accepted)
    EXPECT_EQ(r.out, "\"data:image/png;base64," + platform::base64_encode(c.bytes) + "\"\n");
  else
    EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(fs::is_empty(temp)) << "the picture and its folder are removed";

  // The tool wrote into a private folder, under the product's file name.
  const auto seen = test::lines(test::read_file(root / "seen"));
  ASSERT_EQ(seen.size(), 1u);
  // The noted line is a path, a space and a mode. Splitting at the last space keeps a path that
  // itself holds spaces whole.
  const auto space = seen[0].rfind(' ');
  const fs::path file = seen[0].substr(0, space);
  EXPECT_EQ(seen[0].substr(space + 1), "700");
  EXPECT_EQ(file.parent_path().parent_path(), temp);
  EXPECT_EQ(file.filename().string().rfind("tamrisk-screen-", 0), 0u) << file;
  EXPECT_EQ(file.extension(), ".png");
}

// The rows sit on both sides of each limit: a side of 5000 passes and 5001 does not, 16 MiB passes
// and one byte more does not. 24 bytes are the least that reach the end of the height: 8 of
// signature, 4 of chunk length, 4 of chunk type and 4 each for width and height. The JPEG row
// gives its length, 26, because the literal holds NUL bytes that would otherwise end it; at that
// length it cannot be refused for being short.
INSTANTIATE_TEST_SUITE_P(
    Table, Screenshot,
    ::testing::Values(PictureCase{"header_of_exactly_24_bytes", test::png_bytes(5000, 5000), true},
                      PictureCase{"small_picture", test::png_bytes(1, 1, 300), true},
                      PictureCase{"width_5001", test::png_bytes(5001, 100), false},
                      PictureCase{"height_0", test::png_bytes(100, 0), false},
                      PictureCase{"23_bytes", test::png_bytes(10, 10).substr(0, 23), false},
                      PictureCase{"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0xxxxxx", 26), false},
                      PictureCase{"empty", "", false},
                      PictureCase{"exactly_16_MiB", test::png_bytes(1170, 2532, 16u << 20), true},
                      PictureCase{"16_MiB_and_one_byte", test::png_bytes(1170, 2532, (16u << 20) + 1), false},
                      PictureCase{"tool_fails_after_writing", test::png_bytes(10, 10), false, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenshotLink, APlantedLinkIsNotFollowed) {
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path());
  // The link's target is a picture that would be accepted, so null can only mean that the link was
  // not followed.
  test::write_file(root / "elsewhere.png", test::png_bytes(10, 10));
  auto r = test::run_program(bundle.executable, {"device_preview", "{\"udid\":\"" + test::kUdid40 + "\"}"},
                             {"TMPDIR=" + root.path().string(), "XDG_RUNTIME_DIR=",
                              "FAKE_SCREENSHOT_LINK=" + (root / "elsewhere.png").string()});
  EXPECT_EQ(r.out, "null\n") << r.err;
}

TEST(ScreenshotUdid, MalformedIdentifiersAreRefusedBeforeAnyRun) {
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path());
  for (const std::string& udid : {test::kUdid25 + " ", std::string(24, 'a'), "g" + test::kUdid25.substr(1),
                                  "-" + test::kUdid25.substr(1)}) {
    auto r = test::run_program(bundle.executable, {"device_preview", Json{{"udid", udid}}.dump()},
                               {"FAKE_SCREENSHOT_SEEN=" + (root / "seen").string()});
    EXPECT_EQ(r.exit_code, 1) << udid;
    EXPECT_EQ(r.out, "{\"code\":\"invalid_device\",\"message\":\"Некорректный идентификатор iPhone.\"}\n") << udid;
  }
  EXPECT_FALSE(fs::exists(root / "seen")) << "no screenshot tool was started";
  // This tool gets no picture to write, so null is the expected output; the proof that the
  // identifier passed is that the tool left its note.
  auto upper = test::run_program(bundle.executable, {"device_preview", Json{{"udid", "ABCDEF0123456789ABCDEF0123456789ABCDEF01"}}.dump()},
                                 {"FAKE_SCREENSHOT_SEEN=" + (root / "seen").string(), "TMPDIR=" + root.path().string(),
                                  "XDG_RUNTIME_DIR="});
  EXPECT_EQ(upper.out, "null\n");
  EXPECT_TRUE(fs::exists(root / "seen")) << "upper-case hexadecimal is a valid identifier";
}

TEST(PngHeader, Base64OfWholeFile) {
  // Four bytes make one full group, "iVBO", and one byte left over, "Rw==", so the padding is
  // checked as well.
  EXPECT_EQ(devices::png_data_url("\x89PNG"), "data:image/png;base64,iVBORw==");
  EXPECT_TRUE(devices::png_header_ok(test::png_bytes(1024, 1), 1024));
  EXPECT_FALSE(devices::png_header_ok(test::png_bytes(1025, 1), 1024));
  std::string bad_chunk = test::png_bytes(10, 10);
  // Offset 12 is the first letter of the chunk type, after 8 bytes of signature and 4 of length;
  // "iHDR" is not "IHDR".
  bad_chunk[12] = 'i';
  EXPECT_FALSE(devices::png_header_ok(bad_chunk, 1024));
}

}  // namespace
}  // namespace tamrisk::preview
