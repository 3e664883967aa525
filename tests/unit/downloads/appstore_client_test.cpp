// Short runs of the App Store client and the account answer, against the
// bundled client serving a store made here, and the answer reader on its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "core/email.hpp"
#include "core/tool_lookup.hpp"
#include "downloads/appstore_client.hpp"
#include "support/appstore.hpp"

namespace tamrisk::downloads {
namespace {

using test::AppStoreFolder;
using test::ipatool_path;

// The limit is captured by value because the returned runner is used after this function has
// ended. It names the client by its path, so no lookup takes part.
IpatoolRunner bundled(std::chrono::milliseconds limit = kRunLimit) {
  return [limit](const std::vector<std::string>& args) { return run_ipatool_at(ipatool_path(), args, limit); };
}

TEST(IpatoolRuns, OutputIsBothStreamsJoinedByOneLineFeed) {
  AppStoreFolder folder;
  folder.write(Json{{"authInfo", "silent"}});
  auto empty = bundled()({"auth", "info"});
  ASSERT_TRUE(empty) << empty.error().code;
  EXPECT_TRUE(empty->success);
  // Both streams are empty, so the joining line feed is all that is left.
  EXPECT_EQ(empty->output, "\n");
  auto account = account_status(bundled());
  ASSERT_TRUE(account);
  // The first four members are written as null or false when nothing is known, while `storefront`
  // is left out altogether.
  EXPECT_EQ(account->to_json().dump(), R"({"available":false,"email":null,"dsid":null,"emailHash":null})");

  // 1 MiB on standard output: the first 128 KiB are kept and the client is not
  // held up by the rest.
  folder.write(Json{{"authInfo", "flood"}});
  auto flood = bundled()({"auth", "info"});
  ASSERT_TRUE(flood) << flood.error().code;
  EXPECT_TRUE(flood->success);
  // With a cap of 128 KiB this is 131072 bytes of standard output, 1 joining line feed and the 11
  // bytes of "flood done\n", 131084 in all. The short standard error text survives because the
  // long stream is cut on its own, before the two are joined.
  ASSERT_EQ(flood->output.size(), kStreamCap + 1 + std::string("flood done\n").size());
  // The flood consists of 1024-byte lines, so the kept part can be recognised by its first line.
  EXPECT_EQ(flood->output.substr(0, 1024), std::string(1023, 'x') + "\n");
  EXPECT_EQ(flood->output.substr(kStreamCap), "\nflood done\n");
}

TEST(IpatoolRuns, AClientPastTheLimitIsATimeout) {
  AppStoreFolder folder;
  folder.write(Json{{"authInfo", "hang"}});
  const auto start = std::chrono::steady_clock::now();
  auto r = bundled(std::chrono::milliseconds(300))({"auth", "info"});
  ASSERT_FALSE(r);
  // The limit was 300 ms, but the text names 30 seconds: it does not follow the argument.
  EXPECT_EQ(r.error(), app::CommandError("timeout", "Apple не ответила за 30 секунд. Попробуйте позже."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(30)) << "waited for the client's hour";
}

// A client that answers and exits but leaves processes holding its output
// open: the answer is taken at its exit (not at the time limit), what stayed
// in its group is ended, and one that left the group is no longer waited for.
TEST(IpatoolRuns, AClientThatLeavesProcessesBehindIsAnsweredAtItsExit) {
  test::TempFolder dir;
  const auto in_group = dir / "in-group";
  const auto escaped = dir / "escaped";
  const auto client = dir / "ipatool";
  // The first `sleep` stays in the client's process group. `setsid` puts the second in a session
  // of its own, and `exec` keeps the process id that was just written. The loop holds the client
  // back until that id is on disk; otherwise the client could exit, and its group be ended, before
  // the second process had left it.
  test::write_script(client, "#!/bin/sh\nsleep 30 &\necho $! > " + in_group.string() +
                                 "\nsetsid sh -c 'echo $$ > " + escaped.string() + "; exec sleep 30' &\n"
                                 "while [ ! -s " + escaped.string() + " ]; do sleep 0.01; done\n"
                                 "echo '{\"email\":\"anna@example.com\",\"directoryServicesIdentifier\":\"5\"}'\n"
                                 "exit 0\n");
  auto account = account_status([&](const std::vector<std::string>& args) {
    // 20 seconds is less than the 30 the sleepers hold the output open. A runner that waited for
    // the streams to close would end in a timeout and fail the next check.
    return run_ipatool_at(client, args, std::chrono::seconds(20));
  });
  ASSERT_TRUE(account) << account.error().code;
  EXPECT_TRUE(account->available);
  EXPECT_EQ(account->email, "anna@example.com");
  ASSERT_TRUE(test::eventually([&] { return test::fs::exists(escaped) && test::fs::file_size(escaped) > 0; }));
  // The end of the group is polled for, since a killed process may take a moment to disappear. The
  // escaped one is left running by the runner, so the test has to kill it itself.
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(test::read_pid(in_group)); }));
  ::kill(test::read_pid(escaped), SIGKILL);
}

