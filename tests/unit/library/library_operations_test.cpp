// The rules of the library operations: version merge and order, the checks of
// each operation, what it writes and what it answers.
#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace tamrisk::library {

void PrintTo(const LibraryVersion& e, std::ostream* os) {
  *os << '{' << e.external_version_id << ", " << e.version << ", " << e.seen_at << '}';
}

namespace {

using test_support::inode_of;
namespace fs = std::filesystem;

LibraryVersion v(std::string id, std::string version = "", std::string seen = "s") {
  return {std::move(id), std::move(version), std::move(seen)};
}

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Versions 1..n, highest first, as a merge leaves them.
std::vector<LibraryVersion> descending(int n) {
  std::vector<LibraryVersion> out;
  for (int i = n; i >= 1; --i) out.push_back(v(std::to_string(i), "v", "s"));
  return out;
}

struct MergeCase {
  const char* name;
  std::vector<LibraryVersion> stored;
  std::vector<LibraryVersion> incoming;
  std::vector<LibraryVersion> expected;
  bool changed;
  friend void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, CleansOrdersAndCaps) {
  auto list = GetParam().stored;
  EXPECT_EQ(merge_versions(list, GetParam().incoming), GetParam().changed);
  EXPECT_EQ(list, GetParam().expected);
}

std::vector<LibraryVersion> fifty_then(std::vector<LibraryVersion> head) {
  auto list = descending(50);
  head.insert(head.end(), list.begin(), list.end() - static_cast<std::ptrdiff_t>(head.size()));
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Merge,
    ::testing::Values(
        MergeCase{"unusable_ids",
                  {},
                  {v("0"), v("000"), v("12a"), v("+5"), v("123456789012345678901"), v(""), v("-1"), v(" 1")},
                  {},
                  false},
        MergeCase{"leading_zeros_removed", {}, {v("0000000000000000007", "7.0")}, {v("7", "7.0")}, true},
        MergeCase{"text_cleaned", {}, {v("1", " 1.\a2 ")}, {v("1", "1.2")}, true},
        MergeCase{"text_cut_to_64_characters", {}, {v("1", repeat("ж", 70))}, {v("1", repeat("ж", 64))}, true},
        MergeCase{"empty_text_keeps_stored", {v("5", "5.0", "b")}, {v("5", "", "a")}, {v("5", "5.0", "b")}, false},
        MergeCase{"later_seen_wins_by_bytes", {v("5", "5.0", "2024-01")}, {v("5", "5.1", "2024-01-02")},
                  {v("5", "5.1", "2024-01-02")}, true},
        MergeCase{"same_again_is_no_change", {v("5", "5.0", "b")}, {v("5", "5.0", "b")}, {v("5", "5.0", "b")}, false},
        MergeCase{"stored_ids_are_not_normalised", {v("0123", "old")}, {v("123", "new")},
                  {v("0123", "old"), v("123", "new")}, true},
        MergeCase{"numeric_order", {}, {v("100"), v("99"), v("1000")}, {v("1000"), v("100"), v("99")}, true},
        MergeCase{"out_of_order_list_is_a_change", {v("beta"), v("9"), v("10")}, {}, {v("10"), v("9"), v("beta")}, true},
        MergeCase{"equal_numbers_keep_their_order", {v("x", "first"), v("1")}, {v("2")},
                  {v("2"), v("1"), v("x", "first")}, true},
        MergeCase{"cap_drops_the_lowest", descending(50), {v("51", "v", "s")}, fifty_then({v("51", "v", "s")}), true},
        MergeCase{"cap_refuses_a_lower_one", fifty_then({v("60", "v", "s")}), {v("1", "v", "s")},
                  fifty_then({v("60", "v", "s")}), false}));

TEST(VersionOrder, ReadsUnsigned128BitNumbers) {
  const auto before = [](const char* a, const char* b) { return cmp_numeric_desc(v(a), v(b)); };
  EXPECT_TRUE(before("+5", "4"));
  EXPECT_FALSE(before("-5", "1"));
  EXPECT_FALSE(before("+", "1"));
  EXPECT_FALSE(before("", "1"));
  EXPECT_FALSE(before("++5", "1"));
  EXPECT_TRUE(before("340282366920938463463374607431768211455", "340282366920938463463374607431768211454"));
  EXPECT_FALSE(before("340282366920938463463374607431768211456", "1")) << "beyond 128 bits reads as 0";
  EXPECT_FALSE(before("7", "0007")) << "equal numbers";
}

TEST(Sightings, MatchByBundleIdIgnoringCaseAndExactAppStoreId) {
  LibraryApp app;
  app.bundle_id = "com.Example.app";
  app.app_store_id = "123";
  const std::vector<VersionSighting> seen = {
      {"COM.EXAMPLE.APP", "123", "5", "5.0"},
      {"com.example.app", "0123", "6", "6.0"},
      {"com.example.appx", "123", "7", "7.0"},
      {"com.example.app", "123", "8", "8.0"},
  };
  EXPECT_EQ(match_sighting(app, seen, "now"), (std::vector<LibraryVersion>{v("5", "5.0", "now"), v("8", "8.0", "now")}));
  app.app_store_id.reset();
  EXPECT_TRUE(match_sighting(app, seen, "now").empty());
}

class Operations : public test_support::LibraryFixture {
 protected:
  // A stored library in compact form: any write turns it into the indented form.
  void store(const std::string& compact) { test::write_file(file(), compact); }
  Json apps() { return Json::parse(test::read_file(file()))["apps"]; }
};

const char* const kStored =
    R"({"schemaVersion":1,"groups":[{"id":"g1","name":"Игры"}],"apps":[{"bundleId":"com.example.app","name":"A",)"
    R"("version":"1.0","appStoreId":"123","icon":"data:old","accounts":["keep@x.y","a@b.c"],"groupId":"g1",)"
    R"("savedAt":"first","updatedAt":"u1","source":"manual","lastInstalledAt":"i1","versions":[]}]})";

TEST_F(Operations, SaveKeepsStoredValuesWhereTheGivenOnesAreEmpty) {
  for (const char* source : {"installed", "manual"}) {
    SCOPED_TRACE(source);
    store(kStored);
    const auto r = call("library_save_apps",
                        std::string(R"({"apps":[{"bundleId":"com.example.app","name":" B ","version":"","appStoreId":null,)"
                                    R"("icon":"","accounts":[" a@b.c ","A@B.C",""],"groupId":null,"savedAt":"later",)"
                                    R"("updatedAt":"u2","lastInstalledAt":null,"source":")") +
                            source + R"("}]})");
    ASSERT_TRUE(r.ok) << r.value.dump();
    const Json a = apps()[0];
    EXPECT_EQ(a["name"], " B ") << "the name is stored as sent";
    EXPECT_EQ(a["version"], "1.0");
    EXPECT_EQ(a["appStoreId"], "123");
    EXPECT_EQ(a["icon"], "data:old");
    EXPECT_EQ(a["lastInstalledAt"], "i1");
    EXPECT_EQ(a["savedAt"], "first");
    EXPECT_EQ(a["updatedAt"], "u2");
    EXPECT_EQ(a["accounts"], Json::parse(R"(["a@b.c","keep@x.y"])"));
    EXPECT_EQ(a["groupId"], std::string(source) == "installed" ? Json("g1") : Json(nullptr));
  }
}

