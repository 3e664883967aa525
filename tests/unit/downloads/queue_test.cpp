// The transfer queue: request validation, the saved-files choice, opening and
// closing the queue and the account-change check. The signed-in account comes
// from a runner that answers "auth info" as the client does.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "downloads/queue.hpp"
#include "support/test_support.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;

DownloadRequest request(std::string id = "123", std::string bundle = "com.example.app") {
  DownloadRequest r;
  r.name = "Example";
  r.bundle_id = std::move(bundle);
  r.app_store_id = std::move(id);
  return r;
}

TEST(DownloadRequestCheck, RefusesMalformedFields) {
  struct Case {
    const char* what;
    DownloadRequest r;
    bool ok;
  };
  auto with = [](auto change) {
    DownloadRequest r = request();
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"plain", request(), true},
      {"id 0", request("0"), false},
      {"leading zero", request("0123"), true},
      {"id 00", request("00"), true},
      {"21 digits", request(std::string(21, '1')), false},
      {"20 digits", request(std::string(20, '9')), true},
      {"letters in id", request("12a"), false},
      {"empty id", request(""), false},
      {"bundle with space", request("123", "com.example app"), false},
      {"bundle of 256", request("123", std::string(256, 'a')), false},
      {"bundle of 255", request("123", std::string(255, 'a')), true},
      {"external 000", with([](auto& r) { r.external_version_id = "000"; }), false},
      {"external 0845", with([](auto& r) { r.external_version_id = "0845"; }), true},
      {"external empty", with([](auto& r) { r.external_version_id = ""; }), true},
      {"version 64", with([](auto& r) { r.version = std::string(64, '1'); }), true},
      {"version 65", with([](auto& r) { r.version = std::string(65, '1'); }), false},
      {"version of 64 Cyrillic letters", with([](auto& r) {
         r.version.emplace();
         for (int i = 0; i < 64; ++i) *r.version += "я";
       }),
       true},
      {"version with tab", with([](auto& r) { r.version = "1.0\t"; }), false},
      {"version with C1", with([](auto& r) { r.version = "1.0\xC2\x85"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_download_request(c.r), c.ok) << c.what;
}

TEST(SavedAccountChoice, NeedsTheChoiceAndAUsableAddressTogether) {
  EXPECT_EQ(*saved_account_error(true, std::string("  Anna@Example.COM ")), std::optional<std::string>("anna@example.com"));
  EXPECT_EQ(*saved_account_error(false, std::nullopt), std::nullopt);
  for (auto [use, saved] : std::vector<std::pair<bool, std::optional<std::string>>>{
           {false, "anna@example.com"}, {true, std::nullopt}, {true, "not an address"}}) {
    auto r = saved_account_error(use, saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::CommandError("saved_account", "Выберите, под каким Apple ID сохранены файлы."));
  }
}

class TransferQueue : public ::testing::Test {
 protected:
  IpatoolRunner runner() {
    return [this](const std::vector<std::string>&) -> app::CmdResult<ToolOutput> {
      if (email_.empty())
        return ToolOutput{false, R"({"error":"failed to get account: failed to get item: The specified item could not be found in the keyring","success":false})"};
      return ToolOutput{true, R"({"email":")" + email_ + R"(","directoryServicesIdentifier":"1234567","success":true})"};
    };
  }
  app::CmdResult<fs::path> open(PrepareArgs args = {}, PrepareProbe probe = {}) {
    return prepare_downloads(data_, state_, args, probe, runner(), PrepareWait{std::chrono::milliseconds(1), 3});
  }

  test::TempFolder home_;
  fs::path data_ = home_ / "data";
  DownloadControl state_;
  std::string email_ = "anna@example.com";
};

TEST_F(TransferQueue, OpensOneQueueAtATimeAndClosesIt) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->parent_path(), data_ / "Downloads");
  EXPECT_TRUE(fs::is_directory(*first));
  // Every folder made on the way is private, whoever makes it first.
  for (const auto& made : {data_, data_ / "Downloads", *first})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  EXPECT_TRUE(state_.transfer_open.load());
  EXPECT_EQ(state_.queue->recorded_email, "anna@example.com");

  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), app::CommandError("busy", "Перенос уже выполняется."));

  // A running download keeps the queue open.
  state_.operation_running->store(true);
  auto busy = end_transfer(state_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "busy");
  EXPECT_TRUE(state_.transfer_open.load());
  state_.operation_running->store(false);

  ASSERT_TRUE(end_transfer(state_));
  EXPECT_FALSE(state_.transfer_open.load());
  EXPECT_FALSE(state_.queue.has_value());
  EXPECT_FALSE(fs::exists(*first));  // it was empty

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  test::write_file(*again / "123.ipa", "x");
  ASSERT_TRUE(end_transfer(state_));
  EXPECT_TRUE(fs::exists(*again / "123.ipa"));  // packages stay
  EXPECT_TRUE(end_transfer(state_));             // closing nothing is fine
}

