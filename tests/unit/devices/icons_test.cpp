/*
 * Runs the icon reader of a temporary bundle as a real process, against a fake phone library that
 * takes icons from a folder and logs its calls. Tests write the icon files first, then start the
 * program, directly with `--read-icons` or through the `get_app_icons` command, and compare the
 * exit code and the exact JSON. The log tells which library calls were made, or by its absence
 * that none was. The last table calls `get_app_icons` in this process instead, with a shell script
 * as the child.
 */
#include <gtest/gtest.h>

#include "devices/icons.hpp"
#include "device_test_support.hpp"
#include "platform/crypto.hpp"

namespace tamrisk::icons {
namespace {

namespace fs = std::filesystem;

std::string url(const std::string& png) { return "data:image/png;base64," + platform::base64_encode(png); }

// The phone's icons are files in a folder the fake library reads.
class Icons : public ::testing::Test {
 protected:
  void icon(const std::string& id, const std::string& bytes) { test::write_file(icons_ / (id + ".png"), bytes); }
  test::RunResult child(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("FAKE_IMD_LOG=" + log_.string());
    env.push_back("FAKE_IMD_ICONS_DIR=" + icons_.string());
    // A caller's own `FAKE_IMD_DEVICES=` wins even with nothing after the sign, since only the
    // prefix is compared. That is how a test runs without a phone.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("FAKE_IMD_DEVICES=", 0) == 0; }))
      env.push_back("FAKE_IMD_DEVICES=*");
    std::vector<std::string> argv{"--read-icons"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(bundle_.executable, argv, env);
  }
  test::RunResult command(const Json& args, std::vector<std::string> env = {}) {
    env.push_back("FAKE_IMD_LOG=" + log_.string());
    env.push_back("FAKE_IMD_ICONS_DIR=" + icons_.string());
    // Added without looking at `env`, unlike in child(), so a test that needs another value calls
    // run_program itself.
    env.push_back("FAKE_IMD_DEVICES=*");
    return test::run_program(bundle_.executable, {"get_app_icons", args.dump()}, env);
  }

  // Must stay first: the members below take their paths from it in their initialisers, and it is
  // destroyed after them.
  test::TempFolder root_;
  test::Bundle bundle_ = test::device_bundle(root_.path());
  fs::path icons_ = root_ / "icons";
  fs::path log_ = root_ / "log";
};

TEST_F(Icons, AcceptanceRulesAndThePlaceholder) {
  const auto placeholder = test::png_bytes(60, 60, 400);
  // 33 bytes hold the 8-byte signature and a 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum). The 32-byte icon below has the same 1x1 dimensions and is refused for its length
  // alone.
  const auto smallest = test::png_bytes(1, 1, 33);
  const auto maps = test::png_bytes(120, 120, 2000);
  icon(kPlaceholderProbe, placeholder);
  icon("ru.yandex.maps", maps);
  icon("com.example.tiny", smallest);
  icon("com.example.short", test::png_bytes(1, 1, 32));
  // 1025 is one above 1024, and the 524,289 bytes of the next icon are one above 512 * 1024; both
  // must come back as null.
  icon("com.example.wide", test::png_bytes(1025, 10, 100));
  icon("com.example.huge", test::png_bytes(100, 100, 524'289));
  icon("com.example.blank", placeholder);  // the phone's generic icon
  test::write_file(icons_ / "com.example.broken.err", "");
  // Nine ids give nine records in the same order, the repeated one included. A refused, failing or
  // absent icon costs only its own `dataUrl`, and the exit code stays 0.
  auto r = child({test::kUdid25, "ru.yandex.maps", "com.example.tiny", "com.example.short", "com.example.wide",
                  "com.example.huge", "com.example.blank", "com.example.broken", "com.example.none", "ru.yandex.maps"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "[{\"bundleId\":\"ru.yandex.maps\",\"dataUrl\":\"" + url(maps) +
                       "\"},{\"bundleId\":\"com.example.tiny\",\"dataUrl\":\"" + url(smallest) +
                       "\"},{\"bundleId\":\"com.example.short\",\"dataUrl\":null},"
                       "{\"bundleId\":\"com.example.wide\",\"dataUrl\":null},"
                       "{\"bundleId\":\"com.example.huge\",\"dataUrl\":null},"
                       "{\"bundleId\":\"com.example.blank\",\"dataUrl\":null},"
                       "{\"bundleId\":\"com.example.broken\",\"dataUrl\":null},"
                       "{\"bundleId\":\"com.example.none\",\"dataUrl\":null},"
                       "{\"bundleId\":\"ru.yandex.maps\",\"dataUrl\":\"" + url(maps) + "\"}]");
  EXPECT_EQ(test::count_lines(log_, std::string("sbservices_get_icon_pngdata ") + kPlaceholderProbe), 1u)
      << "the placeholder is fetched once per run";
  const auto calls = test::log_lines(log_);
  // Guards the `end() - 3` below, which would point before the start of a shorter log. The client
  // goes before the device and the library last, because the functions that free them live in it.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"sbservices_client_free", "idevice_free", "unload"}));
}

TEST_F(Icons, WithoutAUsablePlaceholderEveryUsableIconIsKept) {
  // The same bytes as the placeholder of the test above, where they were refused for
  // com.example.blank. Here they are kept.
  const auto icon_bytes = test::png_bytes(60, 60, 400);
  icon(kPlaceholderProbe, test::png_bytes(2000, 60, 400));  // unusable, so nothing to compare with
  icon("a.b", icon_bytes);
  auto r = child({test::kUdid40, "a.b"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[{\"bundleId\":\"a.b\",\"dataUrl\":\"" + url(icon_bytes) + "\"}]");
}

// `args` holds the udid, then the bundle ids. AreRefused reads `args[0]` unchecked, so a case
// needs at least the udid.
struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("com.example.app" + std::to_string(i));
  return out;
}

// Seventeen ids is one more than the sixteen that TheCommandAnswersTheChildsRecords gets through.
std::vector<ArgCase> bad_requests() {
  auto with = [](std::string udid, std::vector<std::string> list) {
    list.insert(list.begin(), std::move(udid));
    return list;
  };
  return {ArgCase{"seventeen_ids", with(test::kUdid25, ids(17))},
          ArgCase{"no_id", {test::kUdid25}},
          ArgCase{"empty_id", with(test::kUdid25, {""})},
          ArgCase{"id_of_256_bytes", with(test::kUdid25, {std::string(256, 'a')})},
          ArgCase{"id_with_space", with(test::kUdid25, {"com.example app"})},
          ArgCase{"id_with_plus", with(test::kUdid25, {"com.example+app"})},
          ArgCase{"bad_udid", with(std::string(24, 'a'), {"a.b"})}};
}

// Icons already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IconRequests : public Icons, public ::testing::WithParamInterface<ArgCase> {};

// A malformed request: code 2 from the child, "invalid_request" from the
// command, and no child started.
TEST_P(IconRequests, AreRefused) {
  const auto& args = GetParam().args;
  auto r = child(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // For `no_id` the range after the udid is empty, and `bundleIds` becomes [].
  Json request{{"udid", args[0]}, {"bundleIds", std::vector<std::string>(args.begin() + 1, args.end())}};
  // A log left by the child run above would make the last check fail for the wrong reason.
  // Removing a file that does not exist is no error.
  fs::remove(log_);
  auto c = command(request);
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.out, "{\"code\":\"invalid_request\",\"message\":\"Некорректный запрос иконок.\"}\n");
  EXPECT_FALSE(fs::exists(log_)) << "no child was started";
}

INSTANTIATE_TEST_SUITE_P(Table, IconRequests, ::testing::ValuesIn(bad_requests()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Icons, TheCommandAnswersTheChildsRecords) {
  const auto png = test::png_bytes(3, 3, 64);
  icon("a.b", png);
  auto list = ids(16);
  // Only index 3 names an icon that exists, so its data must come back at answer[3], with null at
  // answer[0].
  list[3] = "a.b";
  auto r = command({{"udid", test::kUdid25}, {"bundleIds", list}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto answer = Json::parse(r.out);
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(answer[3].dump(), "{\"bundleId\":\"a.b\",\"dataUrl\":\"" + url(png) + "\"}");
  EXPECT_EQ(answer[0].dump(), "{\"bundleId\":\"com.example.app0\",\"dataUrl\":null}");
}

TEST_F(Icons, AnUnreadablePhoneIsTheCableMessage) {
  // Started directly, since command() would add `FAKE_IMD_DEVICES=*` next to the empty value.
  auto c = test::run_program(bundle_.executable, {"get_app_icons", Json{{"udid", test::kUdid25}, {"bundleIds", {"a.b"}}}.dump()},
                             {"FAKE_IMD_DEVICES="});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.out,
            "{\"code\":\"icons_unavailable\",\"message\":\"Не удалось получить иконки с iPhone. Проверьте кабель и "
            "разблокировку телефона, затем повторите.\"}\n");
  auto r = child({test::kUdid25, "a.b"}, {"FAKE_IMD_DEVICES="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

// `child_output` is put between single quotes in a shell script, so it must not contain one.
struct AnswerCase {
  const char* name;
  const char* child_output;
  const char* message;  // nullptr: accepted
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class ChildAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The command checks the child's answer against its request ("a", "b").
TEST_P(ChildAnswer, IsReadStrictly) {
  const auto& c = GetParam();
  test::TempFolder dir;
  // printf '%s' writes the text as it is and adds no newline, so the `empty` case really sends
  // nothing.
  test::write_script(dir / "child", std::string("#!/bin/sh\nprintf '%s' '") + c.child_output + "'\n");
  auto r = get_app_icons(test::kUdid25, {"a", "b"}, dir / "child");
  if (c.message == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->size(), 2u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "icons_unavailable");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// kUnreadable is for output that is not a list of well-formed records, kUnexpected for a readable
// list whose ids differ from the request in order or number.
constexpr const char* kUnreadable = "Не удалось прочитать ответ с иконками.";
constexpr const char* kUnexpected = "Неожиданный ответ при чтении иконок.";

// Unknown keys are skipped with all they contain, so the `bundleId` nested under `x` does not
// count, and a missing `dataUrl` is as good as null. A repeated key is refused even when both
// values agree.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildAnswer,
    ::testing::Values(
        AnswerCase{"echoed", R"([{"bundleId":"a","dataUrl":null},{"bundleId":"b","dataUrl":"data:x"}])", nullptr},
        AnswerCase{"absent_url_and_other_keys",
                   R"([{"x":{"bundleId":1,"y":[1,{}]},"bundleId":"a"},{"bundleId":"b","z":null}])", nullptr},
        AnswerCase{"reordered", R"([{"bundleId":"b","dataUrl":null},{"bundleId":"a","dataUrl":null}])", kUnexpected},
        AnswerCase{"one_short", R"([{"bundleId":"a","dataUrl":null}])", kUnexpected},
        AnswerCase{"key_twice", R"([{"bundleId":"a","bundleId":"a"},{"bundleId":"b"}])", kUnreadable},
        AnswerCase{"id_not_a_string", R"([{"bundleId":1},{"bundleId":"b"}])", kUnreadable},
        AnswerCase{"url_not_a_string", R"([{"bundleId":"a","dataUrl":5},{"bundleId":"b"}])", kUnreadable},
        AnswerCase{"id_missing", R"([{"dataUrl":null},{"bundleId":"b"}])", kUnreadable},
        AnswerCase{"not_a_list", R"({"bundleId":"a"})", kUnreadable},
        AnswerCase{"list_of_lists", R"([[]])", kUnreadable},
        AnswerCase{"trailing_text", R"([{"bundleId":"a"},{"bundleId":"b"}] x)", kUnreadable},
        AnswerCase{"empty", "", kUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamrisk::icons
