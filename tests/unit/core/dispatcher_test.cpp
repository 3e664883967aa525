#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "app/assembly.hpp"
#include "shell/headless_app.hpp"
#include "update/control.hpp"

namespace tamrisk::app {
namespace {

// A dispatcher over a headless application whose async tasks wait in a queue
// until the test runs them.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app_(nullptr), dispatcher_(app_, [this](platform::Task t) { tasks_.push_back(std::move(t)); }) {
    register_states(app_.states());
    register_commands(dispatcher_);
  }

  // Invokes and returns whether the call was taken; the answer lands in last_.
  bool call(const std::string& name, Json args = Json::object()) {
    last_.reset();
    return dispatcher_.invoke({name, std::move(args), [this](shell::Reply r) { last_ = std::move(r); }});
  }

  void run_tasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
  }

  shell::HeadlessApp app_;
  Dispatcher dispatcher_;
  std::deque<platform::Task> tasks_;
  std::optional<shell::Reply> last_;
};

TEST_F(DispatcherTest, NameWindowAndExactBytes) {
  // Shortest and longest names are 9 and 26 bytes; outside the window nothing matches.
  const Command probe[] = {
      {"abcdefghi", Runs::sync, [](Call&) { return ok(9); }},
      {"abcdefghijklmnopqrstuvwxyz", Runs::sync, [](Call&) { return ok(26); }},
  };
  dispatcher_.add(probe);
  EXPECT_TRUE(call("abcdefghi"));
  EXPECT_EQ(last_->value, 9);
  EXPECT_TRUE(call("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ(last_->value, 26);

  for (const char* name : {"abcdefgh", "abcdefghijklmnopqrstuvwxyz1", "Abcdefghi", " abcdefghi", "abcdefghi ",
                           "Placeholder_scan_supported", "placeholder_scan_supporte", "", "test_log_OPEN"}) {
    EXPECT_FALSE(call(name)) << name;
    EXPECT_FALSE(last_.has_value()) << "a released call is not answered: " << name;
  }
}

TEST_F(DispatcherTest, TableRejectsNamesOutsideTheWindowAndDuplicates) {
  const Command short_name[] = {{"abcdefgh", Runs::sync, [](Call&) { return ok(); }}};
  EXPECT_THROW(dispatcher_.add(short_name), std::logic_error);
  const Command twice[] = {{"test_log_open", Runs::sync, [](Call&) { return ok(); }}};
  EXPECT_THROW(dispatcher_.add(twice), std::logic_error);
}

TEST_F(DispatcherTest, HeldBodies) {
  struct Case {
    const char* name;
    Json args;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"placeholder_scan_supported", Json::object(), true, true},
      {"placeholder_scan_supported", Json{{"anything", {1, 2}}, {"busy", "x"}}, true, true},
      {"test_log_open", Json::object(), true, nullptr},
      {"test_log_write", Json{{"entries", Json::array()}}, true, nullptr},
      {"test_log_write", Json{{"entries", {1, "two", {{"three", 3}}}}}, true, nullptr},
      {"test_log_write", Json::object(), false, nullptr},
      {"test_log_write", Json{{"entries", nullptr}}, false, nullptr},
      {"test_log_write", Json{{"entries", "[]"}}, false, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.name, c.args)) << c.name;
    ASSERT_TRUE(last_) << c.name;
    EXPECT_EQ(last_->ok, c.ok) << c.name << " " << c.args.dump();
    if (c.ok) {
      EXPECT_EQ(last_->value, c.value) << c.name;
    } else {
      // The shell's own errors are strings naming the argument and the command.
      ASSERT_TRUE(last_->value.is_string());
      const auto text = last_->value.get<std::string>();
      EXPECT_NE(text.find("entries"), std::string::npos) << text;
      EXPECT_NE(text.find("test_log_write"), std::string::npos) << text;
    }
  }
}

TEST_F(DispatcherTest, BusyFlagChangesOnlyWithABoolean) {
  auto control = app_.states().get<app_update::UpdateControl>();
  ASSERT_TRUE(call("app_update_busy", {{"busy", true}}));
  EXPECT_TRUE(last_->ok);
  EXPECT_TRUE(last_->value.is_null());
  EXPECT_TRUE(control->busy.load());

  for (const Json& bad : {Json("false"), Json(0), Json(nullptr)}) {
    ASSERT_TRUE(call("app_update_busy", {{"busy", bad}}));
    EXPECT_FALSE(last_->ok) << bad.dump();
    EXPECT_TRUE(last_->value.is_string());
    EXPECT_TRUE(control->busy.load()) << "a malformed argument must leave the flag alone";
  }
  ASSERT_TRUE(call("app_update_busy", Json::object()));
  EXPECT_FALSE(last_->ok);
  ASSERT_TRUE(call("app_update_busy", {{"busy", false}}));
  EXPECT_FALSE(control->busy.load());
}