TEST_F(Operations, SaveChecksTheWholeListFirst) {
  store(kStored);
  const ino_t inode = inode_of(file());
  const std::string good = R"({"bundleId":"new.app","name":"N","version":"1","savedAt":"s","updatedAt":"u","source":"manual"})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bundleId":"x","name":"  ","version":"1","savedAt":"s","updatedAt":"u","source":"manual"})",
       "У приложения должны быть идентификатор и название"},
      {R"({"bundleId":" ","name":"n","version":"1","savedAt":"s","updatedAt":"u","source":"manual"})",
       "У приложения должны быть идентификатор и название"},
      {R"({"bundleId":"x","name":"n","version":"1","savedAt":"s","updatedAt":"u","source":"manual","groupId":"G1"})",
       "Группа не найдена"},
  };
  for (const auto& [bad, text] : cases) {
    const auto r = call("library_save_apps", R"({"apps":[)" + good + "," + bad + "]}");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(text));
    EXPECT_EQ(inode_of(file()), inode) << "not even the first application is saved";
  }
}

TEST_F(Operations, SavingOneNewApplicationTwiceStoresOneRecord) {
  const auto r = call(
      "library_save_apps",
      R"({"apps":[{"bundleId":"n.app","name":"1","version":"1","savedAt":"s1","updatedAt":"u1","source":"manual",)"
      R"("accounts":["a@x.y"]},{"bundleId":"N.APP","name":"2","version":"","savedAt":"s2","updatedAt":"u2","source":"manual"}]})");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(apps().size(), 1u);
  EXPECT_EQ(apps()[0]["bundleId"], "N.APP");
  EXPECT_EQ(apps()[0]["version"], "1");
  EXPECT_EQ(apps()[0]["savedAt"], "s1");
  EXPECT_EQ(apps()[0]["accounts"], Json::parse(R"(["a@x.y"])"));
}

