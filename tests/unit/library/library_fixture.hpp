// A headless application whose data folder is a temporary folder, with the
// library state and commands, and helpers to call them and look at the file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/dispatcher.hpp"
#include "library/library.hpp"
#include "shell/headless_app.hpp"
#include "support/test_support.hpp"

namespace tamrisk::library::test_support {

namespace fs = std::filesystem;

class DataFolderApp : public shell::HeadlessApp {
 public:
  explicit DataFolderApp(fs::path dir) : HeadlessApp(nullptr), dir_(std::move(dir)) {}
  std::optional<fs::path> app_data_dir() override { return dir_; }

 private:
  fs::path dir_;
};

// The file's inode: a save renames a new file into place, so an unchanged
// inode shows that nothing was written.
inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() {
    app_.states().manage(control_);
    dispatcher_.add(library_commands());
    // Group ids from a clock that ticks one nanosecond per reading.
    control_->clock = [this] { return timespec{1700000000, ticks_++}; };
  }

  shell::Reply call(const std::string& name, const std::string& args = "{}") {
    shell::Reply out{false, Json("not answered")};
    EXPECT_TRUE(dispatcher_.invoke({name, Json::parse(args), [&](shell::Reply r) { out = std::move(r); }})) << name;
    return out;
  }

  fs::path file() const { return root_ / "Library" / "library.json"; }

  test::TempFolder root_;
  DataFolderApp app_{root_.path()};
  std::shared_ptr<LibraryControl> control_ = std::make_shared<LibraryControl>();
  app::Dispatcher dispatcher_{app_};
  long ticks_ = 5;
};

}  // namespace tamrisk::library::test_support
