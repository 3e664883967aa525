// One library through a sequence of commands, with the exact bytes of
// library.json after each step.
#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace tamrisk::library {
namespace {

using test_support::inode_of;
namespace fs = std::filesystem;

// The whole file around literal group and application blocks.
std::string library_text(std::initializer_list<const char*> groups, std::initializer_list<const char*> apps) {
  const auto list = [](std::initializer_list<const char*> blocks) {
    if (blocks.size() == 0) return std::string("[]");
    std::string s = "[\n";
    bool first = true;
    for (const char* b : blocks) {
      if (!first) s += ",\n";
      s += b;
      first = false;
    }
    return s + "\n  ]";
  };
  return "{\n  \"schemaVersion\": 1,\n  \"groups\": " + list(groups) + ",\n  \"apps\": " + list(apps) + "\n}";
}

const char* const kGames = R"(    {
      "id": "group-1700000000000000005",
      "name": "Игры"
    })";
const char* const kWork = R"(    {
      "id": "group-1700000000000000006",
      "name": "Работа"
    })";

const char* const kExampleAdded = R"(    {
      "bundleId": "com.example.App",
      "name": "Пример",
      "version": "1.0",
      "appStoreId": "123",
      "icon": null,
      "accounts": [
        "a@b.c"
      ],
      "groupId": null,
      "savedAt": "2024-01-01",
      "updatedAt": "2024-01-01",
      "source": "manual",
      "lastInstalledAt": null,
      "versions": [
        {
          "externalVersionId": "10",
          "version": "1.0",
          "seenAt": "s1"
        }
      ]
    })";

// Saved again under another letter case and name, into the group "Игры".
const char* const kExampleMerged = R"(    {
      "bundleId": "COM.EXAMPLE.APP",
      "name": "Пример 2",
      "version": "1.0",
      "appStoreId": "123",
      "icon": null,
      "accounts": [
        "x@y.z",
        "A@b.c"
      ],
      "groupId": "group-1700000000000000005",
      "savedAt": "2024-01-01",
      "updatedAt": "2024-02-02",
      "source": "installed",
      "lastInstalledAt": "2024-02-02",
      "versions": [
        {
          "externalVersionId": "11",
          "version": "1.1",
          "seenAt": "s2"
        },
        {
          "externalVersionId": "10",
          "version": "1.0",
          "seenAt": "s1"
        },
        {
          "externalVersionId": "9",
          "version": "0.9",
          "seenAt": "s2"
        }
      ]
    })";

// After the sightings of "s3": 12 is new, 10 is seen later.
const char* const kExampleSighted = R"(    {
      "bundleId": "COM.EXAMPLE.APP",
      "name": "Пример 2",
      "version": "1.0",
      "appStoreId": "123",
      "icon": null,
      "accounts": [
        "x@y.z",
        "A@b.c"
      ],
      "groupId": "group-1700000000000000005",
      "savedAt": "2024-01-01",
      "updatedAt": "2024-02-02",
      "source": "installed",
      "lastInstalledAt": "2024-02-02",
      "versions": [
        {
          "externalVersionId": "12",
          "version": "1.2",
          "seenAt": "s3"
        },
        {
          "externalVersionId": "11",
          "version": "1.1",
          "seenAt": "s2"
        },
        {
          "externalVersionId": "10",
          "version": "1.0",
          "seenAt": "s3"
        },
        {
          "externalVersionId": "9",
          "version": "0.9",
          "seenAt": "s2"
        }
      ]
    })";


const char* const kOther = R"(    {
      "bundleId": "org.other",
      "name": "Другое",
      "version": "2",
      "appStoreId": null,
      "icon": "data:image/png;base64,AAAA",
      "accounts": [],
      "groupId": null,
      "savedAt": "t",
      "updatedAt": "t",
      "source": "manual",
      "lastInstalledAt": null,
      "versions": []
    })";

// The same block filed in another group.
std::string filed(const char* block, const char* from, const char* to) {
  std::string s = block;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos);
  return s.replace(at, std::string_view(from).size(), to);
}

// What a step leaves behind.
enum class After { absent, untouched, rewritten };

struct Step {
  std::string command;
  std::string args;
  std::string error;  // empty: the step succeeds
  After after;
  std::string file;  // the exact bytes, when the file exists afterwards
};

const std::string kSighting = R"({"now":"s3","items":[)"
                              R"({"bundleId":"com.example.app","appStoreId":"123","externalVersionId":"12","version":"1.2"},)"
                              R"({"bundleId":"com.example.app","appStoreId":"0123","externalVersionId":"13","version":"1.3"},)"
                              R"({"bundleId":"com.example.app","appStoreId":"123","externalVersionId":"010","version":""}]})";

