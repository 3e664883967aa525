#include <gtest/gtest.h>

#include "devices/app_list.hpp"
#include "device_test_support.hpp"
#include "platform/crypto.hpp"
#include "platform/plist.hpp"
#include "support/bplist_builder.hpp"

namespace tamrisk::devices {
namespace {

namespace fs = std::filesystem;

std::string plist_doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// The records of an array of entries.
std::vector<InstalledApp> parse_entries(const std::vector<std::string>& entries) {
  std::string body = "<array>";
  for (const auto& e : entries) body += "<dict>" + e + "</dict>";
  body += "</array>";
  auto r = parse_app_list(plist_doc(body));
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : std::vector<InstalledApp>{};
}

// One entry with identifier "a.b" and these extra attributes.
InstalledApp parse_one(const std::string& attributes) {
  auto apps = parse_entries({"<key>CFBundleIdentifier</key><string>a.b</string>" + attributes});
  EXPECT_EQ(apps.size(), 1u);
  return apps.empty() ? InstalledApp{} : apps.front();
}

std::string metadata(const std::string& body) { return "<key>iTunesMetadata</key><dict>" + body + "</dict>"; }
std::string key_string(const char* k, const std::string& v) { return std::string("<key>") + k + "</key><string>" + v + "</string>"; }
std::string key_integer(const char* k, const std::string& v) { return std::string("<key>") + k + "</key><integer>" + v + "</integer>"; }

struct FieldCase {
  const char* name;
  std::string attributes;
  std::function<std::optional<std::string>(const InstalledApp&)> field;
  std::optional<std::string> want;
  friend void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
};

class RecordField : public ::testing::TestWithParam<FieldCase> {};

// The list as the child writes it (XML), as a binary list, and as a binary
// list whose store metadata is a list held in a data value, as phones send it
// (binary, read in place) or as older ones may (XML, decoded by libplist and
// read after the decoding returned): every form must give the same.
std::vector<std::pair<std::string, std::string>> encodings(const std::string& xml) {
  std::vector<std::pair<std::string, std::string>> out{{"xml", xml}};
  out.emplace_back("binary", test::plist_binary(platform::plist_parse(xml).get()));
  const std::pair<const char*, std::string (*)(plist_t)> inner[] = {{"binary", test::plist_binary},
                                                                    {"XML", test::plist_xml}};
  for (const auto& [form, encode] : inner) {
    auto root = platform::plist_parse(xml);
    for (std::uint32_t i = 0; platform::plist_is_array(root.get()) && i < plist_array_get_size(root.get()); ++i) {
      const plist_t entry = plist_array_get_item(root.get(), i);
      const plist_t md = platform::plist_dict_value(entry, "iTunesMetadata");
      if (!platform::plist_is_dict(md)) continue;
      const std::string md_bytes = encode(md);
      plist_dict_set_item(entry, "iTunesMetadata", plist_new_data(md_bytes.data(), md_bytes.size()));
    }
    out.emplace_back(std::string("binary with ") + form + " metadata data", test::plist_binary(root.get()));
  }
  return out;
}

TEST_P(RecordField, FromTheEntry) {
  const auto& c = GetParam();
  const std::string xml =
      plist_doc("<array><dict><key>CFBundleIdentifier</key><string>a.b</string>" + c.attributes + "</dict></array>");
  for (const auto& [form, bytes] : encodings(xml)) {
    auto apps = parse_app_list(bytes);
    ASSERT_TRUE(apps.ok()) << form;
    ASSERT_EQ(apps->size(), 1u) << form;
    EXPECT_EQ(c.field(apps->front()), c.want) << form;
  }
}

auto store_id = [](const InstalledApp& a) { return a.app_store_id; };
auto dsid = [](const InstalledApp& a) { return a.account_dsid; };
auto country = [](const InstalledApp& a) { return a.store_country; };
auto version = [](const InstalledApp& a) { return std::optional<std::string>(a.version); };
auto external = [](const InstalledApp& a) { return a.external_version_id; };
auto name = [](const InstalledApp& a) { return std::optional<std::string>(a.name); };
auto signer = [](const InstalledApp& a) { return a.signer_identity; };
auto email_full = [](const InstalledApp& a) { return a.account_email_full; };
auto flags = [](const InstalledApp& a) {
  return std::optional<std::string>(std::string(a.is_placeholder ? "P" : "-") + (a.is_demoted ? "D" : "-"));
};

const std::string k64(64, '7');

std::vector<FieldCase> field_cases() {
  return {
        FieldCase{"item_id_integer_0", metadata(key_integer("itemId", "0")), store_id, std::nullopt},
        FieldCase{"item_id_string_0", metadata(key_string("itemId", "0")), store_id, std::nullopt},
        FieldCase{"item_id_00_kept", metadata(key_string("itemId", "00")), store_id, "00"},
        FieldCase{"item_id_integer", metadata(key_integer("itemId", "585027354")), store_id, "585027354"},
        FieldCase{"item_id_20_digits", metadata(key_string("itemId", std::string(20, '9'))), store_id, std::string(20, '9')},
        FieldCase{"item_id_21_digits", metadata(key_string("itemId", std::string(21, '1'))), store_id, std::nullopt},
        FieldCase{"item_id_digits_and_letter", metadata(key_string("itemId", "123a")), store_id, std::nullopt},
        FieldCase{"item_id_negative", metadata(key_integer("itemId", "-5")), store_id, std::nullopt},
        FieldCase{"dsid_0042", metadata(key_string("DSPersonID", "0042")), dsid, "42"},
        FieldCase{"dsid_0000", metadata(key_string("DSPersonID", "0000")), dsid, std::nullopt},
        FieldCase{"dsid_negative", metadata(key_integer("DSPersonID", "-42")), dsid, std::nullopt},
        FieldCase{"dsid_from_account_info",
                  metadata("<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict>" +
                           key_integer("DSPersonID", "77") + "</dict></dict>"),
                  dsid, "77"},
        FieldCase{"country_code_trimmed", metadata(key_string("storefrontCountryCode", " RU ")), country, "ru"},
        FieldCase{"three_letters_fall_to_s",
                  metadata(key_string("storefrontCountryCode", "RUS") + key_integer("s", "143469")), country, "ru"},
        FieldCase{"s_kz", metadata(key_string("s", "143517")), country, "kz"},
        FieldCase{"s_other_six_digits", metadata(key_integer("s", "143455")), country, "other"},
        FieldCase{"no_s", metadata(key_string("storefrontCountryCode", "R")), country, std::nullopt},
        FieldCase{"no_metadata", "", country, std::nullopt},
        FieldCase{"version_from_store", metadata(key_string("bundleShortVersionString", " 2.1 ")), version, "2.1"},
        FieldCase{"store_version_of_64", metadata(key_string("bundleShortVersionString", k64)), version, k64},
        FieldCase{"store_version_of_65", metadata(key_string("bundleShortVersionString", k64 + "7")), version, ""},
        FieldCase{"own_version_not_trimmed", key_string("CFBundleShortVersionString", "3.0 "), version, "3.0 "},
        FieldCase{"external_id_when_versions_match",
                  key_string("CFBundleShortVersionString", "3.0") +
                      metadata(key_string("bundleShortVersionString", "3.0 ") +
                               key_string("softwareVersionExternalIdentifier", "0077")),
                  external, "77"},
        FieldCase{"external_id_trailing_space_never_matches",
                  key_string("CFBundleShortVersionString", "3.0 ") +
                      metadata(key_string("bundleShortVersionString", "3.0") +
                               key_integer("softwareVersionExternalIdentifier", "77")),
                  external, std::nullopt},
        FieldCase{"display_name_first", key_string("CFBundleDisplayName", "Карты") + key_string("CFBundleName", "Maps"),
                  name, "Карты"},
        FieldCase{"empty_display_name", key_string("CFBundleDisplayName", "") + key_string("CFBundleName", "Maps"), name,
                  "Maps"},
        FieldCase{"no_names", key_string("CFBundleDisplayName", ""), name, "a.b"},
        FieldCase{"spaces_count_as_a_name", key_string("CFBundleDisplayName", "  "), name, "  "},
        FieldCase{"signer_empty_is_null", key_string("SignerIdentity", ""), signer, std::nullopt},
        FieldCase{"placeholder_flag", "<key>IsPlaceholder</key><true/>", flags, "P-"},
        FieldCase{"placeholder_type_any_case", key_string("ApplicationType", "pLaceHolder"), flags, "P-"},
        FieldCase{"placeholder_flag_as_string", key_string("IsPlaceholder", "true"), flags, "--"},
        FieldCase{"demoted", "<key>IsDemotedApp</key><true/>", flags, "-D"},
        FieldCase{"email_from_metadata", metadata(key_string("apple-id", " Anna@Example.COM ")), email_full,
                  "anna@example.com"},
        FieldCase{"email_skips_unusable_candidates",
                  metadata(key_string("apple-id", "not an address") + key_string("AppleID", "b@c")), email_full, "b@c"},
        FieldCase{"account_info_of_another_dsid_is_not_consulted",
                  metadata(key_integer("DSPersonID", "1") +
                           "<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict>" +
                           key_integer("DSPersonID", "2") + key_string("AppleID", "x@y") + "</dict></dict>"),
                  email_full, std::nullopt},
        FieldCase{"account_info_of_the_same_dsid",
                  metadata(key_integer("DSPersonID", "2") +
                           "<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict>" +
                           key_integer("DSPersonID", "02") + key_string("AppleID", "x@y") + "</dict></dict>"),
                  email_full, "x@y"}};
}

INSTANTIATE_TEST_SUITE_P(Table, RecordField, ::testing::ValuesIn(field_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppList, MetadataAsDataInEitherEncoding) {
  const std::string md_xml = plist_doc("<dict>" + key_integer("itemId", "42") + "</dict>");
  const std::string md_bin = test::plist_binary(platform::plist_parse(md_xml).get());
  for (const std::string& bytes : {md_xml, md_bin}) {
    const std::string attr = "<key>iTunesMetadata</key><data>" + platform::base64_encode(bytes) + "</data>";
    EXPECT_EQ(parse_one(attr).app_store_id, "42");
  }
  EXPECT_EQ(parse_one("<key>iTunesMetadata</key><data>bm90IGEgcGxpc3Q=</data>").app_store_id, std::nullopt);
}

TEST(AppList, FirstEntryOfAnIdentifierWinsAndBadIdentifiersAreSkipped) {
  // Control characters cannot be written in XML; a binary list carries them.
  platform::PlistPtr list(plist_new_array());
  auto entry = [&](const char* id, const char* name) {
    plist_t d = plist_new_dict();
    if (id) plist_dict_set_item(d, "CFBundleIdentifier", plist_new_string(id));
    plist_dict_set_item(d, "CFBundleDisplayName", plist_new_string(name));
    plist_array_append_item(list.get(), d);
  };
  entry("a.b", "first");
  entry("\x01\x02", "control only");
  entry(nullptr, "no identifier");
  entry("a.b", "second");
  entry("c\x7f.d", "cleaned");
  plist_array_append_item(list.get(), plist_new_string("not a dictionary"));
  auto apps = parse_app_list(test::plist_binary(list.get()));
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].bundle_id, "c.d");
  EXPECT_EQ((*apps)[1].name, "first");
}

// A binary property list: one array of one dictionary whose keys and values
// are given as encoded objects (1-byte object references).
std::string bplist_one_entry(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> objects{"\xa1\x01", ""};
  std::string dict(1, static_cast<char>(0xD0 | members.size()));
  for (std::size_t i = 0; i < members.size(); ++i) dict += static_cast<char>(2 + i);
  for (std::size_t i = 0; i < members.size(); ++i) dict += static_cast<char>(2 + members.size() + i);
  objects[1] = dict;
  for (const auto& m : members) objects.push_back(m.first);
  for (const auto& m : members) objects.push_back(m.second);
  return test::bplist_of(objects);
}
using test::ascii_object;
using test::utf16_object;

TEST(AppList, NulCharactersNeverAbort) {
  using namespace std::string_literals;
  using namespace std::string_view_literals;
  // A list with a NUL inside a key or a string is no list, in either form.
  const std::vector<std::string> lists{
      plist_doc("<array><dict>" + key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleName", "x\0y"s) +
                "</dict></array>"),
      plist_doc("<dict><key>a\0b</key><dict>"s + key_string("CFBundleName", "n") + "</dict></dict>"),
      bplist_one_entry({{ascii_object("CFBundleIdentifier"), ascii_object("a.b")},
                        {ascii_object("CFBundleDisplayName"), ascii_object("K\0a"s)}}),
      bplist_one_entry({{ascii_object("CFBundleIdentifier"), ascii_object("a.b")},
                        {utf16_object(u"Sig\0ner"sv), ascii_object("S")}}),
      bplist_one_entry({{ascii_object("CFBundleIdentifier"), ascii_object("a.b")},
                        {ascii_object("SignerIdentity"), utf16_object(u"S\0a"sv)}})};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto apps = parse_app_list(lists[i]);
    ASSERT_FALSE(apps.ok()) << i;
    EXPECT_EQ(apps.error().code, "invalid_response");
  }
  // The same lists without the NUL read.
  auto clean = parse_app_list(bplist_one_entry({{ascii_object("CFBundleIdentifier"), ascii_object("a.b")},
                                                {utf16_object(u"SignerIdentity"), utf16_object(u"S a")}}));
  ASSERT_TRUE(clean.ok());
  ASSERT_EQ(clean->size(), 1u);
  EXPECT_EQ((*clean)[0].signer_identity, "S a");
}

