#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <cstring>
#include <random>

#include "downloads/verify.hpp"
#include "platform/zip.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;
using test::IpaPlan;
using test::PlistValue;
using test::ZipEntryPlan;

DownloadRequest request(std::optional<std::string> external = std::nullopt,
                        std::optional<std::string> version = std::nullopt) {
  DownloadRequest r;
  r.name = "App";
  r.bundle_id = "com.example.app";
  r.app_store_id = "123";
  r.external_version_id = std::move(external);
  r.version = std::move(version);
  return r;
}

std::string verdict(const VerifyResult& r) { return r ? "ok" : r.error(); }

std::vector<ZipEntryPlan> with_entry(std::vector<ZipEntryPlan> entries, ZipEntryPlan extra, std::size_t at) {
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
  return entries;
}

std::vector<ZipEntryPlan> changed(std::size_t index, const std::function<void(ZipEntryPlan&)>& change,
                                  const IpaPlan& plan = {}) {
  auto entries = test::ipa_entries(plan);
  change(entries[index]);
  return entries;
}

std::string many_empty_entries(std::size_t n) {
  std::vector<ZipEntryPlan> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i].name = "f" + std::to_string(i);
    entries[i].deflate = false;
  }
  return test::build_zip(entries, true);  // more than 65535 entries need the ZIP64 end records
}

struct VerifyCase {
  const char* name;
  std::function<std::string()> archive;
  DownloadRequest request;
  const char* answer;  // "ok" or the sentence
  friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, AnswersTheSentenceOfTheFirstFailingCheck) {
  const auto& c = GetParam();
  test::TempFolder dir;
  const fs::path path = dir / "123.partial.ipa";
  test::write_file(path, c.archive());
  EXPECT_EQ(verdict(verify_package(path, c.request)), c.answer);
}

const char* const kAmbiguous = "Неоднозначный пакет IPA.";
const char* const kIntegrity = "Нарушена целостность IPA.";
const char* const kIdentity = "ID скачанного пакета не совпадает с выбранным приложением.";
const char* const kVersion = "Apple выдала другую версию приложения, не ту, что была на iPhone. Файл не сохранён.";

// The package with one more entry: a copy of entry `index` under `name`.
std::string with_copy_named(std::size_t index, std::string name) {
  auto entries = test::ipa_entries();
  auto copy = entries[index];
  copy.name = std::move(name);
  entries.push_back(std::move(copy));
  return test::build_zip(entries);
}

// The package with a second end record after its own, as its comment.
std::string with_two_end_records() {
  auto z = test::make_ipa();
  const std::string end = z.substr(z.size() - 22);
  z[z.size() - 2] = 22;  // the comment length: the copy below
  return z + end;
}

