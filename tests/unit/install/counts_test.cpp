/*
 * Records App Store ids in a JSON counter file and checks the returned counts, the exact bytes on
 * disk and the refusals. A test built on Counters gets its own folder and starts without a counter
 * file, while DamagedFile writes a broken one and expects reading and recording to leave it alone.
 * The later tests share one file between processes or threads, where a lost update shows up as a
 * total below the number of calls made.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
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
  // A counter file that does not exist yet reads as an empty set of counts, not as an error.
  auto empty = installation_counts_at(path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  {
    // The user's alone, whatever the file-creation mask.
    test::UmaskOverride open_mask(0);
    ASSERT_TRUE(record_installation_at(path(), "123").ok());
  }
  EXPECT_EQ(test::read_file(file_), "{\n  \"123\": 1\n}");
  // With the mask at 0 nothing is taken away from the requested modes, so 0600 on the file and
  // 0700 on the folder must come from the code itself.
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file_.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root_ / "data" / "installation-counts.json.tmp"));
}

TEST_F(Counters, KeysAreWrittenInByteOrder) {
  // Recording 9 first makes insertion order and numeric order agree, so 10 ahead of 9 can come
  // just from comparing bytes: '1' sorts before '9'.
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
  // 0 and 00 are both zero, which is no valid id, and the last value is 2^64, one more than 64
  // bits can hold.
  for (const char* bad : {"0", "00", "", "+5", "12a", "18446744073709551616"}) {
    auto r = record_installation_at(path(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Некорректный App Store ID для счётчика установок");
  }
}

TEST(NormalizeAppStoreId, AcceptsOnlyTheCanonicalForm) {
  for (const char* ok : {"1", "123", "18446744073709551615"}) EXPECT_TRUE(normalize_app_store_id(ok).ok()) << ok;
  // 0123 is refused here although recording accepts 000123. A length check would not be enough,
  // since the accepted 18446744073709551615 has 20 digits too.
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
  // Recording fails with the same text as reading and must not replace the damaged file with a new
  // one holding just id 5.
  EXPECT_EQ(write.error(), read.error());
  EXPECT_EQ(test::read_file(file), GetParam().content);
}

// The last case is valid JSON with a valid count, so it gets the id message instead of the read
// message. The number in too_large is 2^64.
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
  // This is 2^64 - 1, the largest count; one more would wrap to 0.
  test::write_file(file_, "{\"7\": 18446744073709551615}");
  auto r = record_installation_at(path(), "7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Переполнение счётчика установок");
  // The unformatted text shows that the file was not rewritten. Recording 8 below rewrites it with
  // indentation and carries the count of 7 over.
  EXPECT_EQ(test::read_file(file_), "{\"7\": 18446744073709551615}");
  ASSERT_TRUE(record_installation_at(path(), "8").ok());
  EXPECT_EQ(test::read_file(file_), "{\n  \"7\": 18446744073709551615,\n  \"8\": 1\n}");
}

// Runs `body` in a child process and gives its exit code.
int in_child_process(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child does not delete the temporary folder
  // the parent still uses.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

TEST_F(Counters, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(record_installation_at(path(), "1").ok());
  // A child whose file size limit is smaller than the new text cannot write it.
  const int code = in_child_process([this] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Four bytes are too few for the 12 bytes of the updated text. With SIGXFSZ ignored the write
    // fails with an error instead of killing the child, and the limit ends with the child.
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto r = record_installation_at(path(), "1");
    if (r.ok()) return 11;
    return r.error().starts_with("Не удалось сохранить счётчики установок: ") ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test::read_file(file_), "{\n  \"1\": 1\n}");
  EXPECT_TRUE(leftovers(file_.parent_path()).empty());
}

// The window and a second tool may record at the same moment; the file lock
// and private temporary files keep every update.
TEST_F(Counters, TwoProcessesRecordingAtOnceLoseNoUpdate) {
  // The writers do not touch id 7, so its count shows that rewriting the file for 42 keeps other
  // entries.
  ASSERT_TRUE(record_installation_at(path(), "7").ok());
  constexpr int kEach = 60;
  auto writer = [this] {
    for (int i = 0; i < kEach; ++i)
      if (!record_installation_at(path(), "42").ok()) return 1;
    return 0;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(writer());
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }
  auto counts = installation_counts_at(path());
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->at("42"), 2u * kEach);
  EXPECT_EQ(counts->at("7"), 1u);
  EXPECT_TRUE(leftovers(file_.parent_path()).empty());
}

TEST_F(Counters, UncreatableFolderAnswersTheSystemsText) {
  // A plain file takes the folder's name, so the failure comes before any save and its text lacks
  // the save prefix.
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
