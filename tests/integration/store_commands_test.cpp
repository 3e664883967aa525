// store_availability through tamrisk-invoke: the real command table, the
// cache file under the data folder and curl against a loopback stand-in of
// the lookup service.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "downloads/availability.hpp"
#include "support/https_stand_in.hpp"
#include "support/test_support.hpp"

namespace tamrisk {
namespace {

TEST(StoreCommands, AnswerInIdsOrderFromTheCacheAndTheLookupService) {
  test::TempFolder home;
  std::mutex mu;
  std::vector<std::string> asked;
  test::HttpsStandIn stand_in;
  stand_in.server().Get("/lookup", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      asked.push_back(req.get_param_value("id") + "@" + req.get_param_value("country"));
    }
    res.set_content(R"({"resultCount":1,"results":[{"wrapperType":"software","trackId":9,"trackName":"Nine"}]})",
                    "text/javascript; charset=utf-8");
  });
  stand_in.start();

  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto cache = home.path() / "app.tamrisk.desktop" / "Library" / "store-availability.json";
  std::filesystem::create_directories(cache.parent_path());
  test::write_file(cache, store::encode_cache_file({{"us:7", store::StoreAvailability::make("7", "us", "notFound", now)}}));

  const auto r = test::run_program(
      TAMRISK_INVOKE_PATH, {"-"},
      {"XDG_DATA_HOME=" + home.path().string(), "TAMRISK_TEST_STORE_LOOKUP_ORIGIN=" + stand_in.url(""),
       "TAMRISK_TEST_STORE_LOOKUP_CA_FILE=" + test::TestCertificates::shared().ca_cert.string()},
      "store_availability {\"ids\":[\"9\",\"7\",\"8\"],\"country\":\"US\"}\n"
      "store_availability {\"ids\":[\"8\",\"5\",\"7\"],\"country\":\"us\",\"cachedOnly\":true}\n"
      "store_availability {\"ids\":[\"01\"]}\n"
      "store_availability {\"ids\":[1]}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;

  const auto first = Json::parse(l[0]);
  ASSERT_TRUE(first["ok"].get<bool>()) << l[0];
  std::vector<std::string> got;
  for (const auto& rec : first["value"]) {
    EXPECT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec.begin().key(), "appStoreId");
    got.push_back(rec["appStoreId"].get<std::string>() + "=" + rec["status"].get<std::string>() + "@" +
                  rec["country"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"9=available@us", "7=notFound@us", "8=notFound@us"}));
  EXPECT_EQ(first["value"][1]["checkedAt"], now) << "the cached record as it was stored";

  EXPECT_EQ(Json::parse(l[1])["value"].size(), 2u) << l[1] << ": 5 was never looked up";
  EXPECT_EQ(l[2], R"({"id":3,"ok":false,"value":"Некорректный регион или App Store ID."})");
  EXPECT_FALSE(Json::parse(l[3])["ok"].get<bool>());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"9,8@us"}));
  }
  const auto stored = store::parse_cache_file(test::read_file(cache));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 3u);
}

}  // namespace
}  // namespace tamrisk
