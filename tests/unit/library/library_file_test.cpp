// Loading and saving library.json: the empty library, lenient reading,
// damaged and newer files, and how the file reaches the disk.
#include <gtest/gtest.h>

#include "app/assembly.hpp"
#include "library_fixture.hpp"

namespace tamrisk::library {
namespace {

using test_support::inode_of;
using test_support::mode_of;
namespace fs = std::filesystem;

constexpr const char* kEmptyFile = "{\n  \"schemaVersion\": 1,\n  \"groups\": [],\n  \"apps\": []\n}";

class LibraryFile : public test_support::LibraryFixture {};

TEST_F(LibraryFile, MissingFileReadsEmptyAndCreatesNothing) {
  const auto r = call("library_read");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"schemaVersion":1,"groups":[],"apps":[],"path":)" + Json(file().string()).dump() + "}");
  EXPECT_FALSE(fs::exists(root_ / "Library"));
}

TEST_F(LibraryFile, EmptyLibraryIsFiveLinesInAPrivateFolder) {
  // Nothing matches, but a removal always writes.
  ASSERT_TRUE(call("library_remove_apps", R"({"bundleIds":[]})").ok);
  EXPECT_EQ(test::read_file(file()), kEmptyFile);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(root_ / "Library"), 0700u);
}

TEST_F(LibraryFile, SaveNarrowsRightsLeftWiderByOthers) {
  // A stale temporary file and an old library.json, both readable by all, and
  // a Library folder that another writer made open.
  fs::create_directories(root_ / "Library");
  fs::permissions(root_ / "Library", fs::perms(0755));
  test::write_file(root_ / "Library" / "library.json.tmp", "stale", fs::perms(0644));
  test::write_file(file(), kEmptyFile, fs::perms(0644));
  ASSERT_TRUE(call("library_create_group", R"({"name":"A"})").ok);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(root_ / "Library"), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "Library" / "library.json.tmp"));
}

TEST_F(LibraryFile, ReadsLenientlyAndWritesBackInFullForm) {
  // Keys in another order, optional keys left out, unknown keys and a stale path.
  test::write_file(file(), R"({"apps":[{"versions":[{"seenAt":"s","version":"1","externalVersionId":"5","x":1}],)"
                           R"("source":"installed","updatedAt":"u","savedAt":"s","version":"","name":"N","bundleId":"b",)"
                           R"("future":{"deep":[1,2,{"k":null}]}}],"groups":[],"path":"/elsewhere","schemaVersion":1,)"
                           R"("note":"hand-edited"})");
  const auto r = call("library_read");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["path"], file().string()) << "the real path, not the stored one";
  ASSERT_TRUE(call("library_remove_apps", R"({"bundleIds":[]})").ok);
  EXPECT_EQ(test::read_file(file()), R"({
  "schemaVersion": 1,
  "groups": [],
  "apps": [
    {
      "bundleId": "b",
      "name": "N",
      "version": "",
      "appStoreId": null,
      "icon": null,
      "accounts": [],
      "groupId": null,
      "savedAt": "s",
      "updatedAt": "u",
      "source": "installed",
      "lastInstalledAt": null,
      "versions": [
        {
          "externalVersionId": "5",
          "version": "1",
          "seenAt": "s"
        }
      ]
    }
  ]
})");
}

struct DamagedCase {
  const char* name;
  std::string content;
  std::string detail;  // the reader's text in the parentheses; empty: the unsupported-version text
  friend void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kApp = R"({"bundleId":"b","name":"n","version":"1","savedAt":"s","updatedAt":"u","source":"manual"})";

std::string with_app(const std::string& app) {
  return R"({"schemaVersion":1,"groups":[],"apps":[)" + app + "]}";
}

class DamagedFile : public test_support::LibraryFixture, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFile, IsReportedByEveryCommandAndNeverWritten) {
  const auto& c = GetParam();
  test::write_file(file(), c.content);
  const ino_t inode = inode_of(file());
  const std::string expected =
      c.detail.empty() ? "Неподдерживаемая версия библиотеки; файл не изменён"
                       : "Библиотека повреждена. Файл сохранён без изменений: " + file().string() + " (" + c.detail + ")";
  const std::pair<std::string, std::string> calls[] = {
      {"library_read", "{}"},
      {"library_create_group", R"({"name":"Новая"})"},
      {"library_move_apps", R"({"bundleIds":["b"],"groupId":null})"},
      {"library_remove_apps", R"({"bundleIds":["b"]})"},
      {"library_save_apps", R"({"apps":[)" + std::string(kApp) + "]}"},
      {"library_add_versions",
       R"({"now":"n","items":[{"bundleId":"b","appStoreId":"1","externalVersionId":"2","version":"3"}]})"},
  };
  for (const auto& [name, args] : calls) {
    const auto r = call(name, args);
    ASSERT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json(expected)) << name;
  }
  EXPECT_EQ(test::read_file(file()), c.content);
  EXPECT_EQ(inode_of(file()), inode);
  EXPECT_FALSE(fs::exists(root_ / "Library" / "library.json.tmp"));
}

