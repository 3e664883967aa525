// The client's progress lines and how its output is cut into lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "downloads/progress.hpp"

namespace tamrisk::download_progress {
namespace {

TEST(ProgressLine, ReadsPercentSizesAndPhase) {
  struct Case {
    std::vector<std::string_view> lines;
    std::optional<double> percent;
    std::optional<std::uint64_t> total;
    std::uint64_t bytes;
    const char* phase;
  };
  const std::vector<Case> cases = {
      {{"downloading 42% (1/2 MB, 1.2 MB/s)"}, 42, 2000000, 1000000, "downloading"},
      {{"Downloading 42% (1/2 MB)"}, std::nullopt, std::nullopt, 0, "requesting"},
      {{"downloading 100% (1/2 MB)"}, 100, 2000000, 1000000, "processing"},
      {{"downloading 150%"}, std::nullopt, std::nullopt, 0, "requesting"},
      {{"downloading 30%", "downloading 150%"}, 30, std::nullopt, 0, "downloading"},
      {{"downloading (3/2 MB)"}, std::nullopt, 2000000, 0, "requesting"},
      {{"downloading (1.5 MiB/2 GiB)"}, std::nullopt, 2147483648u, 1572864, "downloading"},
      {{"downloading (1 mb/2 mb)"}, std::nullopt, std::nullopt, 0, "requesting"},
      {{"downloading (10/40 GB)"}, std::nullopt, std::nullopt, 0, "requesting"},
      {{"\x1b[32mdownloading\x1b[0m \x1b[1m12.5\x1b[0m% (\x1b[33m0.5\x1b[0m/4 kB)"}, 12.5, 4000, 500, "downloading"},
      {{"downloading 1.2.3% (x/y)"}, std::nullopt, std::nullopt, 0, "requesting"},
      {{"downloading (5 B/10 B) (7/8 B)"}, std::nullopt, 10, 5, "downloading"},
  };
  for (const auto& c : cases) {
    DownloadProgress p;
    p.phase = "requesting";
    for (auto l : c.lines) parse_line(l, p);
    EXPECT_EQ(p.percent, c.percent) << c.lines.back();
    EXPECT_EQ(p.total_bytes, c.total) << c.lines.back();
    EXPECT_EQ(p.bytes, c.bytes) << c.lines.back();
    EXPECT_EQ(p.phase, c.phase) << c.lines.back();
  }
}

TEST(ProgressSize, UnitsAndBounds) {
  EXPECT_EQ(parse_size(" 2.5 KiB)) ", false, 0), std::make_pair(2560.0, 1024.0));
  EXPECT_EQ(parse_size("7", true, 1e6), std::make_pair(7e6, 1e6));
  EXPECT_EQ(parse_size("7", false, 1e6), std::nullopt);
  EXPECT_EQ(parse_size("MB", false, 0), std::nullopt);
  EXPECT_EQ(parse_size("31.9 GB", false, 0), std::make_pair(31.9e9, 1e9));
  EXPECT_EQ(parse_size("32 GB", false, 0), std::nullopt);
  EXPECT_EQ(parse_size("1 TB", false, 0), std::nullopt);
}

TEST(OutputLinesSplit, LineEndsLengthAndTail) {
  std::vector<std::string> got;
  OutputLines lines([&](const std::string& l) { got.push_back(l); });
  lines.feed("one\r\ntw");
  lines.feed("o\r\rthree");
  lines.feed(std::string(10000, 'x'));
  const std::string tail = lines.finish();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2].size(), kLongestLine);
  EXPECT_EQ(got[2].substr(0, 5), "three");
  EXPECT_EQ(tail.size(), 10000u + 15);

  OutputLines big([](const std::string&) {});
  big.feed("begin");
  for (int i = 0; i < 40; ++i) big.feed(std::string(8192, 'a' + i % 26));
  const std::string kept = big.finish();
  EXPECT_EQ(kept.size(), kKeptOutput);
  EXPECT_EQ(kept.back(), 'a' + 39 % 26);
}

TEST(OutputPump, FeedsTheRecordFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    const std::string text = "requesting\ndownloading 10% (1/10 MB)\r\ndownloading 50% (5/10 MB)";
    (void)!::write(w, text.data(), text.size());
    ::close(w);
  });
  std::mutex lock;
  DownloadProgress p;
  const std::string tail = pump_output(platform::UniqueFd(fds[0]), lock, p);
  writer.join();
  EXPECT_EQ(p.percent, 50);
  EXPECT_EQ(p.bytes, 5000000u);
  EXPECT_EQ(p.phase, "downloading");
  EXPECT_EQ(tail.substr(0, 10), "requesting");
}

}  // namespace
}  // namespace tamrisk::download_progress