// The partial packages of earlier queues of this program (a download that
// ended with the program, with the App Store client's temporary files beside
// it; a checked package whose move failed: nothing lists or names them) go
// when the next queue opens, with the queue folders they leave empty, in
// either mode's folder. Packages stay, and so does everything in folders the
// program did not make, however they are named, and everything while a
// queue is open.
TEST_F(TransferQueue, RemovesThePartialPackagesOfEarlierQueues) {
  const fs::path downloads = data_ / "Downloads", personal = data_ / "PersonalDownloads";
  // A queue the program opened, and the program ended without closing it.
  const auto ended_with_the_program = [&](bool personal_mode) {
    state_.personal_mode = personal_mode;
    auto opened = open();
    if (!opened) throw std::runtime_error(opened.error().message);
    state_.transfer_open = false;
    state_.queue.reset();
    state_.folder.reset();
    return *opened;
  };
  const fs::path killed = ended_with_the_program(false);
  test::write_file(killed / "5.partial.ipa", std::string(4096, 'p'));
  test::write_file(killed / "5.partial.ipa.tmp", std::string(4096, 'p'));
  test::write_file(killed / "55.partial.ipa.x9f3", "a temporary file of the client");
  const fs::path kept = ended_with_the_program(false);
  test::write_file(kept / "6.partial.ipa", "checked");
  test::write_file(kept / "7.ipa", "whole");
  test::write_file(kept / "7.json", "{}");
  test::write_file(kept / ".partial.ipa", "no id");
  const fs::path other_mode = ended_with_the_program(true);
  test::write_file(other_mode / "8.partial.ipa", "killed");
  state_.personal_mode = false;
  const std::string users = "0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  test::write_file(downloads / users / "9.partial.ipa", "not ours");
  test::write_file(downloads / users / "9.partial.ipa.tmp", "not ours");
  test::write_file(downloads / "mine" / "9.partial.ipa", "not ours");
  test::write_file(downloads / "10.partial.ipa", "not in a queue folder");

  const auto opened = open();
  ASSERT_TRUE(opened);
  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(downloads), (std::set<std::string>{kept.filename().string(), users, "mine", "10.partial.ipa",
                                                     opened->filename().string()}));
  EXPECT_EQ(names(kept), (std::set<std::string>{"7.ipa", "7.json", ".partial.ipa"}));
  EXPECT_EQ(names(downloads / users), (std::set<std::string>{"9.partial.ipa", "9.partial.ipa.tmp"}));
  EXPECT_EQ(test::read_file(downloads / "mine" / "9.partial.ipa"), "not ours");
  EXPECT_TRUE(names(personal).empty());
  EXPECT_TRUE(names(*opened).empty());
  // Only the open queue is still to be cleared.
  EXPECT_EQ(names(queue_marks_dir(data_)), (std::set<std::string>{"Downloads-" + opened->filename().string()}));

  test::write_file(*opened / "11.partial.ipa", "being written");
  EXPECT_FALSE(open());
  EXPECT_TRUE(fs::exists(*opened / "11.partial.ipa"));
  // The end of the transfer clears its own folder.
  test::write_file(*opened / "11.partial.ipa.tmp", "left by the client");
  ASSERT_TRUE(end_transfer(state_));
  EXPECT_FALSE(fs::exists(*opened));
  EXPECT_TRUE(names(queue_marks_dir(data_)).empty());
}