std::string deep_nesting() {
  return R"({"schemaVersion":1,"groups":[],"apps":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    ::testing::Values(
        DamagedCase{"newer", R"({"schemaVersion":2,"groups":[],"apps":[]})", ""},
        DamagedCase{"newer_other_records", R"({"schemaVersion":2,"groups":[],"items":[]})",
                    "нет обязательного поля apps"},
        DamagedCase{"negative_version", R"({"schemaVersion":-1,"groups":[],"apps":[]})",
                    "schemaVersion: ожидалось целое число от 0 до 4294967295, получено: -1"},
        DamagedCase{"fraction_version", R"({"schemaVersion":1.5,"groups":[],"apps":[]})",
                    "schemaVersion: ожидалось целое число от 0 до 4294967295, получено: 1.5"},
        DamagedCase{"version_beyond_32_bits", R"({"schemaVersion":4294967296,"groups":[],"apps":[]})",
                    "schemaVersion: ожидалось целое число от 0 до 4294967295, получено: 4294967296"},
        DamagedCase{"text_version", R"({"schemaVersion":"1","groups":[],"apps":[]})",
                    "schemaVersion: ожидалось целое число от 0 до 4294967295, получено: строка"},
        DamagedCase{"empty_file", "", "строка 1, столбец 1: неожиданный конец данных"},
        DamagedCase{"cut_short", "{\n  \"schemaVersion\": 1,\n  \"gro", "строка 3, столбец 7: неожиданный конец данных"},
        DamagedCase{"trailing_text", "{\"schemaVersion\":1,\"groups\":[],\"apps\":[]}\nx",
                    "строка 2, столбец 1: ошибка синтаксиса JSON"},
        DamagedCase{"nul_and_more_after_the_document",
                    R"({"schemaVersion":1,"groups":[],"apps":[]})" + std::string(1, '\0') + R"({"x":1})",
                    "строка 1, столбец 42: недопустимый нулевой байт"},
        DamagedCase{"repeated_key", "{\n  \"schemaVersion\": 1,\n  \"groups\": [],\n  \"groups\": [],\n  \"apps\": []\n}",
                    "строка 4, столбец 10: поле groups указано дважды"},
        DamagedCase{"repeated_key_in_app",
                    with_app(R"({"bundleId":"b","name":"n","name":"m","version":"1","savedAt":"s","updatedAt":"u",)"
                             R"("source":"manual"})"),
                    "строка 1, столбец 72: поле name указано дважды"},
        DamagedCase{"unknown_source", with_app(R"({"bundleId":"b","name":"n","version":"1","savedAt":"s",)"
                                               R"("updatedAt":"u","source":"Manual"})"),
                    "apps[0].source: неизвестное значение «Manual», ожидалось manual или installed"},
        DamagedCase{"version_without_seen_at",
                    with_app(R"({"bundleId":"b","name":"n","version":"1","savedAt":"s","updatedAt":"u",)"
                             R"("source":"manual","versions":[{"externalVersionId":"1","version":"1"}]})"),
                    "apps[0].versions[0]: нет обязательного поля seenAt"},
        DamagedCase{"null_accounts",
                    with_app(R"({"bundleId":"b","name":"n","version":"1","savedAt":"s","updatedAt":"u",)"
                             R"("source":"manual","accounts":null})"),
                    "apps[0].accounts: ожидался массив строк, получено: null"},
        DamagedCase{"app_not_an_object", with_app("\"b\""),
                    "apps[0]: ожидался struct LibraryApp, получено: строка"},
        DamagedCase{"missing_saved_at", with_app(R"({"bundleId":"b","name":"n","version":"1","updatedAt":"u",)"
                                                 R"("source":"manual"})"),
                    "apps[0]: нет обязательного поля savedAt"},
        DamagedCase{"path_not_text", R"({"schemaVersion":1,"groups":[],"apps":[],"path":1})",
                    "path: ожидалась строка, получено: целое число"},
        DamagedCase{"invalid_utf8", "{\"schemaVersion\":1,\"groups\":[{\"id\":\"g\",\"name\":\"\xff\"}],\"apps\":[]}",
                    "строка 1, столбец 48: ошибка синтаксиса JSON"},
        DamagedCase{"deep_nesting", deep_nesting(), "строка 1, столбец 301: слишком глубокая вложенность"}));

TEST(LibrarySave, FailsWithoutTouchingTheOldFile) {
  test::TempFolder root;
  const LibraryData data;

  auto r = save("library.json", data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Некорректный путь библиотеки");

  // A file where a folder should be.
  test::write_file(root / "blocked", "");
  r = save(root / "blocked" / "Library" / "library.json", data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Не удалось создать папку библиотеки: Not a directory");

  // A target that cannot be replaced: the temporary file does not stay behind.
  fs::create_directories(root / "Library" / "library.json" / "inside");
  r = save(root / "Library" / "library.json", data);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Не удалось сохранить библиотеку: ")) << r.error();
  EXPECT_TRUE(fs::exists(root / "Library" / "library.json" / "inside"));
  EXPECT_FALSE(fs::exists(root / "Library" / "library.json.tmp"));
}

TEST(LibraryLoad, UnreadableFileIsAReadFailure) {
  test::TempFolder root;
  fs::create_directories(root / "library.json");
  const auto r = load(root / "library.json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Не удалось прочитать библиотеку: ")) << r.error();
}

TEST(LibraryControlState, IsRegisteredFirst) {
  shell::States states;
  app::register_states(states);
  ASSERT_FALSE(states.order().empty());
  EXPECT_EQ(states.order().front(), std::type_index(typeid(LibraryControl)));
}

}  // namespace
}  // namespace tamrisk::library
