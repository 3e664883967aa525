#include <gtest/gtest.h>

#include "history/filters.hpp"
#include "history/inputs.hpp"
#include "history/redact.hpp"
#include "history_fixture.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;

const std::string kId = "5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e";

Json begin_input() {
  return {{"id", kId},
          {"startedAt", 1},
          {"target", {{"model", "iPhone16,1"}}},
          {"placeholders", 0},
          {"udid", "u"},
          {"items", Json::array({{{"bundleId", "com.a"}, {"name", "A"}, {"from", "src"}}})}};
}

Json run_input() {
  return {{"id", kId},
          {"startedAt", 1},
          {"finishedAt", 2},
          {"outcome", "ok"},
          {"device", {{"model", "M"}}},
          {"placeholders", 0},
          {"items", Json::array({{{"bundleId", "com.a"}, {"name", "A"}, {"status", "installed"}}})}};
}

class CommandInputs : public HistoryFixture {};

// Every malformed argument is refused before the body runs, with a plain
// string that names the argument and the command.
TEST_F(CommandInputs, MalformedArgumentsAreRefusedWithAPlainText) {
  struct Case {
    const char* name;
    const char* command;
    const char* argument;
    Json args;
  };
  auto with = [](Json base, const Json::json_pointer& at, Json value) {
    base[at] = std::move(value);
    return base;
  };
  auto without = [](Json base, const Json::json_pointer& at) {
    base[at.parent_pointer()].erase(at.back());
    return base;
  };
  using P = Json::json_pointer;
  const std::vector<Case> cases = {
      {"no input", "history_attempt_begin", "input", Json::object()},
      {"input null", "history_attempt_begin", "input", {{"input", nullptr}}},
      {"placeholders above 32 bits", "history_attempt_begin", "input",
       {{"input", with(begin_input(), P("/placeholders"), 4294967296ull)}}},
      {"negative placeholders", "history_attempt_begin", "input",
       {{"input", with(begin_input(), P("/placeholders"), -1)}}},
      {"startedAt with an exponent", "history_attempt_begin", "input",
       {{"input", with(begin_input(), P("/startedAt"), 1.7e12)}}},
      {"id one short", "history_attempt_begin", "input", {{"input", with(begin_input(), P("/id"), kId.substr(1))}}},
      {"item version null", "history_attempt_begin", "input",
       {{"input", with(begin_input(), P("/items/0/version"), nullptr)}}},
      {"item without from", "history_attempt_begin", "input", {{"input", without(begin_input(), P("/items/0/from"))}}},
      {"target without model", "history_attempt_begin", "input",
       {{"input", without(begin_input(), P("/target/model"))}}},
      {"change null", "history_attempt_progress", "change", {{"id", kId}, {"change", nullptr}}},
      {"trail event without at", "history_attempt_progress", "change",
       {{"id", kId}, {"change", {{"loginTrail", Json::array({{{"e", "retry"}}})}}}}},
      {"id not a uuid", "history_attempt_progress", "id", {{"id", "x"}, {"change", Json::object()}}},
      {"no icons", "history_record", "icons", {{"run", run_input()}}},
      {"icon value a number", "history_record", "icons", {{"run", run_input()}, {"icons", {{"com.a", 5}}}}},
      {"icon value null", "history_record", "icons", {{"run", run_input()}, {"icons", {{"com.a", nullptr}}}}},
      {"fromFile null", "history_record", "run",
       {{"run", with(run_input(), P("/items/0/fromFile"), nullptr)}, {"icons", Json::object()}}},
      {"item without status", "history_record", "run",
       {{"run", without(run_input(), P("/items/0/status"))}, {"icons", Json::object()}}},
      {"hash a number", "history_account_fp", "hash", {{"hash", 5}}},
  };
  for (const auto& c : cases) {
    const auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    ASSERT_TRUE(r.value.is_string()) << c.name << ": " << r.value.dump();
    const auto text = r.value.get<std::string>();
    EXPECT_NE(text.find(c.command), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.argument), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_TRUE(control_->attempts.empty());
}

TEST_F(CommandInputs, AbsentNullAndExtraKeysReadAsTheyShould) {
  Json in = begin_input();
  in["items"][0]["inAppStore"] = true;
  in["items"][0]["storeIn"] = nullptr;
  in["source"] = nullptr;
  in["id"] = "{5A1C3E7F-2B4D-4C6E-8F0A-1B3D5F7A9C2E}";
  ASSERT_TRUE(call("history_attempt_begin", {{"input", in}}).ok);
  const auto& live = control_->attempts.at(*parse_uuid(kId));
  // The file is named by the id's canonical text, whatever form it came in.
  EXPECT_TRUE(std::filesystem::exists(live_file(kId)));
  EXPECT_EQ(live.items[0].store_in, std::nullopt);
  EXPECT_EQ(live.source, std::nullopt);
  EXPECT_EQ(live.items[0].version, "");

  // The upper-case id without hyphens names the same attempt; a null bundle id
  // and an empty change are fine.
  EXPECT_TRUE(call("history_attempt_progress",
                   {{"id", "5A1C3E7F2B4D4C6E8F0A1B3D5F7A9C2E"}, {"bundleId", nullptr}, {"change", Json::object()}})
                  .ok);
  EXPECT_TRUE(call("history_attempt_progress", {{"id", kId}, {"change", {{"stage", "login"}}}}).ok);
  EXPECT_EQ(control_->attempts.at(*parse_uuid(kId)).rev, 3u);
}

TEST(TransferQueryReader, DefaultsWidthsAndKinds) {
  const auto q = read_transfer_query({{"tzOffset", 0}});
  EXPECT_EQ(q.from, std::nullopt);
  EXPECT_EQ(q.q, "");
  EXPECT_TRUE(q.models.empty());
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(q.account_fp, std::nullopt);
  EXPECT_EQ(read_transfer_query({{"tzOffset", -180}, {"limit", 250}}).limit, 250u);
  EXPECT_EQ(read_transfer_query({{"tzOffset", -180}}).tz_offset, -180);
  for (const Json& bad : {Json::object(), Json{{"tzOffset", 2147483648ll}}, Json{{"tzOffset", 1.5}},
                          Json{{"tzOffset", 0}, {"limit", nullptr}}, Json{{"tzOffset", 0}, {"models", nullptr}},
                          Json{{"tzOffset", 0}, {"models", {"iPhone16,1", 5}}}})
    EXPECT_THROW(read_transfer_query(bad), app::ArgTypeError) << bad.dump();
}

TEST(Filters, LoginTrailKeepsKnownNamesInOrder) {
  const std::vector<LoginEvent> trail = {
      {"window_open", 1}, {"WINDOW_OPEN", 2}, {"prepare_wait", 3}, {"nope", 4}, {"signed_in", 5}};
  EXPECT_EQ(filter_login_trail(trail),
            (std::vector<LoginEvent>{{"window_open", 1}, {"prepare_wait", 3}, {"signed_in", 5}}));
  std::vector<LoginEvent> sixty_one(61, {"retry", 0});
  for (std::size_t i = 0; i < sixty_one.size(); ++i) sixty_one[i].at = i + 1;
  const auto kept = apply_login_trail(sixty_one);
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept[10].at, 12u);
  EXPECT_EQ(apply_login_trail(std::vector<LoginEvent>(sixty_one.begin(), sixty_one.end() - 1)).size(), 60u);
}