TEST_F(Operations, AddVersionsLimits) {
  store(kStored);
  const ino_t inode = inode_of(file());
  const auto items = [](int n) {
    Json list = Json::array();
    for (int i = 1; i <= n; ++i)
      list.push_back({{"bundleId", "com.example.app"}, {"appStoreId", "123"},
                      {"externalVersionId", std::to_string(i)}, {"version", "v" + std::to_string(i)}});
    return list;
  };
  const auto add = [&](const Json& list, const std::string& now) {
    return call("library_add_versions", Json{{"items", list}, {"now", now}}.dump());
  };

  auto r = add(items(1), std::string(41, 'x'));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Некорректное время"));
  const auto before = call("library_read");
  r = add(items(1001), "now");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, before.value) << "the library unchanged";
  EXPECT_EQ(inode_of(file()), inode);

  r = add(items(1000), std::string(40, '2'));
  ASSERT_TRUE(r.ok) << r.value.dump();
  const Json versions = apps()[0]["versions"];
  ASSERT_EQ(versions.size(), 50u) << "the fifty highest stay";
  EXPECT_EQ(versions.front()["externalVersionId"], "1000");
  EXPECT_EQ(versions.back()["externalVersionId"], "951");
  EXPECT_EQ(versions.front()["seenAt"], std::string(40, '2'));
}

TEST_F(Operations, GroupIdsComeFromTheClock) {
  control_->clock = [] { return timespec{1, 5}; };
  auto r = call("library_create_group", R"({"name":"A"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["groups"][0]["id"], "group-1000000005");

  control_->clock = [] { return timespec{-1, 999999999}; };
  const ino_t inode = inode_of(file());
  r = call("library_create_group", R"({"name":"B"})");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Системные часы показывают время раньше 1970 года. Проверьте дату и время компьютера."));
  EXPECT_EQ(inode_of(file()), inode);
}

TEST_F(Operations, AnInternalFaultLeavesTheLibraryUsable) {
  store(kStored);
  EXPECT_THROW((void)transact(app_, *control_,
                              [](LibraryData& d) -> util::Result<bool, std::string> {
                                d.apps.clear();
                                throw std::runtime_error("fault");
                              }),
               std::runtime_error);
  ASSERT_TRUE(control_->mutex.try_lock()) << "the lock was given back";
  control_->mutex.unlock();
  EXPECT_EQ(test::read_file(file()), kStored);
  const auto r = call("library_read");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["apps"].size(), 1u) << "the next call reads the file again";
}

struct ArgumentCase {
  const char* command;
  const char* args;
  const char* error;
};

TEST_F(Operations, ArgumentsThatDoNotReadAreRefusedBeforeTheFileIsTouched) {
  store(kStored);
  const ino_t inode = inode_of(file());
  const ArgumentCase cases[] = {
      {"library_save_apps", "{}", "Команда library_save_apps: не передан обязательный аргумент apps"},
      {"library_save_apps",
       R"({"apps":[{"bundleId":"b","name":"n","version":"1","savedAt":"s","updatedAt":"u","source":"manual","accounts":null}]})",
       "Команда library_save_apps: неверный аргумент apps: accounts: ожидался массив строк, получено: null"},
      {"library_save_apps",
       R"({"apps":[{"bundleId":"b","name":"n","version":"1","savedAt":"s","updatedAt":"u","source":"MANUAL"}]})",
       "Команда library_save_apps: неверный аргумент apps: source: неизвестное значение «MANUAL», ожидалось manual или "
       "installed"},
      {"library_add_versions", R"({"now":"n","items":[{"bundleId":"b","appStoreId":"1","externalVersionId":"2"}]})",
       "Команда library_add_versions: неверный аргумент items: нет обязательного поля version"},
      {"library_add_versions", R"({"items":[]})", "Команда library_add_versions: не передан обязательный аргумент now"},
      {"library_move_apps", R"({"bundleIds":"com.example.app"})",
       "Команда library_move_apps: неверный аргумент bundleIds: ожидался массив, получено: строка"},
      {"library_create_group", R"({"name":null})",
       "Команда library_create_group: неверный аргумент name: ожидалась строка, получено: null"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, Json(c.error));
  }
  EXPECT_EQ(inode_of(file()), inode);
}

}  // namespace
}  // namespace tamrisk::library
