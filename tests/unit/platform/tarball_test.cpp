#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/tarball.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

namespace fs = std::filesystem;
using T = test::TarEntry::Type;

TEST(Tarball, UnpacksFilesFoldersAndLinksInside) {
  test::TempFolder root;
  const fs::path into = root / "into";
  fs::create_directory(into);
  const auto archive = test::make_tar_gz({
      {"./Z.app/", T::dir, "", 0700},
      {"Z.app/tamrisk", T::file, "#!/bin/sh\n", 06775},  // set-id and group write are dropped
      {"Z.app/tools/x86_64/lib/libx.so.6", T::file, std::string(70000, 'l'), 0644},  // parents implied
      {"Z.app/tools/x86_64/lib/libx.so", T::symlink, "libx.so.6"},
      {"Z.app/tools/up", T::symlink, "../tamrisk"},
      {"Z.app/copy", T::hardlink, "Z.app/tamrisk"},
      {"Z.app/empty", T::file, "", 0600},
  });
  auto r = unpack_tar_gz(archive, into);
  ASSERT_TRUE(r) << r.error();
  const fs::path app = into / "Z.app";
  EXPECT_EQ(test::read_file(app / "tamrisk"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(app / "tamrisk").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(app).permissions(), fs::perms(0755));
  EXPECT_EQ(test::read_file(app / "tools/x86_64/lib/libx.so"), std::string(70000, 'l'));
  EXPECT_EQ(fs::read_symlink(app / "tools/up"), "../tamrisk");
  EXPECT_TRUE(fs::equivalent(app / "copy", app / "tamrisk"));
  EXPECT_EQ(fs::file_size(app / "empty"), 0u);
}

struct BadCase {
  const char* name;
  std::vector<test::TarEntry> entries;
  const char* error_start;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class TarballRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(TarballRefuses, WhatCouldReachOutside) {
  const auto& c = GetParam();
  test::TempFolder root;
  const fs::path into = root / "a" / "into";
  fs::create_directories(into);
  auto r = unpack_tar_gz(test::make_tar_gz(c.entries), into);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  // Nothing appeared beside the target folder.
  std::vector<fs::path> outside;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.path().string().rfind(into.string(), 0) != 0 && e.path() != root / "a") outside.push_back(e.path());
  EXPECT_TRUE(outside.empty()) << outside.front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarballRefuses,
    ::testing::Values(
        BadCase{"absolute", {{"/tmp/evil", T::file, "x"}}, "unsafe path"},
        BadCase{"dotdot", {{"Z.app/../../evil", T::file, "x"}}, "unsafe path"},
        BadCase{"dotdot_only", {{"..", T::dir}}, "unsafe path"},
        BadCase{"link_absolute", {{"Z.app/l", T::symlink, "/etc"}}, "link leads outside"},
        BadCase{"link_up", {{"Z.app/l", T::symlink, "../../evil"}}, "link leads outside"},
        BadCase{"write_through_link",
                {{"Z.app/l", T::symlink, "."}, {"Z.app/l/x", T::file, "x"}},
                "entry beneath a link"},
        BadCase{"link_chain_out",
                {{"Z.app/b", T::symlink, "."}, {"Z.app/a", T::symlink, "b/../.."}},
                "link leads outside"},
        BadCase{"hardlink_out", {{"Z.app/h", T::hardlink, "../../etc/passwd"}}, "hard link to outside"},
        BadCase{"hardlink_unknown", {{"Z.app/h", T::hardlink, "Z.app/none"}}, "hard link to outside"},
        BadCase{"duplicate", {{"Z.app/f", T::file, "a"}, {"Z.app/f", T::file, "b"}}, "cannot create"}));

TEST(Tarball, RefusesSpecialFilesAndGarbage) {
  test::TempFolder root;
  auto r = unpack_tar_gz(test::make_tar_gz({{"Z.app/p", T::fifo}}), root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported entry type in the archive: Z.app/p");
  EXPECT_FALSE(unpack_tar_gz("not an archive at all", root.path()));
  EXPECT_FALSE(unpack_tar_gz("", root.path()));
  std::string noise(50000, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // does not compress
  auto archive = test::make_tar_gz({{"Z.app/f", T::file, noise}});
  archive.resize(archive.size() / 2);  // cut short
  EXPECT_FALSE(unpack_tar_gz(archive, root.path()));
}

// A damaged stream can leave libarchive without an error text; the answer is
// still a failure. Cut and spoiled near the end of the gzip header and the
// first tar header, where such streams were seen.
TEST(Tarball, DamagedStreamsFailCleanly) {
  test::TempFolder root;
  const auto archive = test::make_tar_gz({{"Z.app/", T::dir, "", 0755}, {"Z.app/f", T::file, std::string(3000, 'a')}});
  for (std::size_t cut = 90; cut < 130; ++cut) {
    for (std::size_t spoil = 80; spoil < cut; ++spoil) {
      std::string damaged = archive.substr(0, cut);
      damaged[spoil] = static_cast<char>(damaged[spoil] ^ 0x5a);
      const fs::path into = root / (std::to_string(cut) + "-" + std::to_string(spoil));
      fs::create_directory(into);
      auto r = unpack_tar_gz(damaged, into);
      ASSERT_FALSE(r) << cut << " " << spoil;
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
}  // namespace tamrisk::platform
