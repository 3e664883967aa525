#include <gtest/gtest.h>

#include <thread>

#include "install/counts.hpp"
#include "support/test_support.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;

class Counters : public ::testing::Test {
 protected:
  util::Result<fs::path, std::string> path() { return file_; }
  test::TempFolder root_;
  fs::path file_ = root_ / "data" / "installation-counts.json";
};

TEST_F(Counters, FirstRecordCreatesFolderAndFile) {
  auto empty = installation_counts_at(path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(record_installation_at(path(), "123").ok());
  EXPECT_EQ(test::read_file(file_), "{\n  \"123\": 1\n}");
  EXPECT_FALSE(fs::exists(root_ / "data" / "installation-counts.json.tmp"));
}

TEST_F(Counters, KeysAreWrittenInByteOrder) {
  ASSERT_TRUE(record_installation_at(path(), "9").ok());
  ASSERT_TRUE(record_installation_at(path(), "10").ok());
  EXPECT_EQ(test::read_file(file_), "{\n  \"10\": 1,\n  \"9\": 1\n}");
  ASSERT_TRUE(record_installation_at(path(), "9").ok());
  EXPECT_EQ(installation_counts_at(path())->at("9"), 2u);
}

TEST_F(Counters, LeadingZerosCountUnderTheCanonicalId) {
  ASSERT_TRUE(record_installation_at(path(), "000123").ok());
  ASSERT_TRUE(record_installation_at(path(), "123").ok());
  EXPECT_EQ(test::read_file(file_), "{\n  \"123\": 2\n}");
  for (const char* bad : {"0", "00", "", "+5", "12a", "18446744073709551616"}) {
    auto r = record_installation_at(path(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Некорректный App Store ID для счётчика установок");
  }
}

TEST(NormalizeAppStoreId, AcceptsOnlyTheCanonicalForm) {
  for (const char* ok : {"1", "123", "18446744073709551615"}) EXPECT_TRUE(normalize_app_store_id(ok).ok()) << ok;
  for (const char* bad : {"0", "0123", "+5", "12a", "", "18446744073709551616", "99999999999999999999", " 1"})
    EXPECT_FALSE(normalize_app_store_id(bad).ok()) << bad;
}

struct BadFileCase {
  const char* name;
  const char* content;
  const char* error_start;
  friend void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(DamagedFile, RefusesBothOperationsAndKeepsTheFile) {
  test::TempFolder root;
  const fs::path file = root / "installation-counts.json";
  test::write_file(file, GetParam().content);
  auto read = installation_counts_at(file);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with(GetParam().error_start)) << read.error();
  auto write = record_installation_at(file, "5");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), read.error());
  EXPECT_EQ(test::read_file(file), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    ::testing::Values(BadFileCase{"array", "[1]", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"negative", "{\"1\": -1}", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"fraction", "{\"1\": 1.5}", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"too_large", "{\"1\": 18446744073709551616}", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"text_after_the_object", "{\"1\": 1} x", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"not_json", "", "Не удалось прочитать счётчики установок: "},
                      BadFileCase{"key_with_leading_zero", "{\"0123\": 1}",
                                  "Некорректный App Store ID для счётчика установок"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Counters, OverflowRefusesThatIdOnly) {
  fs::create_directories(file_.parent_path());
  test::write_file(file_, "{\"7\": 18446744073709551615}");
  auto r = record_installation_at(path(), "7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Переполнение счётчика установок");
  EXPECT_EQ(test::read_file(file_), "{\"7\": 18446744073709551615}");
  ASSERT_TRUE(record_installation_at(path(), "8").ok());
  EXPECT_EQ(test::read_file(file_), "{\n  \"7\": 18446744073709551615,\n  \"8\": 1\n}");
}

TEST_F(Counters, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(record_installation_at(path(), "1").ok());
  // A folder where the temporary file would go makes the write fail.
  fs::create_directories(root_ / "data" / "installation-counts.json.tmp");
  auto r = record_installation_at(path(), "1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Не удалось сохранить счётчики установок: ")) << r.error();
  EXPECT_EQ(test::read_file(file_), "{\n  \"1\": 1\n}");
}

TEST_F(Counters, UncreatableFolderAnswersTheSystemsText) {
  test::write_file(root_ / "data", "a file where the folder should be");
  auto r = record_installation_at(path(), "1");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(r.error().starts_with("Не удалось сохранить"));
  EXPECT_FALSE(counts_path_in(std::nullopt).ok());
}

TEST_F(Counters, ConcurrentRecordsLoseNoIncrement) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(record_installation_at(path(), "42").ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(installation_counts_at(path())->at("42"), 200u);
}

}  // namespace
}  // namespace tamrisk::install