TEST(Filters, TokenCheck) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"error:", "error"},
      {"(DeviceLocked)", "DeviceLocked"},
      {"FAILED", "FAILED"},
      {"1234", "1234"},
      {"12345", std::nullopt},
      {"-1234567890", "-1234567890"},
      {"-12345678901", std::nullopt},
      {"0x1234567890", "0x1234567890"},
      {"0x12345678901", std::nullopt},
      {"a/b", std::nullopt},
      {"error@x", std::nullopt},
      {"ошибка", std::nullopt},
      {"installed", std::nullopt},
      {"--", std::nullopt},
  };
  for (const auto& [token, kept] : cases) EXPECT_EQ(redact_token_check(token), kept) << token;
}

TEST(Filters, RecordItemsAndSteps) {
  auto item = [](std::string id, std::string status) {
    ItemInput i;
    i.bundle_id = std::move(id);
    i.name = "n";
    i.status = std::move(status);
    return i;
  };
  const auto kept =
      account_skipped_closure({item("com.a", "installed"), item("COM.A", "failed"), item("com.b", "pending"),
                               item("com. c", "installed"), item("com.d", "account_skipped")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bundle_id, "com.a");
  EXPECT_EQ(kept[1].bundle_id, "com.d");
  std::vector<ItemInput> many;
  for (int i = 0; i < 600; ++i) many.push_back(item("com.n" + std::to_string(i), "failed"));
  EXPECT_EQ(account_skipped_closure(many).size(), 500u);

  EXPECT_EQ(step_payloads({{"nope", 1, true, false}, {"download", 2, false, true}, {"verify", 3, true, false}}),
            Json::parse(R"([{"step":"download","at":2,"ok":false,"stopped":true},{"step":"verify","at":3,"ok":true}])"));
}

}  // namespace
}  // namespace tamrisk::history
