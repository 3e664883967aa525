// A headless application whose data folder is a temporary folder, with the
// history state and commands registered, and helpers to call them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/dispatcher.hpp"
#include "history/commands.hpp"
#include "history/control.hpp"
#include "shell/headless_app.hpp"
#include "support/test_support.hpp"
#include "unit/library/library_fixture.hpp"

namespace tamrisk::history::test_support {

namespace fs = std::filesystem;

using library::test_support::DataFolderApp;
using library::test_support::mode_of;

class HistoryFixture : public ::testing::Test {
 protected:
  HistoryFixture() {
    app_.states().manage(control_);
    // Commands run inline, so a call has answered when `call` returns.
    dispatcher_.add(history_commands());
  }

  shell::Reply call(const std::string& name, const Json& args) {
    shell::Reply out{false, Json("not answered")};
    EXPECT_TRUE(dispatcher_.invoke({name, args, [&](shell::Reply r) { out = std::move(r); }})) << name;
    return out;
  }

  fs::path history() const { return root_ / "History"; }
  fs::path journal_file() const { return history() / "runs.jsonl"; }
  fs::path live_file(const std::string& id) const { return history() / "live" / (id + ".json"); }

  test::TempFolder root_;
  DataFolderApp app_{root_.path()};
  std::shared_ptr<HistoryControl> control_ = std::make_shared<HistoryControl>();
  app::Dispatcher dispatcher_{app_, [](platform::Task t) { t(); }};
};

}  // namespace tamrisk::history::test_support