// The clean-up takes only what the program made. Whatever else lies among
// the marks stays; a marks folder that is a link is neither read nor
// written through (the link leads to someone's files), so no queue can be
// marked, and none is opened.
TEST_F(TransferQueue, TheCleanUpTakesNothingButMarksAndFollowsNoLink) {
  const fs::path marks = queue_marks_dir(data_);
  const std::string id = "0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  test::write_file(marks / "notes.txt", "a file of someone's");
  test::write_file(marks / "Downloads-not-a-uuid", "");
  test::write_file(marks / ("Downloads-" + id + ".tmp"), "");
  test::write_file(marks / "folder" / "inside", "");
  test::write_file(marks / ("Downloads-" + id), "");  // a mark whose folder was never made
  ASSERT_TRUE(open());
  ASSERT_TRUE(end_transfer(state_));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(marks)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "Downloads-not-a-uuid", "Downloads-" + id + ".tmp", "folder"}));

  // The marks folder is a link to another folder.
  const fs::path elsewhere = home_ / "elsewhere";
  const std::string linked_id = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
  test::write_file(elsewhere / "letter.txt", "mine");
  test::write_file(elsewhere / ("Downloads-" + linked_id), "");
  test::write_file(data_ / "Downloads" / linked_id / "3.partial.ipa", "a download of the program's, elsewhere marked");
  fs::remove_all(marks);
  fs::create_directory_symlink(elsewhere, marks);
  const auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "folder");
  EXPECT_EQ(test::read_file(elsewhere / "letter.txt"), "mine");
  EXPECT_TRUE(fs::exists(elsewhere / ("Downloads-" + linked_id)));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2) << "nothing written there";
  EXPECT_TRUE(fs::exists(data_ / "Downloads" / linked_id / "3.partial.ipa")) << "a link's mark is no mark";
  std::set<std::string> queues;
  for (const auto& e : fs::directory_iterator(data_ / "Downloads")) queues.insert(e.path().filename().string());
  EXPECT_EQ(queues, (std::set<std::string>{linked_id})) << "a queue folder without its mark";
  clear_queue_folder(data_ / "Downloads" / linked_id);
  EXPECT_TRUE(fs::exists(elsewhere / ("Downloads-" + linked_id)));
  EXPECT_TRUE(fs::exists(data_ / "Downloads" / linked_id / "3.partial.ipa"));
}

// The mark exists before its queue folder does: the program may end between
// the two, and a folder without a mark would never be cleared.
TEST_F(TransferQueue, AQueueFolderIsMarkedBeforeItIsMade) {
  const fs::path marks = queue_marks_dir(data_);
  fs::create_directories(marks);
  fs::create_directories(data_ / "Downloads");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int on_marks = ::inotify_add_watch(watch, marks.c_str(), IN_CREATE | IN_MOVED_TO);
  const int on_queues = ::inotify_add_watch(watch, (data_ / "Downloads").c_str(), IN_CREATE | IN_MOVED_TO);
  ASSERT_GE(on_marks, 0);
  ASSERT_GE(on_queues, 0);
  const auto opened = open();
  ASSERT_TRUE(opened);
  std::vector<int> order;  // the watch of each entry made, in the order they were made
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string name = e->len > 0 ? e->name : "";
      if (name == opened->filename().string() || name == "Downloads-" + opened->filename().string())
        order.push_back(e->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(order, (std::vector<int>{on_marks, on_queues}));
}

TEST_F(TransferQueue, AccountModeAndSavedChoice) {
  email_.clear();
  auto none = open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), app::CommandError("account", "Войдите в аккаунт перед скачиванием."));

  // Installing saved packages needs no sign-in and no preparation.
  PrepareArgs saved;
  saved.use_saved = true;
  saved.saved_account = " Bob@Example.com";
  auto q = open(saved, [] { return PrepareView{false, 0, std::nullopt}; });
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(state_.queue->saved_account, "bob@example.com");
  EXPECT_EQ(state_.queue->recorded_email, std::nullopt);
  EXPECT_TRUE(check_account_unchanged(state_, runner()));
  email_ = "anna@example.com";
  EXPECT_EQ(check_account_unchanged(state_, runner()).error().code, "account_changed");
  ASSERT_TRUE(end_transfer(state_));

  state_.personal_mode = true;
  PrepareArgs service;
  service.mode = "service";
  EXPECT_EQ(open(service).error(), app::CommandError("mode", "Проверьте режим аккаунта."));
  service.mode = "personal";
  auto personal = open(service);
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->parent_path(), data_ / "PersonalDownloads");
}

