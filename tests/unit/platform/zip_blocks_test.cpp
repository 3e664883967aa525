// Entries read in runs: one block read for many small entries must give
// exactly what reading each entry from the file gives, at every block edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "platform/zip.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace tamrisk::platform::zip {
namespace {

using test::ZipEntryPlan;

// Small entries of varied sizes, deflated and stored by turns, some with
// extra fields in their local headers only.
std::vector<ZipEntryPlan> small_entries(std::size_t n) {
  std::mt19937 rng(11);
  std::vector<ZipEntryPlan> entries;
  for (std::size_t i = 0; i < n; ++i) {
    std::string data(20 + rng() % 900, '\0');
    for (auto& c : data) c = static_cast<char>('a' + rng() % (i % 3 == 0 ? 26 : 3));
    entries.push_back({.name = "Payload/App.app/r/" + std::to_string(i), .data = std::move(data), .deflate = i % 4 != 1,
                       .local_padding = static_cast<std::uint16_t>(i % 5 == 0 ? 40 : 0)});
  }
  return entries;
}

struct Archive {
  test::TempFolder dir;
  std::optional<File> file;
  CentralDirectory directory;
};

std::unique_ptr<Archive> open_archive(const std::string& bytes) {
  auto a = std::make_unique<Archive>();
  test::write_file(a->dir / "a.zip", bytes);
  auto file = File::open(a->dir / "a.zip");
  auto directory = file ? read_central_directory(*file, 1000000) : std::nullopt;
  if (!directory) return nullptr;
  a->file = std::move(file);
  a->directory = std::move(*directory);
  return a;
}

// What an entry reads as without blocks, and with the run's block.
struct Reading {
  std::optional<LocalHeader> local;
  bool ok = false;
  std::string data;
  bool operator==(const Reading& o) const {
    return local.has_value() == o.local.has_value() &&
           (!local || (local->data_offset == o.local->data_offset && local->same_name == o.local->same_name)) &&
           ok == o.ok && (!ok || data == o.data);  // what a failed read kept is no one's concern
  }
};

Reading read_entry(const File& file, const Entry& e, const Block* block, EntryReader& reader) {
  Reading r;
  r.local = read_local_header(file, e, block);
  if (r.local) r.ok = reader.read(file, e, r.local->data_offset, &r.data, block);
  return r;
}

TEST(ZipRuns, CoverEveryEntryOnceWithinTheBlockSize) {
  struct Case {
    const char* name;
    std::size_t block;
    bool reverse;
  };
  for (const auto& c : {Case{"small blocks", 4096, false}, Case{"package blocks", kBlockSize, false},
                        Case{"directory last entry first", 4096, true}}) {
    SCOPED_TRACE(c.name);
    auto entries = small_entries(600);
    entries.push_back({.name = "Payload/App.app/Big", .data = std::string(3 * c.block, 'x'), .deflate = false});
    entries.push_back({.name = "Payload/App.app/end", .data = "tail"});
    const auto a = open_archive(test::build_zip(entries, false, c.reverse));
    ASSERT_TRUE(a);
    const auto& list = a->directory.entries;
    const auto runs = plan_runs(list, a->directory.offset, c.block);
    std::size_t next = 0, shared = 0;
    for (const auto& r : runs) {
      EXPECT_EQ(r.first, next) << "runs follow one another in directory order";
      EXPECT_GT(r.last, r.first);
      next = r.last;
      EXPECT_LE(r.end - r.begin, c.block);
      if (r.end > r.begin) {
        shared += r.last - r.first;
        EXPECT_EQ(r.begin, list[r.first].local_offset);
        EXPECT_LE(r.end, a->directory.offset);
      }
      for (std::size_t i = r.first; i < r.last; ++i)
        if (list[i].compressed_size > c.block / 4) {
          EXPECT_EQ(r.last - r.first, 1u) << "a large entry stands alone";
        }
    }
    EXPECT_EQ(next, list.size());
    EXPECT_GT(shared, list.size() / 2) << "most small entries share a block";
  }
}

TEST(ZipRuns, BlockReadsMatchFileReadsAtEveryEdge) {
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "directory last entry first" : "directory in file order");
    auto entries = small_entries(400);
    entries[7].crc = 1;                // fails its check inside a block
    entries[9].corrupt_stream = true;  // likewise, in the stream
    entries[11].bad_local_header = true;
    const auto a = open_archive(test::build_zip(entries, false, reverse));
    ASSERT_TRUE(a);
    const auto& list = a->directory.entries;
    EntryReader direct, blocked;
    Block block;
    std::size_t checked = 0, failing_in_blocks = 0;
    for (const auto& run : plan_runs(list, a->directory.offset, 8192)) {
      const bool loaded = run.end > run.begin && block.load(*a->file, run.begin, run.end);
      EXPECT_EQ(loaded, run.end > run.begin);
      for (std::size_t i = run.first; i < run.last; ++i, ++checked) {
        const auto want = read_entry(*a->file, list[i], nullptr, direct);
        EXPECT_EQ(read_entry(*a->file, list[i], loaded ? &block : nullptr, blocked), want) << list[i].raw_name;
        failing_in_blocks += loaded && !want.ok;
      }
    }
    EXPECT_EQ(checked, list.size());
    EXPECT_EQ(failing_in_blocks, 3u) << "the spoiled entries were read from blocks";
  }
}

