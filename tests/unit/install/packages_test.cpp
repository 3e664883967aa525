/*
 * Runs the package scan, the sorted listing, the delete commands and the request matching against
 * real folders under a temporary root. Each test writes .ipa files with JSON sidecars that agree
 * with them, then spoils or varies one property, so a changed result points to that property. The
 * scan takes the folder that holds the package folders, or a single package folder when its second
 * argument is true, while the listing and delete commands take the root above "Downloads". Listing
 * order depends on modification times, so tests that check it set a folder's time after writing
 * its files, because creating a file updates the folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "install/packages.hpp"
#include "support/test_support.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;

Json sidecar(const std::string& id, std::uint64_t bytes) {
  Json s = Json::object();
  s["accountEmail"] = "anna@example.com";
  s["appStoreId"] = id;
  s["bundleId"] = "com.example.a" + id;
  s["bytes"] = bytes;
  s["externalVersionId"] = "845";
  s["name"] = "App " + id;
  s["verified"] = true;
  s["version"] = "1.0";
  return s;
}

// A package folder with one package whose sidecar `edit` may change.
void put_package(const fs::path& folder, const std::string& id, const std::function<void(Json&)>& edit = {},
                 std::size_t ipa_size = 10) {
  // The true size goes in before `edit` runs, so an edit of "bytes" to 11 disagrees with the
  // 10-byte file. The file names keep `id` even if the edit changes appStoreId, which lets a case
  // set the stem and the ID apart.
  Json s = sidecar(id, ipa_size);
  if (edit) edit(s);
  test::write_file(folder / (id + ".ipa"), std::string(ipa_size, 'z'));
  test::write_file(folder / (id + ".json"), s.dump(2));
}

void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  // The two entries are access and modification time. A failed ASSERT in a void helper ends only
  // the helper, so the calling test carries on with the old time, though it is already marked as
  // failed.
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keeps the order of the entries, so comparing with an expected list checks the order as well as
// the members.
std::vector<std::string> ids(const std::vector<PackageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.package.app_store_id);
  return out;
}

// `lay_out` receives a package folder that exists and is empty. `name` becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores; printing just the name
// keeps failure output readable.
struct ScanCase {
  const char* name;
  std::function<void(const fs::path& folder)> lay_out;
  std::vector<std::string> listed;
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class ScanRules : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanRules, ListsOnlyPackagesThatAgreeWithTheirSidecar) {
  test::TempFolder root;
  const fs::path folder = root / "Downloads" / "f1";
  fs::create_directories(folder);
  GetParam().lay_out(folder);
  EXPECT_EQ(ids(scan_packages(root / "Downloads", false, 100)), GetParam().listed);
}

// The value is copied into the lambda, but the key is kept as a bare pointer, so pass a string
// literal that outlives the call. The JSON type of the value matters: 10.0 is stored as a floating
// number and 10 as an integer, and the scan tells them apart.
auto edit(const char* key, Json value) {
  return [key, value](Json& s) { s[key] = value; };
}
auto without(const char* key) {
  return [key](Json& s) { s.erase(key); };
}

// The inline cases pin down exact types and text. An ID is compared with the file stem as text:
// "0123" passes in 0123.json and fails in 123.json, and "00" passes although "0" is refused.
// `verified` must be the boolean true, `bytes` an integer equal to the file size, so 10.0 fails
// for a 10-byte file, and a bundle ID of 256 bytes is too long.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanRules,
    ::testing::Values(
        ScanCase{"sound_package", [](const fs::path& f) { put_package(f, "123"); }, {"123"}},
        ScanCase{"sidecar_of_16384_bytes_is_read",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   auto s = sidecar("123", 10);
                   // With an empty "pad" the dump already counts the key, the quotes and the line
                   // layout, so each 'p' adds exactly one byte and the file ends up at 16384.
                   s["pad"] = "";
                   s["pad"] = std::string(16384 - s.dump(2).size(), 'p');
                   test::write_file(f / "123.json", s.dump(2));
                 },
                 {"123"}},
        ScanCase{"sidecar_of_16385_bytes_is_ignored",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   auto s = sidecar("123", 10);
                   s["pad"] = "";
                   // One byte more than the case above with the rest unchanged, which shows that
                   // the limit includes 16384.
                   s["pad"] = std::string(16385 - s.dump(2).size(), 'p');
                   test::write_file(f / "123.json", s.dump(2));
                 },
                 {}},
        ScanCase{"extension_in_capitals",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   fs::rename(f / "123.json", f / "123.JSON");
                 },
                 {}},
        ScanCase{"name_only_dot_json",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   // std::filesystem treats the whole of ".json" as the stem and reports an empty
                   // extension for it.
                   fs::rename(f / "123.json", f / ".json");
                 },
                 {}},
        ScanCase{"second_dot_before_the_extension",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   // The extension is still .json, but the stem becomes "1.23", which neither
                   // equals the ID "123" nor has an .ipa of that name beside it.
                   fs::rename(f / "123.json", f / "1.23.json");
                 },
                 {}},
        ScanCase{"sidecar_is_a_link",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   // The link leads to a sidecar with sound content, so the link itself is the
                   // reason for leaving the package out. "real" has no .json extension and is no
                   // candidate of its own.
                   fs::rename(f / "123.json", f / "real");
                   fs::create_symlink(f / "real", f / "123.json");
                 },
                 {}},
        ScanCase{"package_is_a_link",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   // Following the link would find the right 10 bytes; the package is left out
                   // because the entry is not a regular file.
                   fs::rename(f / "123.ipa", f / "real");
                   fs::create_symlink(f / "real", f / "123.ipa");
                 },
                 {}},
        ScanCase{"package_missing",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   fs::remove(f / "123.ipa");
                 },
                 {}},
        ScanCase{"id_zero", [](const fs::path& f) { put_package(f, "0"); }, {}},
        ScanCase{"id_double_zero", [](const fs::path& f) { put_package(f, "00"); }, {"00"}},
        ScanCase{"id_with_leading_zero_and_its_stem", [](const fs::path& f) { put_package(f, "0123"); }, {"0123"}},
        ScanCase{"id_with_leading_zero_and_another_stem",
                 [](const fs::path& f) { put_package(f, "123", edit("appStoreId", "0123")); }, {}},
        ScanCase{"verified_as_text", [](const fs::path& f) { put_package(f, "123", edit("verified", "true")); }, {}},
        ScanCase{"verified_as_number", [](const fs::path& f) { put_package(f, "123", edit("verified", 1)); }, {}},
        ScanCase{"not_verified", [](const fs::path& f) { put_package(f, "123", edit("verified", false)); }, {}},
        ScanCase{"bytes_fractional", [](const fs::path& f) { put_package(f, "123", edit("bytes", 10.0)); }, {}},
        ScanCase{"bytes_negative", [](const fs::path& f) { put_package(f, "123", edit("bytes", -1)); }, {}},
        ScanCase{"bytes_as_text", [](const fs::path& f) { put_package(f, "123", edit("bytes", "10")); }, {}},
        ScanCase{"bytes_one_off", [](const fs::path& f) { put_package(f, "123", edit("bytes", 11)); }, {}},
        ScanCase{"no_bundle_id", [](const fs::path& f) { put_package(f, "123", without("bundleId")); }, {}},
        ScanCase{"bundle_id_of_256_bytes",
                 [](const fs::path& f) { put_package(f, "123", edit("bundleId", std::string(256, 'a'))); }, {}},
        ScanCase{"not_json",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   // The text stops after a comma, so parsing fails. The scan has to pass over
                   // such a sidecar and still return normally.
                   test::write_file(f / "123.json", "{\"appStoreId\": \"123\",");
                 },
                 {}},
        ScanCase{"unfinished_download_without_sidecar",
                 [](const fs::path& f) {
                   put_package(f, "123");
                   fs::remove(f / "123.json");
                   // The content is complete and correct, but the last extension is .tmp, so the
                   // file does not count as a sidecar.
                   test::write_file(f / "123.json.tmp", sidecar("123", 10).dump(2));
                 },
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad optional member costs the member and not the package, so all six packages stay listed. A
// version ID of zeros, with a letter or with 21 digits is dropped, and a name of 250 bytes is cut
// to 200.
TEST(ScanRules, OptionalMembersAreCleanedOrDropped) {
  test::TempFolder root;
  const fs::path f = root / "Downloads" / "f1";
  put_package(f, "1", edit("externalVersionId", "000"));
  put_package(f, "2", edit("externalVersionId", "12a"));
  put_package(f, "3", edit("externalVersionId", std::string(21, '1')));
  put_package(f, "4", edit("name", std::string(250, 'n')));
  put_package(f, "5", edit("name", "Банк\nКлиент\x7f"));
  // Without a name the bundle ID stands in for it. "0845" shows that a leading zero is kept in a
  // version ID, although "000" is dropped as a whole.
  put_package(f, "6", [](Json& s) {
    s.erase("name");
    s.erase("version");
    s.erase("accountEmail");
    s["externalVersionId"] = "0845";
  });
  auto entries = scan_packages(root / "Downloads", false, 100);
  // All six packages share one folder, so the test sorts them itself and does not rely on the
  // order inside a folder. The IDs are single digits, so text order puts ID i + 1 at index i.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.package.app_store_id < b.package.app_store_id; });
  ASSERT_EQ(entries.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(entries[i].package.external_version_id);
  EXPECT_EQ(entries[3].package.name, std::string(200, 'n'));
  // The newline and the DEL byte are removed with nothing put in their place, so the two words
  // join.
  EXPECT_EQ(entries[4].package.name, "БанкКлиент");
  // Comparing the dumped text fixes the member order too. A missing version becomes an empty
  // string, while a missing account is written as null and not left out.
  EXPECT_EQ(entries[5].package.serialize().dump(),
            R"({"name":"com.example.a6","bundleId":"com.example.a6","appStoreId":"6","version":"",)"
            R"("externalVersionId":"0845","accountEmail":null,"bytes":10})");
  EXPECT_EQ(entries[5].ipa, f / "6.ipa");
}

// Folder "d" leads by 5 nanoseconds, so times must be compared below the second. "b" and "c" tie
// at 2000 and the later name goes first, giving 4, 3, 2, 1.
TEST(Scan, FoldersNewestFirstThenByNameDescending) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  put_package(d / "a", "1");
  put_package(d / "b", "2");
  put_package(d / "c", "3");
  put_package(d / "d", "4");
  test::write_file(d / "loose.json", sidecar("5", 10).dump());
  // A link that was followed would list package "1" twice.
  fs::create_directory_symlink(d / "a", d / "link");
  set_mtime(d / "a", 1000);
  set_mtime(d / "b", 2000);
  set_mtime(d / "c", 2000);
  set_mtime(d / "d", 2000, 5);
  EXPECT_EQ(ids(scan_packages(d, false, 100)), (std::vector<std::string>{"4", "3", "2", "1"}));
  // The limit is applied after sorting, so the two newest folders remain.
  EXPECT_EQ(ids(scan_packages(d, false, 2)), (std::vector<std::string>{"4", "3"}));
}

TEST(Scan, OnlyFolderModeListsThatFolderAlone) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  put_package(d / "a", "1");
  put_package(d / "b", "2");
  EXPECT_EQ(ids(scan_packages(d / "b", true, 100)), std::vector<std::string>{"2"});
  // A path with a trailing slash has an empty filename() in std::filesystem, so this form must not
  // be mistaken for a folder without a name.
  EXPECT_EQ(ids(scan_packages(fs::path((d / "a").string() + "/"), true, 100)), std::vector<std::string>{"1"});
  // A folder that does not exist yields an empty result in both modes, not an error.
  EXPECT_TRUE(scan_packages(d / "missing", true, 100).empty());
  EXPECT_TRUE(scan_packages(root / "nothing", false, 100).empty());
}

// Folder times and sidecar times run in opposite directions, which separates the two steps: the
// newest 100 folders are chosen first, then their packages are sorted by sidecar time. ID 1 has
// the newest sidecar (5000) but the oldest folder (10000), so it drops out. ID 2 (4999) then comes
// first and ID 101 (4900) last.
TEST(ListPackages, SortsBySidecarTimeAndStopsAt100Folders) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  for (int i = 0; i < 101; ++i) {
    const auto folder = d / ("f" + std::to_string(1000 + i));
    put_package(folder, std::to_string(i + 1));
    set_mtime(folder / (std::to_string(i + 1) + ".json"), 5000 - i);  // sidecars: older by folder
    set_mtime(folder, 10000 + i);                                     // folders: f1100 newest
  }
  auto listed = list_packages(root.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().app_store_id, "2");  // the oldest folder ("1") is the 101st
  EXPECT_EQ(listed->back().app_store_id, "101");
  // The account helpers still reach the 101st folder.
  EXPECT_EQ(find_packages_for(d, " ANNA@example.com ").size(), 101u);

  // A missing root is an error, whereas a root without a "Downloads" folder is a valid empty list.
  EXPECT_EQ(list_packages(std::nullopt).error(), (app::CommandError{"folder", "Не удалось найти пакеты."}));
  test::TempFolder empty;
  EXPECT_TRUE(list_packages(empty.path())->empty());
}

// With all folder times equal, the folders are visited as c, b, a. Sorting by sidecar time must be
// stable, so the tie between "3" and "2" keeps that order, while "1" moves from last to first
// through its newer sidecar.
TEST(ListPackages, EqualSidecarTimesKeepVisitOrder) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  put_package(d / "a", "1");
  put_package(d / "b", "2");
  put_package(d / "c", "3");
  for (auto [f, id] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
    set_mtime(d / f / (std::string(id) + ".json"), 3000);
    set_mtime(d / f, 100);
  }
  // Setting the time of a file leaves its folder's time alone, so the folders stay tied at 100.
  set_mtime(d / "a" / "1.json", 4000);
  auto listed = list_packages(root.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].app_store_id, "1");
  EXPECT_EQ((*listed)[1].app_store_id, "3");  // equal sidecar times: folders by name, descending
  EXPECT_EQ((*listed)[2].app_store_id, "2");
}

// The three sidecars name the same application and differ in the account: the default one, none,
// and one with Cyrillic letters. The result counts packages, so an .ipa and its sidecar together
// count as one.
TEST(DeletePackageFiles, MatchesTheAccountByTrimmedAsciiCase) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  put_package(d / "a", "123", edit("bundleId", "com.x"));
  put_package(d / "b", "123", [](Json& s) {
    s["bundleId"] = "com.x";
    s.erase("accountEmail");
  });
  put_package(d / "c", "123", [](Json& s) {
    s["bundleId"] = "com.x";
    s["accountEmail"] = "Аня@example.com";
  });
  test::write_file(d / "c" / "keep.txt", "other file");
  // Only ASCII letters are folded. The first Cyrillic letter differs in case and stays different,
  // so nothing is deleted even though the domain would match.
  EXPECT_EQ(*delete_package_files(d, "com.x", "123", std::string("аня@EXAMPLE.com")), 0u);
  EXPECT_EQ(*delete_package_files(d, "com.x", "123", std::string("  ANNA@example.COM\t")), 1u);
  EXPECT_FALSE(fs::exists(d / "a"));   // emptied folder removed
  EXPECT_TRUE(fs::exists(d / "b" / "123.ipa"));  // no account: stays
  // No account in the call means no account condition, so this removes both the package without an
  // account and the Cyrillic one.
  EXPECT_EQ(*delete_package_files(d, "com.x", "123", std::nullopt), 2u);
  EXPECT_FALSE(fs::exists(d / "b"));
  EXPECT_TRUE(fs::exists(d / "c" / "keep.txt"));  // a folder with other files stays
  EXPECT_FALSE(fs::exists(d / "c" / "123.json"));
}

// Only the account selects here: two applications in one folder go together, and the package of
// the other account remains.
TEST(DeleteAccountFiles, RemovesEveryApplicationOfThatAccount) {
  test::TempFolder root;
  const fs::path d = root / "Downloads";
  put_package(d / "a", "1");
  put_package(d / "a", "2");
  put_package(d / "b", "3", edit("accountEmail", "other@example.com"));
  EXPECT_EQ(*delete_account_files_blocking(d, "anna@example.com"), 2u);
  EXPECT_EQ(ids(scan_packages(d, false, kAllFolders)), std::vector<std::string>{"3"});
}

// GoogleTest builds a new fixture object for each test, so a flag set on downloads_ in one test
// cannot reach the next.
class DeleteCommand : public ::testing::Test {
 protected:
  test::TempFolder root_;
  downloads::DownloadControl downloads_;
};

TEST_F(DeleteCommand, RefusesBadIdentifiersBeforeTouchingAnything) {
  put_package(root_ / "Downloads" / "a", "123");
  // Each row has one bad half. The IDs are zero, empty, 21 digits long or not all digits; the
  // bundle IDs are empty, too long, or hold a slash, DEL or the two-byte control character U+0085.
  // Those literals are split before "a" because a hex escape would otherwise take the letter in as
  // another digit.
  for (auto [bundle, id] : std::vector<std::pair<std::string, std::string>>{{"com.a123", "0"},
                                                                            {"com.a123", ""},
                                                                            {"com.a123", std::string(21, '1')},
                                                                            {"com.a123", "12a"},
                                                                            {"", "123"},
                                                                            {"com/a", "123"},
                                                                            {"com\x7f" "a", "123"},
                                                                            {"com\xc2\x85" "a", "123"},
                                                                            {std::string(256, 'a'), "123"}}) {
    const auto r = delete_packages(root_.path(), downloads_, bundle, id, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (app::CommandError{"invalid", "Неверный идентификатор приложения."}));
  }
  // Valid identifiers without a root give the "folder" error, not "invalid".
  EXPECT_EQ(delete_packages(std::nullopt, downloads_, "com.a123", "123", std::nullopt).error().code, "folder");
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "a" / "123.ipa"));
  // The largest 64-bit number and a 20-digit ID with leading zeros are both accepted. No stored
  // package has the bundle ID "com.a123", so this also shows that finding nothing to delete is a
  // success.
  for (const char* id : {"18446744073709551615", "00000000000000000123"})
    EXPECT_TRUE(delete_packages(root_.path(), downloads_, "com.a123", id, std::nullopt).ok()) << id;
}

// Passes the listing's own values back to the delete command, so the two must agree on which IDs
// are valid. 18446744073709551616 is one more than 64 bits can hold, so a numeric check in the
// delete command would leave a package that is shown but cannot be removed.
TEST_F(DeleteCommand, RemovesEveryPackageTheListShows) {
  // The listing's ID rule lets "00" and 20 digits beyond 64 bits through.
  for (const char* id : {"00", "18446744073709551616", "99999999999999999999"})
    put_package(root_ / "Downloads" / id, id);
  const auto listed = list_packages(root_.path());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& p : *listed) {
    const auto r = delete_packages(root_.path(), downloads_, p.bundle_id, p.app_store_id, std::nullopt);
    ASSERT_TRUE(r.ok()) << p.app_store_id << " " << r.error().code;
  }
  EXPECT_TRUE(list_packages(root_.path())->empty());
}

TEST_F(DeleteCommand, IsRefusedWhileAnotherOperationRuns) {
  put_package(root_ / "Downloads" / "a", "123");
  // An open transfer is enough for the refusal; operation_running is left as constructed.
  downloads_.transfer_open.store(true);
  EXPECT_EQ(delete_packages(root_.path(), downloads_, "com.example.a123", "123", std::nullopt).error().code, "busy");
  EXPECT_TRUE(fs::exists(root_ / "Downloads" / "a" / "123.ipa"));
}

// The answer is the list as it stands after the deletion, so the caller needs no second listing.
// Both packages belong to the given account, and only the application identifiers spare "2".
TEST_F(DeleteCommand, AnswersTheRemainingPackagesAndGivesTheFlagBack) {
  put_package(root_ / "Downloads" / "a", "1");
  put_package(root_ / "Downloads" / "b", "2");
  const auto r = delete_packages(root_.path(), downloads_, "com.example.a1", "1", std::string("anna@example.com"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().app_store_id, "2");
  EXPECT_FALSE(downloads_.operation_running->load());
}

// Starts from a pair that matches and changes one field at a time, restoring it before the next
// check. The account addresses differ in case and outer spaces and still match.
TEST(PackageMatching, RequestRuleAndAccountRule) {
  PackageEntry e;
  e.package.bundle_id = "com.x";
  e.package.app_store_id = "123";
  e.package.external_version_id = "845";
  e.package.account_email = " Anna@Example.com";
  downloads::DownloadRequest r{"X", "com.x", "123", std::nullopt, std::nullopt, std::nullopt};
  downloads::QueueRecord q;
  q.recorded_email = "anna@example.com ";

  EXPECT_TRUE(package_matches(e, r, q, false));
  // An empty version in the request means the same as none: any version will do. A given version
  // is compared as text, so "0845" does not match "845", and the application ID below follows the
  // same rule.
  r.external_version_id = "";
  EXPECT_TRUE(package_matches(e, r, q, false));
  r.external_version_id = "845";
  EXPECT_TRUE(package_matches(e, r, q, false));
  r.external_version_id = "0845";
  EXPECT_FALSE(package_matches(e, r, q, false));
  r.external_version_id.reset();
  r.app_store_id = "0123";
  EXPECT_FALSE(package_matches(e, r, q, false));
  r.app_store_id = "123";

  // From here to the end the queue has no recorded account, and saved_only is soon set as well.
  // The filter checks below rely on that state.
  q.recorded_email.reset();
  EXPECT_FALSE(package_matches(e, r, q, false));
  // Personal mode: the account is not compared, unless the queue is saved-only.
  EXPECT_TRUE(package_matches(e, r, q, true));
  q.saved_only = true;
  EXPECT_FALSE(package_matches(e, r, q, true));

  std::vector<PackageEntry> candidates;
  PackageEntry other = e;
  other.package.bundle_id = "com.y";
  candidates.push_back(other);
  // The filter adds `e` to the candidates and tags it as account_checked. The braced list holds a
  // copy, so the local `e` stays untagged, which a later check needs.
  package_filter_a({e}, candidates);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(candidates[1].account_checked);
  // Tagged candidates need the request rule only.
  EXPECT_TRUE(package_filter_c(candidates, r, q, true).has_value());
  // The same package without the tag has to pass the account rule too, and fails it because the
  // queue has no recorded account.
  EXPECT_FALSE(package_filter_c({e}, r, q, true).has_value());
  // This filter takes no queue and applies the request alone: it skips the first entry, whose
  // bundle ID differs, and returns nothing if no entry fits.
  EXPECT_EQ(package_filter_b({other, e}, r)->package.bundle_id, "com.x");
  EXPECT_FALSE(package_filter_b({other}, r).has_value());
}

}  // namespace
}  // namespace tamrisk::install