TEST_F(TransferQueue, WaitsForSignInPreparationWhileItProgresses) {
  std::atomic<int> calls{0};
  // Progress on every call keeps the wait going past the tick limit; then ready.
  auto progressing = [&]() -> std::optional<PrepareView> {
    const int n = ++calls;
    return PrepareView{n > 8, static_cast<std::uint64_t>(n), std::nullopt};
  };
  ASSERT_TRUE(open({}, progressing));
  EXPECT_GT(calls.load(), 8);
  ASSERT_TRUE(end_transfer(state_));

  auto stalled = open({}, [] { return PrepareView{false, 0, std::nullopt}; });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, "login_prepare");
  EXPECT_FALSE(state_.transfer_open.load());

  auto missing = open({}, [] { return PrepareView{false, 0, std::string("missing_tool")}; });
  EXPECT_EQ(missing.error(), app::CommandError("missing_tool", "Вход в аккаунт недоступен. Переустановите приложение."));

  auto stopping = open({}, [this] {
    state_.stop = true;
    return PrepareView{false, 0, std::nullopt};
  });
  EXPECT_EQ(stopping.error(), app::CommandError("cancelled", "Очередь остановлена."));
}

TEST_F(TransferQueue, AccountChangeCheck) {
  auto none = check_account_unchanged(state_, runner());
  EXPECT_EQ(none.error(), app::CommandError("account", "Начните перенос заново, чтобы проверить аккаунт копии."));
  ASSERT_TRUE(open());
  email_ = " ANNA@example.com ";
  EXPECT_TRUE(check_account_unchanged(state_, runner()));
  email_ = "bob@example.com";
  EXPECT_EQ(check_account_unchanged(state_, runner()).error().code, "account_changed");
  email_.clear();
  EXPECT_EQ(check_account_unchanged(state_, runner()).error().code, "account_changed");
}

TEST_F(TransferQueue, ExpectedAccountNeedsABindingToken) {
  PrepareArgs args;
  args.expected_account = ExpectedAccount{std::string("1234567"), std::nullopt, std::nullopt};
  EXPECT_EQ(open(args).error(), app::CommandError("account_snapshot", "Обновите сведения об аккаунте с телефона."));
  args.expected_account->binding_token = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(open(args).error().code, "account_snapshot");  // a token no listing issued
  EXPECT_FALSE(state_.transfer_open.load());
}

TEST(AccountMatch, DsidFirstThenEmailHash) {
  AppleAccount a;
  a.available = true;
  a.dsid = "1";
  a.email_hash = "h";
  EXPECT_TRUE(account_matches({std::string("1"), std::string("x"), {}}, a));
  EXPECT_FALSE(account_matches({std::string("2"), std::string("h"), {}}, a));
  EXPECT_TRUE(account_matches({std::nullopt, std::string("h"), {}}, a));
  EXPECT_FALSE(account_matches({std::nullopt, std::nullopt, {}}, a));
  a.available = false;
  EXPECT_FALSE(account_matches({std::string("1"), std::string("h"), {}}, a));
}

}  // namespace
}  // namespace tamrisk::downloads