TEST(IpatoolRuns, ErrorsOfTheRunItself) {
  auto missing = run_ipatool_at("/nonexistent/ipatool", {"auth", "info"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "launch_failed");
  // The test program sits in no bundle: the lookup finds no client beside it.
  auto none = run_ipatool({"auth", "info"});
  // A machine that runs the tests may have the tool where the lookup finds it, so the error is
  // checked only if the same lookup finds nothing.
  if (!process::find_tool("ipatool")) {
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), app::CommandError("missing_tool", "Скачивание недоступно. Переустановите приложение."));
  }
}

TEST(AccountStatus, SignedOutSignedInAndFailing) {
  AppStoreFolder folder;
  // The store knows the account, but nobody has signed in yet: the answer is a success that says
  // "not available", not an error.
  folder.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}});
  auto out = account_status(bundled());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->available);
  EXPECT_FALSE(out->email);

  folder.sign_in("anna@example.com", "secret", "123456");
  auto in = account_status(bundled());
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->to_json(), Json({{"available", true},
                                 {"email", "anna@example.com"},
                                 {"dsid", "1234567"},
                                 {"emailHash", *util::email_hash("anna@example.com")},
                                 {"storefront", "ru"}}));

  // The sign-in from above still stands, but the client now fails with something other than the
  // signed-out text, so the call must fail and not report a signed-out user.
  Json store{{"accounts", Json::array({AppStoreFolder::account()})}, {"authInfo", "keychain"}};
  folder.write(store);
  auto failing = account_status(bundled());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, "account_status");
}

TEST(AccountAnswer, SignedOutTextMustMatchExactly) {
  const std::string text =
      "failed to get account: failed to get item: The specified item could not be found in the keyring";
  // Lines that are not JSON are passed over, and blanks around the error text are trimmed before
  // it is compared.
  EXPECT_TRUE(is_missing_keychain_account("noise\n{\"error\": \"  " + text + " \"}\n"));
  std::string shouting = text;
  shouting[0] = 'F';
  EXPECT_FALSE(is_missing_keychain_account("{\"error\": \"" + shouting + "\"}"));
  // The line must be an object itself; one wrapped in an array is not looked into.
  EXPECT_FALSE(is_missing_keychain_account("[{\"error\": \"" + text + "\"}]"));
  EXPECT_FALSE(is_missing_keychain_account(text));  // not JSON
  // A signed-out answer is an answer; the same text in other case is a failure.
  auto runner = [&](std::string body) {
    // The body is captured by value, as the runner outlives the call that made it. `false` marks
    // the run as failed, which is how a signed-out answer reaches the reader.
    return [body](const std::vector<std::string>&) -> app::CmdResult<ToolOutput> { return ToolOutput{false, body}; };
  };
  EXPECT_TRUE(account_status(runner("\n{\"error\": \"" + text + "\"}\n")));
  EXPECT_EQ(account_status(runner("\n{\"error\": \"" + shouting + "\"}\n")).error().code, "account_status");
}

