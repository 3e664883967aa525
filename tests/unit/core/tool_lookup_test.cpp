#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tool_lookup.hpp"
#include "support/test_support.hpp"

namespace tamrisk::process {
namespace {

namespace fs = std::filesystem;

TEST(ToolCandidates, BundleFoldersFirstThenSystemFolders) {
  const auto c = tool_candidates(fs::path("/opt/X.app/tamrisk"));
  const std::vector<fs::path> want = {"/opt/X.app/tools/x86_64/bin", "/opt/X.app/tools", "/usr/bin",
                                      "/usr/local/bin"};
  EXPECT_EQ(c, want);
  // Without a known executable only the fixed folders remain.
  EXPECT_EQ(tool_candidates(std::nullopt), (std::vector<fs::path>{"/usr/bin", "/usr/local/bin"}));
}

TEST(ToolsDir, IsBesideTheRunningExecutable) {
  auto d = tools_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->filename(), "x86_64");
  EXPECT_EQ(d->parent_path().filename(), "tools");
}

class Lookup : public ::testing::Test {
 protected:
  Lookup() {
    for (auto* f : {&a_, &b_, &c_}) fs::create_directories(*f);
    fs::permissions(a_, fs::perms(0755));
    fs::permissions(b_, fs::perms(0755));
    fs::permissions(c_, fs::perms(0755));
  }
  std::optional<fs::path> find(const std::string& name) {
    const std::vector<fs::path> folders{a_, b_, c_};
    return first_existing_file(folders, name);
  }
  test::TempFolder root_;
  fs::path a_ = root_ / "a";
  fs::path b_ = root_ / "b";
  fs::path c_ = root_ / "c";
};

TEST_F(Lookup, EarlierFolderWins) {
  test::write_script(b_ / "tool", "#!/bin/sh\n");
  test::write_script(c_ / "tool", "#!/bin/sh\n");
  EXPECT_EQ(find("tool"), b_ / "tool");
}

TEST_F(Lookup, FolderNamedLikeTheToolIsSkipped) {
  fs::create_directories(a_ / "tool");
  test::write_script(c_ / "tool", "#!/bin/sh\n");
  EXPECT_EQ(find("tool"), c_ / "tool");
}

TEST_F(Lookup, DanglingLinkIsSkippedAndALinkIsGivenAsTheLink) {
  fs::create_symlink(root_ / "nowhere", a_ / "tool");
  test::write_script(root_ / "real" / "tool-target", "#!/bin/sh\n");
  fs::permissions(root_ / "real", fs::perms(0755));
  fs::create_symlink(root_ / "real" / "tool-target", b_ / "tool");
  EXPECT_EQ(find("tool"), b_ / "tool");
}

TEST_F(Lookup, FileWithoutExecuteBitIsStillFound) {
  test::write_file(b_ / "tool", "data", fs::perms(0644));
  EXPECT_EQ(find("tool"), b_ / "tool");
}

TEST_F(Lookup, NothingFoundGivesNothing) {
  EXPECT_EQ(find("tool"), std::nullopt);
  EXPECT_EQ(find(""), std::nullopt);
  EXPECT_EQ(find("../a/tool"), std::nullopt);
}

TEST_F(Lookup, WritableByOthersIsSkipped) {
  test::write_script(a_ / "tool", "#!/bin/sh\n");
  fs::permissions(a_ / "tool", fs::perms(0775));  // group-writable file
  test::write_script(b_ / "tool", "#!/bin/sh\n");
  fs::permissions(b_, fs::perms(0777));  // world-writable folder
  test::write_script(c_ / "tool", "#!/bin/sh\n");
  EXPECT_EQ(find("tool"), c_ / "tool");
}

TEST_F(Lookup, LinkIntoAWritableFolderIsSkipped) {
  const auto open_dir = root_ / "open";
  test::write_script(open_dir / "tool", "#!/bin/sh\n");
  fs::permissions(open_dir, fs::perms(0777));
  fs::create_symlink(open_dir / "tool", a_ / "tool");
  EXPECT_EQ(find("tool"), std::nullopt);
}

TEST_F(Lookup, EveryLinkOnTheWayMustLieInASafeFolder) {
  // Whoever may write a folder that holds a link of the chain can point the
  // rest of the way anywhere, even when the first link and the file are safe.
  const auto open_dir = root_ / "open";
  const auto safe_dir = root_ / "safe";
  fs::create_directories(open_dir);
  fs::create_directories(safe_dir);
  fs::permissions(open_dir, fs::perms(0777));
  fs::permissions(safe_dir, fs::perms(0755));
  test::write_script(c_ / "real-tool", "#!/bin/sh\n");
  const struct {
    const char* name;
    fs::path via;  // the link that a_/tool points to, made to lead on to c_/real-tool
    bool found;
  } cases[] = {
      {"a second link in a safe folder", safe_dir / "hop", true},
      {"a second link in a world-writable folder", open_dir / "hop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(a_ / "tool");
    fs::remove(c.via);
    fs::create_symlink(c_ / "real-tool", c.via);
    fs::create_symlink(c.via, a_ / "tool");
    EXPECT_EQ(find("tool").has_value(), c.found);
  }
  // A link to a folder on the way counts as well.
  fs::remove(a_ / "tool");
  fs::create_symlink(c_, open_dir / "to-c");
  fs::create_symlink(open_dir / "to-c" / "real-tool", a_ / "tool");
  EXPECT_EQ(find("tool"), std::nullopt);
  fs::create_symlink(c_, safe_dir / "to-c");
  fs::remove(a_ / "tool");
  fs::create_symlink(safe_dir / "to-c" / "real-tool", a_ / "tool");
  EXPECT_EQ(find("tool"), a_ / "tool");
}

TEST_F(Lookup, EveryFolderAboveMustBeSafeToo) {
  // Whoever may rename a folder's entries can put another folder, and so
  // another program, in place of a safe one beneath it. A sticky folder (as
  // /tmp) lets nobody rename what is not theirs.
  const struct {
    const char* name;
    fs::perms above;
    bool someone_elses;
    bool found;
  } cases[] = {
      {"a safe folder above", fs::perms(0755), false, true},
      {"a world-writable folder above", fs::perms(0777), false, false},
      {"a group-writable folder above", fs::perms(0775), false, false},
      {"a sticky world-writable folder above", fs::perms(01777), false, true},
      {"a folder above that is another user's", fs::perms(0755), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.someone_elses && ::getuid() != 0) continue;  // only root can hand a folder to another user
    const auto above = root_ / "above" / "more";
    const auto inner = above / "inner";
    std::error_code ec;
    fs::remove_all(root_ / "above", ec);
    test::write_script(inner / "tool", "#!/bin/sh\n");
    fs::permissions(root_ / "above", fs::perms(0755));
    fs::permissions(inner, fs::perms(0755));
    fs::permissions(above, c.above);
    if (c.someone_elses) {
      ASSERT_EQ(::chown(above.c_str(), 65534, 65534), 0);
    }
    const std::vector<fs::path> folders{inner};
    EXPECT_EQ(first_existing_file(folders, "tool").has_value(), c.found);
  }
}

TEST_F(Lookup, OwnedByAnotherUserIsSkipped) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  test::write_script(a_ / "tool", "#!/bin/sh\n");
  ASSERT_EQ(::chown((a_ / "tool").c_str(), 65534, 65534), 0);
  test::write_script(b_ / "tool", "#!/bin/sh\n");
  EXPECT_EQ(find("tool"), b_ / "tool");
}

TEST(FindTool, ToolOnlyInPathIsNotFound) {
  test::TempFolder dir;
  const std::string name = "tamrisk-path-only-" + std::to_string(::getpid());
  test::write_script(dir / name, "#!/bin/sh\n");
  test::EnvOverride path("PATH", dir.path().string());
  EXPECT_EQ(find_tool(name), std::nullopt);
  EXPECT_TRUE(find_tool("sh").has_value()) << "/usr/bin/sh is a system folder tool";
}

}  // namespace
}  // namespace tamrisk::process