std::vector<Step> steps() {
  const std::string example_in_work = filed(kExampleSighted, "\"groupId\": \"group-1700000000000000005\"",
                                            "\"groupId\": \"group-1700000000000000006\"");
  const std::string other_in_games = filed(kOther, "\"groupId\": null", "\"groupId\": \"group-1700000000000000005\"");
  const std::string other_in_work = filed(kOther, "\"groupId\": null", "\"groupId\": \"group-1700000000000000006\"");
  const std::string games = library_text({kGames}, {});
  const std::string added = library_text({kGames}, {kExampleAdded});
  const std::string merged = library_text({kGames}, {kExampleMerged});
  const std::string sighted = library_text({kGames}, {kExampleSighted});
  const std::string two = library_text({kGames}, {kExampleSighted, kOther});
  const std::string other_moved = library_text({kGames}, {kExampleSighted, other_in_games.c_str()});
  const std::string two_groups = library_text({kGames, kWork}, {kExampleSighted, other_in_games.c_str()});
  const std::string both_in_work = library_text({kGames, kWork}, {example_in_work.c_str(), other_in_work.c_str()});
  const std::string other_out = library_text({kGames, kWork}, {example_in_work.c_str(), kOther});
  const std::string removed = library_text({kGames, kWork}, {kOther});
  return {
      {"library_read", "{}", "", After::absent, ""},
      {"library_create_group", R"({"name":"  Игры  "})", "", After::rewritten, games},
      {"library_create_group", R"({"name":"игры"})", "Группа с таким названием уже существует", After::untouched, games},
      {"library_create_group", R"({"name":" \t "})", "Введите название группы", After::untouched, games},
      {"library_create_group", R"({"name":" \u0000 "})", "Введите название группы", After::untouched, games},
      {"library_save_apps",
       R"({"apps":[{"bundleId":" com.example.App ","name":"Пример","version":"1.0","appStoreId":"123",)"
       R"("accounts":[" a@b.c ","A@B.C",""],"savedAt":"2024-01-01","updatedAt":"2024-01-01","source":"manual",)"
       R"("versions":[{"externalVersionId":"0010","version":" 1.0\u0007 ","seenAt":"s1"},)"
       R"({"externalVersionId":"000","version":"x","seenAt":"s1"}],"extra":{"kept":false}}]})",
       "", After::rewritten, added},
      {"library_save_apps",
       R"({"apps":[{"bundleId":"COM.EXAMPLE.APP","name":"Пример 2","version":"","appStoreId":null,"icon":"",)"
       R"("accounts":["x@y.z","A@b.c"],"groupId":"group-1700000000000000005","savedAt":"2030",)"
       R"("updatedAt":"2024-02-02","source":"installed","lastInstalledAt":"2024-02-02",)"
       R"("versions":[{"externalVersionId":"9","version":"0.9","seenAt":"s2"},)"
       R"({"externalVersionId":"11","version":"1.1","seenAt":"s2"}]}]})",
       "", After::rewritten, merged},
      {"library_add_versions", kSighting, "", After::rewritten, sighted},
      // The same sightings again change nothing, so nothing is written.
      {"library_add_versions", kSighting, "", After::untouched, sighted},
      {"library_save_apps",
       R"({"apps":[{"bundleId":"org.other","name":"Другое","version":"2","icon":"data:image/png;base64,AAAA",)"
       R"("savedAt":"t","updatedAt":"t","source":"manual"}]})",
       "", After::rewritten, two},
      // An application without an App Store ID takes no sightings.
      {"library_add_versions",
       R"({"now":"s4","items":[{"bundleId":"org.other","appStoreId":"","externalVersionId":"1","version":"1"}]})", "",
       After::untouched, two},
      {"library_move_apps", R"({"bundleIds":["org.OTHER"],"groupId":"group-1700000000000000005"})", "",
       After::rewritten, other_moved},
      // Control characters (a NUL among them) are dropped from the name.
      {"library_create_group", R"({"name":"\u0000 Раб\u0000ота\u0007"})", "", After::rewritten, two_groups},
      {"library_move_apps", R"({"bundleIds":["com.example.app","ORG.other"],"groupId":"group-1700000000000000006"})",
       "", After::rewritten, both_in_work},
      {"library_move_apps", R"({"bundleIds":["org.other"],"groupId":"group-1"})", "Группа не найдена",
       After::untouched, both_in_work},
      // Without a groupId the applications leave every group.
      {"library_move_apps", R"({"bundleIds":["org.other"]})", "", After::rewritten, other_out},
      // Nothing matches, yet the file is written again.
      {"library_remove_apps", R"({"bundleIds":["nothing.here"]})", "", After::rewritten, other_out},
      {"library_move_apps", R"({"bundleIds":[],"groupId":null})", "", After::rewritten, other_out},
      // Ids are not trimmed: " org.other" names nothing.
      {"library_remove_apps", R"({"bundleIds":[" org.other","Com.Example.App"]})", "", After::rewritten, removed},
      {"library_read", "{}", "", After::untouched, removed},
  };
}

class CommandSequence : public test_support::LibraryFixture {};

TEST_F(CommandSequence, KeepsTheFileExactlyAsSpecified) {
  ino_t inode = 0;
  int n = 0;
  for (const auto& step : steps()) {
    SCOPED_TRACE("step " + std::to_string(++n) + ": " + step.command + " " + step.args);
    const auto reply = call(step.command, step.args);
    if (step.error.empty()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      // The answer is the library as it now is, with its path last.
      Json expected = step.after == After::absent ? Json::parse(R"({"schemaVersion":1,"groups":[],"apps":[]})")
                                                  : Json::parse(step.file);
      expected["path"] = file().string();
      EXPECT_EQ(reply.value.dump(), expected.dump());
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, Json(step.error)) << "a failure is a bare string";
    }
    switch (step.after) {
      case After::absent:
        EXPECT_FALSE(fs::exists(root_ / "Library")) << "reading creates nothing";
        break;
      case After::untouched:
        EXPECT_EQ(inode_of(file()), inode) << "not written";
        EXPECT_EQ(test::read_file(file()), step.file);
        break;
      case After::rewritten:
        EXPECT_NE(inode_of(file()), inode) << "written";
        EXPECT_EQ(test::read_file(file()), step.file);
        break;
    }
    EXPECT_FALSE(fs::exists(root_ / "Library" / "library.json.tmp"));
    inode = inode_of(file());
  }
}

}  // namespace
}  // namespace tamrisk::library