TEST_F(DispatcherTest, MissingStateIsTheShellsError) {
  shell::HeadlessApp bare(nullptr);
  Dispatcher d(bare);
  register_commands(d);
  std::optional<shell::Reply> r;
  ASSERT_TRUE(d.invoke({"app_update_busy", {{"busy", true}}, [&](shell::Reply x) { r = std::move(x); }}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->value.get<std::string>().find("control"), std::string::npos);
}

TEST_F(DispatcherTest, AsyncMalformedArgumentIsAnsweredFromItsTask) {
  const Command table[] = {{"async_probe", Runs::async, [](Call& c) { return ok(c.arg<std::string>("udid")); }}};
  dispatcher_.add(table);
  EXPECT_TRUE(call("async_probe", {{"udid", 5}}));
  EXPECT_FALSE(last_.has_value()) << "nothing is answered before the task runs";
  ASSERT_EQ(tasks_.size(), 1u);
  run_tasks();
  ASSERT_TRUE(last_);
  EXPECT_FALSE(last_->ok);
  EXPECT_TRUE(last_->value.is_string());

  EXPECT_TRUE(call("async_probe", {{"udid", "abc"}}));
  run_tasks();
  EXPECT_TRUE(last_->ok);
  EXPECT_EQ(last_->value, "abc");
}

TEST_F(DispatcherTest, ParametersAreExtractedInDeclaredOrder) {
  std::vector<std::string> seen;
  const Command table[] = {{"ordered_probe", Runs::sync, [&](Call& c) {
                              seen.push_back("a");
                              (void)c.arg<int>("first");
                              seen.push_back("b");
                              (void)c.arg<std::optional<std::string>>("second");
                              seen.push_back("body");
                              return ok();
                            }}};
  dispatcher_.add(table);
  ASSERT_TRUE(call("ordered_probe", {{"first", 1.5}, {"second", 3}}));
  EXPECT_NE(last_->value.get<std::string>().find("first"), std::string::npos);
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  seen.clear();
  ASSERT_TRUE(call("ordered_probe", {{"first", 1}}));  // an absent optional is fine
  EXPECT_TRUE(last_->ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "body"}));
}

TEST_F(DispatcherTest, CommandErrorTravelsAsTheObject) {
  const Command table[] = {{"failing_probe", Runs::sync,
                            [](Call&) { return fail_with({"busy", "Сначала завершите перенос."}); }}};
  dispatcher_.add(table);
  ASSERT_TRUE(call("failing_probe"));
  EXPECT_FALSE(last_->ok);
  EXPECT_EQ(last_->value.dump(), R"({"code":"busy","message":"Сначала завершите перенос."})");
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswers) {
  const Command table[] = {
      {"throwing_probe", Runs::async, [](Call&) -> Reply { throw std::runtime_error("disk gone"); }},
      {"throwing_other", Runs::async, [](Call&) -> Reply { throw 42; }},
  };
  dispatcher_.add(table);
  for (const char* name : {"throwing_probe", "throwing_other"}) {
    ASSERT_TRUE(call(name));
    run_tasks();
    ASSERT_TRUE(last_.has_value()) << name << " left its call unanswered";
    EXPECT_FALSE(last_->ok);
    EXPECT_EQ(last_->value.get<std::string>().rfind("Внутренняя ошибка команды " + std::string(name), 0), 0u)
        << last_->value;
  }
}

TEST(ArgReaders, IntegersAreStrict) {
  EXPECT_EQ(ArgReader<int>::read(Json(5)), 5);
  EXPECT_THROW(ArgReader<int>::read(Json(5.0)), ArgTypeError);
  EXPECT_THROW(ArgReader<unsigned>::read(Json(-1)), ArgTypeError);
  EXPECT_THROW(ArgReader<std::int8_t>::read(Json(300)), ArgTypeError);
  EXPECT_EQ(ArgReader<std::uint64_t>::read(Json(std::uint64_t(1) << 63)), std::uint64_t(1) << 63);
  EXPECT_THROW(ArgReader<std::int64_t>::read(Json(std::uint64_t(1) << 63)), ArgTypeError);
}

}  // namespace
}  // namespace tamrisk::app