INSTANTIATE_TEST_SUITE_P(
    Ambiguous, Verify,
    ::testing::Values(
        VerifyCase{"metadata_again_under_dot_slash", [] { return with_copy_named(4, "./iTunesMetadata.plist"); },
                   request(), kAmbiguous},
        VerifyCase{"metadata_again_under_a_leading_slash", [] { return with_copy_named(4, "/iTunesMetadata.plist"); },
                   request(), kAmbiguous},
        VerifyCase{"metadata_again_with_a_trailing_dot", [] { return with_copy_named(4, "iTunesMetadata.plist."); },
                   request(), kAmbiguous},
        VerifyCase{"metadata_again_cut_by_a_nul",
                   [] { return with_copy_named(4, std::string("iTunesMetadata.plist\0.txt", 25)); }, request(),
                   kAmbiguous},
        VerifyCase{"info_again_under_a_double_slash", [] { return with_copy_named(2, "Payload//App.app/Info.plist"); },
                   request(), kAmbiguous},
        VerifyCase{"local_name_other_than_the_directory_s",
                   [] {
                     return test::build_zip(changed(4, [](ZipEntryPlan& e) { e.local_name = "iTunesMetadata.plisT"; }));
                   },
                   request(), kAmbiguous},
        VerifyCase{"local_name_of_another_length",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.local_name = "App"; })); },
                   request(), kAmbiguous},
        VerifyCase{"bytes_hidden_before_the_directory",
                   [] {
                     return test::build_zip(changed(4, [](ZipEntryPlan& e) {
                       e.hidden_after = test::build_zip({{.name = "iTunesMetadata.plist", .data = "x"}});
                     }));
                   },
                   request(), kAmbiguous},
        VerifyCase{"bytes_hidden_between_entries",
                   [] { return test::build_zip(changed(2, [](ZipEntryPlan& e) { e.hidden_after = "PK\x03\x04"; })); },
                   request(), kAmbiguous},
        VerifyCase{"two_end_records", with_two_end_records, request(), kAmbiguous},
        VerifyCase{"link_over_the_application_binary",
                   [] {
                     return test::build_zip(changed(3, [](ZipEntryPlan& e) {
                       e.unix_mode = 0120755;
                       e.data = "/usr/bin/true";
                     }));
                   },
                   request(), kAmbiguous}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refusals, Verify,
    ::testing::Values(
        VerifyCase{"not_an_archive", [] { return std::string("PK but not really a zip archive"); }, request(),
                   "Apple вернула некорректный IPA."},
        VerifyCase{"end_record_cut_off",
                   [] {
                     auto z = test::make_ipa();
                     return z.substr(0, z.size() - 5);
                   },
                   request(), "Apple вернула некорректный IPA."},
        VerifyCase{"more_than_100000_entries", [] { return many_empty_entries(100001); }, request(),
                   "Слишком много файлов в IPA."},
        VerifyCase{"exactly_100000_entries_are_read", [] { return many_empty_entries(100000); }, request(),
                   kIdentity},
        VerifyCase{"duplicate_names",
                   [] {
                     return test::build_zip(with_entry(test::ipa_entries(), {.name = "Payload/App.app/App", .data = "x"}, 4));
                   },
                   request(), kAmbiguous},
        VerifyCase{"code_page_437_name_equal_to_a_utf8_name",
                   [] {
                     auto e = with_entry(test::ipa_entries(), {.name = "caf\x82", .data = "1"}, 0);
                     return test::build_zip(with_entry(e, {.name = "caf\xC3\xA9", .data = "2"}, 0));
                   },
                   request(), kAmbiguous},
        VerifyCase{"overlapping_entries",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.points_into_previous = true; })); },
                   request(), kAmbiguous},
        VerifyCase{"two_application_bundles",
                   [] {
                     auto e = test::ipa_entries();
                     e.push_back({.name = "Payload/Other.app/Info.plist", .data = e[2].data});
                     return test::build_zip(e);
                   },
                   request(), kAmbiguous},
        VerifyCase{"encrypted_entry",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.extra_flags = 1; })); }, request(),
                   "Повреждён архив IPA."},
        VerifyCase{"unknown_compression_method",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.method_override = 12; })); },
                   request(), "Повреждён архив IPA."},
        VerifyCase{"local_header_without_signature",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.bad_local_header = true; })); },
                   request(), "Повреждён архив IPA."},
        VerifyCase{"declared_sizes_above_16_gib",
                   [] {
                     return test::build_zip(changed(3, [](ZipEntryPlan& e) {
                       e.declared_size = 17179869185ULL;
                       e.zip64 = true;
                     }));
                   },
                   request(), "Слишком большой пакет."},
        VerifyCase{"metadata_above_4_mib",
                   [] {
                     return test::build_zip(
                         changed(4, [](ZipEntryPlan& e) { e.data = std::string(4194305, ' '); }));
                   },
                   request(), "Некорректные метаданные IPA."},
        VerifyCase{"corrupt_deflate_in_an_ordinary_entry",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.corrupt_stream = true; })); },
                   request(), kIntegrity},
        VerifyCase{"crc_mismatch",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.crc = 0xDEADBEEF; })); }, request(),
                   kIntegrity},
        VerifyCase{"crc_mismatch_of_an_entry_too_large_to_inflate_whole",
                   [] {
                     return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.crc = 1; },
                                                    {.binary = std::string(3u << 20, 'b')}));
                   },
                   request(), kIntegrity},
        VerifyCase{"inflates_beyond_its_declared_size",
                   [] { return test::build_zip(changed(3, [](ZipEntryPlan& e) { e.declared_size = 100; })); },
                   request(), kIntegrity},
        VerifyCase{"stored_entry_shorter_than_declared",
                   [] {
                     return test::build_zip(changed(3, [](ZipEntryPlan& e) {
                       e.deflate = false;
                       e.declared_size = e.data.size() + 1;
                     }));
                   },
                   request(), kIntegrity},
        VerifyCase{"info_plist_not_a_property_list",
                   [] { return test::build_zip(changed(2, [](ZipEntryPlan& e) { e.data = "{ not a plist"; })); },
                   request(), "Не удалось прочитать метаданные IPA."},
        VerifyCase{"nul_inside_the_bundle_id",
                   [] {
                     return test::build_zip(changed(2, [](ZipEntryPlan& e) {
                       const auto at = e.data.find("com.example.app");
                       e.data.replace(at, 15, std::string("com.example.app\0x", 17));
                     }));
                   },
                   request(), "Не удалось прочитать метаданные IPA."},
        VerifyCase{"nul_inside_the_item_id",
                   [] {
                     return test::build_zip(changed(4, [](ZipEntryPlan& e) {
                       e.data = test::make_plist({{"itemId", PlistValue::str("1234")}}, false);
                       e.data.replace(e.data.find("1234"), 4, std::string("123\0", 4));
                     }));
                   },
                   request(), "Не удалось прочитать метаданные IPA."},
        VerifyCase{"other_bundle_id", [] { return test::make_ipa({.bundle_id = "com.example.other"}); }, request(),
                   kIdentity},
        VerifyCase{"only_a_nested_info_plist",
                   [] {
                     return test::build_zip(changed(
                         2, [](ZipEntryPlan& e) { e.name = "Payload/App.app/Watch/Watch.app/Info.plist"; }));
                   },
                   request(), kIdentity},
        VerifyCase{"no_metadata",
                   [] {
                     auto e = test::ipa_entries();
                     e.pop_back();
                     return test::build_zip(e);
                   },
                   request(), kIdentity},
        VerifyCase{"other_item_id",
                   [] { return test::make_ipa(); },
                   [] {
                     auto r = request();
                     r.app_store_id = "1230";
                     return r;
                   }(),
                   kIdentity},
        // Leading zeros aside, an empty item id is no number at all.
        VerifyCase{"empty_item_id_against_an_all_zero_id",
                   [] { return test::make_ipa({.item_id = PlistValue::str("")}); },
                   [] {
                     auto r = request();
                     r.app_store_id = "00";
                     return r;
                   }(),
                   kIdentity},
        VerifyCase{"other_external_version", [] { return test::make_ipa(); }, request("846"), kVersion},
        VerifyCase{"no_external_version_and_no_requested_version",
                   [] { return test::make_ipa({.external_version = std::nullopt}); }, request("845"), kVersion},
        VerifyCase{"no_external_version_and_another_version",
                   [] { return test::make_ipa({.external_version = std::nullopt}); }, request("845", "2.2"),
                   kVersion}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive written by another ZIP writer than ours.