TEST(AppList, SortedByLowercaseNameStably) {
  std::string body = "<array>";
  for (const auto& [id, name] : std::vector<std::pair<const char*, const char*>>{
           {"1", "gamma"}, {"2", "Beta"}, {"3", "Яндекс"}, {"4", "alpha"}, {"5", "BETA"}, {"6", "alph"}, {"7", "ямб"}})
    body += "<dict>" + key_string("CFBundleIdentifier", id) + key_string("CFBundleDisplayName", name) + "</dict>";
  for (const auto& [form, bytes] : encodings(plist_doc(body + "</array>"))) {
    auto apps = parse_app_list(bytes);
    ASSERT_TRUE(apps.ok()) << form;
    std::string order;
    for (const auto& a : *apps) order += a.bundle_id;
    EXPECT_EQ(order, "6425173") << form << ": case ignored, equal names keep their order, a prefix first, UTF-8 bytes";
  }
}

struct ShapeCase {
  const char* name;
  std::string bytes;
  const char* message;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class ListShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ListShape, IsRefused) {
  const auto& bytes = GetParam().bytes;
  const auto forms = platform::plist_parse(bytes) ? encodings(bytes)
                                                  : std::vector<std::pair<std::string, std::string>>{{"as given", bytes}};
  for (const auto& [form, list] : forms) {
    auto r = parse_app_list(list);
    ASSERT_FALSE(r.ok()) << form;
    EXPECT_EQ(r.error().code, "invalid_response") << form;
    EXPECT_EQ(r.error().message, GetParam().message) << form;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListShape,
    ::testing::Values(ShapeCase{"empty_output", "", "Не удалось разобрать список приложений."},
                      ShapeCase{"not_a_plist", "garbage", "Не удалось разобрать список приложений."},
                      ShapeCase{"top_string", plist_doc("<string>x</string>"), "Неожиданный формат списка приложений."},
                      ShapeCase{"keyed_value_not_a_dict",
                                plist_doc("<dict><key>a.b</key><dict/><key>c.d</key><string>x</string></dict>"),
                                "Неожиданный формат списка приложений."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppList, TopLevelDictionaryForms) {
  const std::string keyed_list = plist_doc("<dict><key>k.one</key><dict/><key>k.two</key><dict>" +
                                           key_string("CFBundleIdentifier", "own.id") +
                                           "</dict><key>k.\xD0\xB6</key><dict/></dict>");
  for (const auto& [form, bytes] : encodings(keyed_list)) {
    auto keyed = parse_app_list(bytes);
    ASSERT_TRUE(keyed.ok()) << form;
    ASSERT_EQ(keyed->size(), 3u) << form;
    EXPECT_EQ((*keyed)[0].bundle_id, "k.one") << form << ": the key stands in for a missing identifier";
    EXPECT_EQ((*keyed)[0].name, "k.one") << form;
    EXPECT_EQ((*keyed)[1].bundle_id, "k.\xD0\xB6") << form << ": a key of any characters";
    EXPECT_EQ((*keyed)[2].bundle_id, "own.id") << form;
  }
  for (const auto& [form, bytes] : encodings(plist_doc("<dict>" + key_string("CFBundleIdentifier", "one.app") + "</dict>"))) {
    auto single = parse_app_list(bytes);
    ASSERT_TRUE(single.ok()) << form;
    ASSERT_EQ(single->size(), 1u) << form;
    EXPECT_EQ((*single)[0].bundle_id, "one.app") << form;
  }
  for (const auto& [form, bytes] : encodings(plist_doc("<dict/>"))) {
    auto empty = parse_app_list(bytes);
    ASSERT_TRUE(empty.ok()) << form;
    EXPECT_TRUE(empty->empty()) << form;
  }
}

// The same phone answer in XML and in binary form (made with plistutil).
TEST(AppList, FixtureInBothEncodings) {
  const fs::path dir = fs::path(TAMRISK_FIXTURES_DIR) / "devices";
  auto xml = parse_app_list(test::read_file(dir / "source-phone.xml"));
  auto bin = parse_app_list(test::read_file(dir / "source-phone.bplist"));
  ASSERT_TRUE(xml.ok() && bin.ok());
  Json a = Json::array(), b = Json::array();
  for (const auto& r : *xml) a.push_back(r.serialize());
  for (const auto& r : *bin) b.push_back(r.serialize());
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[4].dump(),
            R"({"bundleId":"ru.yandex.maps","name":"Яндекс Карты","version":"6.120","appStoreId":"585027354",)"
            R"("externalVersionId":"868147652","storeCountry":"ru","isPlaceholder":false,"isDemoted":false,)"
            R"("accountDsid":"1234567890","accountEmailMasked":"ann***va@example.com",)"
            R"("accountEmailFull":"anna.petrova@example.com",)"
            R"("accountEmailHash":"408e606ceffcf431d9273342e252c90c3b87ac30096d72fc5af5525c41c1c208",)"
            R"("accountEmailAmbiguous":false,"accountEmailLabelMasked":null,"accountEmailAliasesMasked":[],)"
            R"("signerIdentity":"Apple iPhone OS Application Signing","accountBinding":null})");
  std::string names;
  for (const auto& r : a) names += r["name"].get<std::string>() + "|";
  EXPECT_EQ(names, "alpha|Beta|gamma|notes|Яндекс Карты|") << "the second com.example.beta entry is dropped";
}

}  // namespace
}  // namespace tamrisk::devices
