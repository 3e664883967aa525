// The history views through tamrisk-invoke over a prepared journal
// (tests/fixtures/history): a cut-off line, a blocked attempt, transfer
// numbers, and runs brought back from the server that know no phone (one
// model on one day: one transfer).
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

namespace fs = std::filesystem;

const std::string kRestored =
    R"({"id":"66666666-6666-4666-8666-666666666666","startedAt":1741600000000,"finishedAt":1741600001000,)"
    R"("outcome":"ok","device":{"model":"iPhone13,2","name":"","ios":""},"placeholders":0,"accounts":[],)"
    R"("items":[{"bundleId":"com.r","name":"Радио","appStoreId":null,"version":"","status":"installed",)"
    R"("reason":null,"account":null,"fromFile":false,"icon":null}],"restored":true)";

const std::string kRestoredAgain = R"({"id":"77777777-7777-4777-8777-777777777777","startedAt":1741600100000,"finishedAt":1741600101000,"outcome":"failed","device":{"model":"iPhone13,2","name":"","ios":""},"placeholders":0,"accounts":[],"items":[{"bundleId":"com.r","name":"Радио","appStoreId":null,"version":"","status":"failed","reason":null,"account":null,"fromFile":false,"icon":null}],"restored":true)";

std::vector<std::string> keys(const Json& page) {
  std::vector<std::string> out;
  for (const auto& t : page["transfers"]) out.push_back(t["key"]);
  return out;
}

TEST(HistoryViews, AnswerThroughTheInvokeTool) {
  test::TempFolder data;
  const fs::path history = data / "app.tamrisk.desktop" / "History";
  fs::create_directories(history);
  for (const char* name : {"runs.jsonl", "numbers.json"})
    fs::copy_file(fs::path(TAMRISK_FIXTURES_DIR) / "history" / name, history / name);

  const auto r = test::run_program(
      TAMRISK_INVOKE_PATH, {"-"}, {"XDG_DATA_HOME=" + data.path().string()},
      "history_transfers {\"query\":{\"tzOffset\":-180,\"limit\":2}}\n"
      "history_transfers {\"query\":{\"tzOffset\":-180,\"limit\":2,"
      "\"before\":\"2025-03-10|m:iPhone13,2:\"}}\n"
      "history_transfer {\"key\":\"2025-03-10|m:iPhone13,2:\",\"tzOffset\":-180}\n"
      "history_calendar {\"month\":\"2025-03\",\"tzOffset\":-180}\n"
      "history_transfers {\"query\":{\"tzOffset\":-180,\"q\":\" №18\",\"limit\":20}}\n"
      "history_transfer {\"key\":\"2025-03-10|k1\",\"tzOffset\":0}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;

  const Json first = Json::parse(l[0])["value"];
  // The two runs brought back from the server for one model on one day are one
  // transfer of two attempts.
  EXPECT_EQ(keys(first), (std::vector<std::string>{"2025-03-11|k2", "2025-03-10|m:iPhone13,2:"}));
  ASSERT_EQ(first["transfers"].size(), 2u);
  EXPECT_EQ(first["transfers"][0]["number"], 18);
  Json rest = first;
  rest.erase("transfers");
  EXPECT_EQ(rest.dump(), R"({"days":{"2025-03-10":2,"2025-03-11":1},"total":3,)"
                         R"("next":"2025-03-10|m:iPhone13,2:","unreadable":1,"any":true})");

  const Json second = Json::parse(l[1])["value"];
  EXPECT_EQ(keys(second), (std::vector<std::string>{"2025-03-10|k1"}));
  ASSERT_EQ(second["transfers"].size(), 1u);
  EXPECT_TRUE(second["next"].is_null());
  EXPECT_EQ(second["transfers"][0]["state"], "warn");
  EXPECT_EQ(second["transfers"][0]["number"], 17);

  EXPECT_EQ(l[2],
            R"({"id":3,"ok":true,"value":{"summary":{"key":"2025-03-10|m:iPhone13,2:",)"
            R"("day":"2025-03-10","number":null,"startedAt":1741600000000,"finishedAt":1741600101000,"state":"ok",)"
            R"("problem":false,"attempts":2,"blockedStage":null,"blockedReason":null,"stopCode":null,)"
            R"("target":{"model":"iPhone13,2","label":""},"source":null,"from":{"src":1,"stub":0,"lib":0},)"
            R"("login":null,"counts":{"all":1,"installed":1,"skipped":0,"failed":0,"cancelled":0,"pending":0,)"
            R"("installing":0,"none":0},"current":null,"preview":[{"bundleId":"com.r","name":"Радио","icon":null,)"
            R"("status":"done"}]},"attempts":[)" + kRestored + R"(,"running":false},)" + kRestoredAgain +
                R"(,"running":false}],"apps":[{"bundleId":"com.r","status":"installed","attempt":0}]}})");
  EXPECT_EQ(l[3], R"({"id":4,"ok":true,"value":{"2025-03-10":[2,1],"2025-03-11":[1,0]}})");
  EXPECT_EQ(keys(Json::parse(l[4])["value"]), (std::vector<std::string>{"2025-03-11|k2"}));
  EXPECT_EQ(l[5], R"({"id":6,"ok":false,"value":{"code":"history","message":"Перенос не найден."}})");
}

}  // namespace
}  // namespace tamrisk