TEST(AccountAnswer, ReadsTheLastAccountLine) {
  // The second line is no account line because its email is a number, so the third one decides.
  // The stray byte at the end is skipped and does not spoil the lines before it.
  const auto a = parse_account(true,
                               "{\"email\": \"old@example.com\", \"directoryServicesIdentifier\": \"1\", \"storeFront\": \"143441\"}\r\n"
                               "{\"email\": 5}\n"
                               "{\"email\": \"new@example.com\", \"storeFront\": \"143444-2\"}\n\xff\n");
  EXPECT_EQ(a.email, "new@example.com");
  EXPECT_FALSE(a.dsid);  // from the same line only
  // The part before the dash, 143444, selects the country; the first line's 143441 would have
  // given "us".
  EXPECT_EQ(a.storefront, "gb");
  // The same kind of line counts for nothing when the run itself failed.
  EXPECT_FALSE(parse_account(false, "{\"email\": \"x@example.com\"}").available);
  // An address with a NUL, another control character or bytes that are no
  // UTF-8 names no account; the last account line still decides, so an
  // earlier clean line names none either.
  for (const std::string& bad : {std::string(R"("anna@example.com\u0000x")"), std::string(R"("anna\u0007@example.com")"),
                                 std::string("\"anna\xff@example.com\""), std::string("\"anna@exa\xc3mple.com\"")}) {
    SCOPED_TRACE(bad);
    const auto none = parse_account(true, "{\"email\": " + bad + ", \"directoryServicesIdentifier\": \"7\"}\n");
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.to_json().dump(), R"({"available":false,"email":null,"dsid":null,"emailHash":null})");
    // Falling back to the earlier line would show an account that is no longer the current one.
    const auto after_clean = parse_account(true, "{\"email\": \"old@example.com\"}\n{\"email\": " + bad + "}\n");
    EXPECT_EQ(after_clean.to_json().dump(), R"({"available":false,"email":null,"dsid":null,"emailHash":null})");
  }
  // An address with a space is still shown as the account's email, but no hash is made from it.
  EXPECT_EQ(parse_account(true, "{\"email\": \"a b@example.com\"}").email_hash, std::nullopt);
  EXPECT_EQ(parse_account(true, "{\"email\": \"a b@example.com\"}").email, "a b@example.com");
}

TEST(AccountAnswer, DirectoryServicesIdentifier) {
  // The values are pasted in as JSON text, so numbers and strings can both be tried. Leading zeros
  // are dropped, "0001234567" giving "1234567", and a value of zeros alone gives nothing. Twenty
  // digits are accepted and twenty-one are not; a sign, a fraction, a letter or an empty text also
  // gives nothing.
  const struct {
    const char* value;
    std::optional<std::string> dsid;
  } cases[] = {
      {"1234567", "1234567"},         {"\"0001234567\"", "1234567"}, {"\"0000\"", std::nullopt},
      {"\"12a4\"", std::nullopt},     {"\"123456789012345678901\"", std::nullopt},
      {"\"12345678901234567890\"", "12345678901234567890"},         {"-5", std::nullopt},
      {"12.0", std::nullopt},         {"\"\"", std::nullopt},        {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = parse_account(true, std::string("{\"email\": \"a@example.com\", \"directoryServicesIdentifier\": ") +
                                           c.value + "}");
    EXPECT_EQ(a.dsid, c.dsid) << c.value;
  }
}

TEST(AccountAnswer, Storefront) {
  // The digits before a dash or comma are compared as a whole after trimming: "143441,29" is "us",
  // but "1434411-16" is nothing although it starts with the same digits. An unlisted number gives
  // nothing, and so does a bare JSON number, since a text is expected.
  const struct {
    const char* value;
    std::optional<std::string> code;
  } cases[] = {
      {"\"143469-16,32\"", "ru"}, {"\"143441,29\"", "us"},         {"\" 143441 \"", "us"},
      {"\"1434411-16\"", std::nullopt}, {"\"143999-1\"", std::nullopt}, {"143441", std::nullopt},
      {"\"143503\"", "br"},
  };
  for (const auto& c : cases) {
    const auto a = parse_account(true, std::string("{\"email\": \"a@example.com\", \"storeFront\": ") + c.value + "}");
    EXPECT_EQ(a.storefront, c.code) << c.value;
    EXPECT_EQ(a.to_json().contains("storefront"), c.code.has_value());
  }
}

}  // namespace
}  // namespace tamrisk::downloads