TEST(ZipRuns, ABlockHoldsOnlyItsOwnRange) {
  const auto a = open_archive(test::build_zip(small_entries(20)));
  ASSERT_TRUE(a);
  Block block;
  EXPECT_EQ(block.find(0, 1), nullptr) << "nothing before a load";
  ASSERT_TRUE(block.load(*a->file, 100, 400));
  EXPECT_NE(block.find(100, 300), nullptr);
  EXPECT_NE(block.find(399, 1), nullptr);
  EXPECT_NE(block.find(400, 0), nullptr);
  EXPECT_EQ(block.find(99, 2), nullptr);
  EXPECT_EQ(block.find(399, 2), nullptr);
  EXPECT_EQ(block.find(200, ~0ULL), nullptr);
  EXPECT_FALSE(block.load(*a->file, 400, 400)) << "an empty range is not loaded";
  EXPECT_EQ(block.find(100, 1), nullptr) << "a failed load leaves nothing behind";
}

// The file shrinks after its directory was read (a download cut short while
// it is checked): block reads fail and every entry falls back to the file,
// where it fails too, without reading past the end.
TEST(ZipRuns, AFileCutWhileReadFailsItsEntries) {
  auto a = open_archive(test::build_zip(small_entries(300)));
  ASSERT_TRUE(a);
  const auto& list = a->directory.entries;
  const auto runs = plan_runs(list, a->directory.offset, kBlockSize);
  const std::uint64_t cut = list[list.size() / 2].local_offset + 10;
  ASSERT_EQ(::truncate((a->dir / "a.zip").c_str(), static_cast<off_t>(cut)), 0);
  EntryReader reader;
  Block block;
  std::size_t read_ok = 0;
  for (const auto& run : runs) {
    const bool loaded = run.end > run.begin && block.load(*a->file, run.begin, run.end);
    EXPECT_EQ(loaded, run.end > run.begin && run.end <= cut);
    for (std::size_t i = run.first; i < run.last; ++i) {
      const auto r = read_entry(*a->file, list[i], loaded ? &block : nullptr, reader);
      if (r.ok) ++read_ok;
      if (list[i].local_offset + 30 + list[i].raw_name.size() + list[i].compressed_size > cut) {
        EXPECT_FALSE(r.ok) << "entry " << i << " lies past the cut";
      }
    }
  }
  EXPECT_GT(read_ok, 0u);
  EXPECT_LT(read_ok, list.size());
}

}  // namespace
}  // namespace tamrisk::platform::zip