std::string written_by_libzip() {
  test::TempFolder dir;
  const auto path = (dir / "libzip.ipa").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& e : test::ipa_entries()) {
    if (e.name.ends_with("/")) {
      zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    auto* copy = static_cast<char*>(std::malloc(e.data.size()));
    std::memcpy(copy, e.data.data(), e.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
    zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  return test::read_file(path);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, Verify,
    ::testing::Values(
        VerifyCase{"xml_property_lists", [] { return test::make_ipa(); }, request(), "ok"},
        VerifyCase{"binary_property_lists", [] { return test::make_ipa({.binary_plists = true}); }, request(), "ok"},
        VerifyCase{"item_id_as_text", [] { return test::make_ipa({.item_id = PlistValue::str("123")}); }, request(),
                   "ok"},
        VerifyCase{"leading_zeros_of_the_requested_version_id", [] { return test::make_ipa(); }, request("000845"),
                   "ok"},
        VerifyCase{"leading_zeros_of_the_requested_app_id",
                   [] { return test::make_ipa(); },
                   [] {
                     auto r = request();
                     r.app_store_id = "0123";
                     return r;
                   }(),
                   "ok"},
        VerifyCase{"leading_zeros_on_both_sides", [] { return test::make_ipa({.item_id = PlistValue::str("00123")}); },
                   [] {
                     auto r = request();
                     r.app_store_id = "0123";
                     return r;
                   }(),
                   "ok"},
        VerifyCase{"version_text_compared_trimmed",
                   [] { return test::make_ipa({.external_version = std::nullopt}); }, request("845", " 2.1 "), "ok"},
        VerifyCase{"no_version_requested_takes_any", [] { return test::make_ipa({.short_version = "9"}); },
                   request(std::string()), "ok"},
        VerifyCase{"zip64_records_and_fields",
                   [] {
                     auto e = test::ipa_entries();
                     for (auto& x : e) x.zip64 = true;
                     return test::build_zip(e, true);
                   },
                   request(), "ok"},
        VerifyCase{"code_page_437_application_folder",
                   [] {
                     auto e = test::ipa_entries();
                     e[2].name = "Payload/\x80pp.app/Info.plist";
                     return test::build_zip(e);
                   },
                   request(), "ok"},
        VerifyCase{"written_by_libzip", written_by_libzip, request("845"), "ok"},
        VerifyCase{"entry_too_large_to_inflate_whole",
                   [] { return test::make_ipa({.binary = std::string(3u << 20, 'b')}); }, request(), "ok"},
        VerifyCase{"data_descriptors_with_their_signature",
                   [] {
                     auto e = test::ipa_entries();
                     for (auto& x : e) x.descriptor = true;
                     return test::build_zip(e);
                   },
                   request(), "ok"},
        VerifyCase{"link_outside_the_application",
                   [] {
                     auto e = test::ipa_entries();
                     e.push_back({.name = "Link", .data = "Payload", .deflate = false, .unix_mode = 0120755});
                     return test::build_zip(e);
                   },
                   request(), "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, MissingFileIsNotFound) {
  test::TempFolder dir;
  EXPECT_EQ(verdict(verify_package(dir / "absent.ipa", request())), "Пакет не найден.");
  EXPECT_EQ(verdict(verify_package(dir.path(), request())), "Пакет не найден.");
}

// Entries are read by several threads once an archive is large enough; the
// answer must still be the one of the first failing entry in directory order.
struct OrderCase {
  const char* name;
  std::function<void(std::vector<ZipEntryPlan>&)> spoil;  // entries 5.. are the large ones
  const char* answer;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VerifyOrder, EarliestEntryDecides) {
  // Enough data (above 8 MiB) that helper threads take part.
  std::mt19937_64 rng(7);
  auto entries = test::ipa_entries();
  for (std::size_t i = 0; i < 60; ++i) {
    std::string noise(200 * 1024, '\0');
    for (std::size_t k = 0; k < noise.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(noise.data() + k, &v, 8);
    }
    entries.push_back({.name = "Payload/App.app/res" + std::to_string(i), .data = std::move(noise),
                       .deflate = i % 10 == 0});
  }
  GetParam().spoil(entries);
  test::TempFolder dir;
  test::write_file(dir / "big.ipa", test::build_zip(entries));
  EXPECT_EQ(verdict(verify_package(dir / "big.ipa", request())), GetParam().answer);
}

const char* const kUnreadable = "Не удалось прочитать метаданные IPA.";
const char* const kDamaged = "Повреждён архив IPA.";

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyOrder,
    ::testing::Values(OrderCase{"damaged_data_before_a_broken_header",
                                [](auto& e) {
                                  e[8].crc = 1;
                                  e[60].bad_local_header = true;
                                },
                                kIntegrity},
                      OrderCase{"broken_header_before_damaged_data",
                                [](auto& e) {
                                  e[8].bad_local_header = true;
                                  e[60].crc = 1;
                                },
                                kDamaged},
                      OrderCase{"unreadable_metadata_before_damaged_data",
                                [](auto& e) {
                                  e[4].data = "not a property list";
                                  e[62].crc = 1;
                                },
                                kUnreadable},
                      OrderCase{"damaged_data_before_unreadable_metadata",
                                [](auto& e) {
                                  auto meta = e[4];
                                  meta.data = "not a property list";
                                  e.erase(e.begin() + 4);
                                  e.push_back(meta);
                                  e[7].crc = 1;
                                },
                                kIntegrity}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of small files are read in blocks of many entries, by several
// threads: a fault at a block's first or last entry decides as it would if
// every entry were read on its own, and so does the earliest of two faults.
struct BlockCase {
  const char* name;
  std::function<void(std::vector<ZipEntryPlan>&, const std::vector<platform::zip::Run>&)> spoil;
  bool reverse_directory;
  const char* answer;
  friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyBlocks : public ::testing::TestWithParam<BlockCase> {};

// The package's entries with 10,000 small files before the metadata.
std::vector<ZipEntryPlan> many_small_files() {
  auto entries = test::ipa_entries();
  std::mt19937 rng(5);
  std::vector<ZipEntryPlan> files;
  for (std::size_t i = 0; i < 10000; ++i) {
    std::string data(30 + rng() % 700, '\0');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 4);
    files.push_back({.name = "Payload/App.app/l/" + std::to_string(i), .data = std::move(data), .deflate = i % 7 != 0});
  }
  entries.insert(entries.end() - 1, files.begin(), files.end());
  return entries;
}

TEST_P(VerifyBlocks, EdgesOfBlocksDecideLikeSingleEntries) {
  const auto& c = GetParam();
  auto entries = many_small_files();
  test::TempFolder dir;
  // Where the runs fall: the spoiled entries keep their sizes, so the runs
  // of the sound package are the runs of the spoiled one.
  test::write_file(dir / "plan.ipa", test::build_zip(entries, false, c.reverse_directory));
  auto file = platform::zip::File::open(dir / "plan.ipa");
  ASSERT_TRUE(file);
  const auto directory = platform::zip::read_central_directory(*file, 200000);
  ASSERT_TRUE(directory);
  const auto runs = platform::zip::plan_runs(directory->entries, directory->offset, platform::zip::kBlockSize);
  ASSERT_GT(runs.size(), 4u);
  c.spoil(entries, runs);
  test::write_file(dir / "123.ipa", test::build_zip(entries, false, c.reverse_directory));
  EXPECT_EQ(verdict(verify_package(dir / "123.ipa", request())), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyBlocks,
    ::testing::Values(
        BlockCase{"sound", [](auto&, const auto&) {}, false, "ok"},
        BlockCase{"sound_with_the_directory_last_entry_first", [](auto&, const auto&) {}, true, "ok"},
        BlockCase{"crc_of_a_block_s_first_entry", [](auto& e, const auto& r) { e[r[2].first].crc = 1; }, false,
                  kIntegrity},
        BlockCase{"stream_of_a_block_s_last_entry",
                  [](auto& e, const auto& r) {
                    auto i = r[2].last - 1;
                    while (!e[i].deflate) --i;
                    e[i].corrupt_stream = true;
                  },
                  false, kIntegrity},
        BlockCase{"header_of_a_block_s_first_entry", [](auto& e, const auto& r) { e[r[3].first].bad_local_header = true; },
                  false, "Повреждён архив IPA."},
        BlockCase{"header_in_a_later_block_than_a_crc",
                  [](auto& e, const auto& r) {
                    e[r[1].last - 1].crc = 1;
                    e[r[3].first].bad_local_header = true;
                  },
                  false, kIntegrity},
        BlockCase{"crc_in_a_later_block_than_a_header",
                  [](auto& e, const auto& r) {
                    e[r[1].last - 1].bad_local_header = true;
                    e[r[3].first].crc = 1;
                  },
                  false, "Повреждён архив IPA."},
        BlockCase{"crc_with_the_directory_last_entry_first",
                  [](auto& e, const auto&) { e[e.size() / 2].crc = 1; }, true, kIntegrity}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageReaders, ReadTheVersionAndTheExternalVersion) {
  test::TempFolder dir;
  test::write_file(dir / "a.ipa", test::make_ipa({.short_version = "3.4.5", .external_version = PlistValue::str("00845")}));
  EXPECT_EQ(read_package_version(dir / "a.ipa"), "3.4.5");
  EXPECT_EQ(read_package_external_version(dir / "a.ipa"), "845");

  test::write_file(dir / "b.ipa", test::make_ipa({.short_version = std::nullopt, .external_version = std::nullopt}));
  EXPECT_EQ(read_package_version(dir / "b.ipa"), std::nullopt);
  EXPECT_EQ(read_package_external_version(dir / "b.ipa"), std::nullopt);

  // A main Info.plist above 4 MiB is passed over for a later one.
  auto e = test::ipa_entries({.short_version = "7"});
  e.insert(e.begin() + 2, {.name = "Payload/Big.app/Info.plist", .data = std::string(4194305, ' ')});
  test::write_file(dir / "c.ipa", test::build_zip(e));
  EXPECT_EQ(read_package_version(dir / "c.ipa"), "7");

  EXPECT_EQ(read_package_version(dir / "absent.ipa"), std::nullopt);
}

TEST(Sidecar, BytesAreSortedPrettyAndWithoutTrailingLineFeed) {
  DownloadRequest r = request();
  r.name = "Клиент\nбанка";
  const auto personal = make_sidecar(r, 42, std::nullopt, "845", std::nullopt);
  EXPECT_EQ(personal.serialize(),
            "{\n  \"appStoreId\": \"123\",\n  \"bundleId\": \"com.example.app\",\n  \"bytes\": 42,\n"
            "  \"externalVersionId\": \"845\",\n  \"name\": \"Клиентбанка\",\n  \"verified\": true,\n"
            "  \"version\": \"\"\n}");
  r.external_version_id = "900";
  const auto service = make_sidecar(r, 7, "2.1", "845", "a@b.c");
  EXPECT_TRUE(service.serialize().starts_with("{\n  \"accountEmail\": \"a@b.c\",\n  \"appStoreId\": \"123\","));
  EXPECT_NE(service.serialize().find("\"externalVersionId\": \"900\""), std::string::npos);
}

TEST(Sidecar, IsWrittenWholeBesideThePackage) {
  test::TempFolder dir;
  const auto ipa = dir / "123.ipa";
  test::write_file(ipa, "x");
  test::write_file(dir / "123.json", "old half-written text");
  {
    // It names the account: the user's alone, whatever the file-creation mask.
    test::UmaskOverride open_mask(0);
    ASSERT_FALSE(write_sidecar(ipa, make_sidecar(request(), 1, "2.1", std::nullopt, "a@b.c")));
  }
  EXPECT_EQ(fs::status(dir / "123.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto text = test::read_file(dir / "123.json");
  EXPECT_EQ(Json::parse(text)["bytes"], 1);
  // Nothing but the package and its sidecar is left in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace tamrisk::downloads
