#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/email.hpp"
#include "devices/account_snapshot.hpp"
#include "devices/masking.hpp"
#include "support/test_support.hpp"

namespace tamrisk::devices {
namespace {

struct Rec {
  std::string id;
  std::optional<std::string> dsid;
  std::optional<std::string> email;
  bool placeholder = false;
  std::optional<std::string> app_store_id = "1";
  std::optional<std::string> signer = std::nullopt;
};

std::vector<InstalledApp> records(const std::vector<Rec>& recs) {
  std::vector<InstalledApp> out;
  for (const auto& r : recs) {
    InstalledApp a;
    a.bundle_id = r.id;
    a.name = r.id;
    a.account_dsid = r.dsid;
    a.is_placeholder = r.placeholder;
    a.app_store_id = r.app_store_id;
    a.signer_identity = r.signer;
    if (r.email) {
      a.account_email_full = util::normalize_email_text(*r.email);
      a.account_email_masked = mask_email(*r.email);
      a.account_email_hash = util::email_hash(*r.email);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<InstalledApp> attributed(const std::vector<Rec>& recs) {
  auto apps = records(recs);
  EXPECT_TRUE(attribute_apps_to_accounts(apps));
  return apps;
}

// What a token was issued with.
AccountBinding binding_of(const InstalledApp& app) {
  auto b = check_account_snapshot(app.account_binding.value_or(""), std::nullopt);
  EXPECT_TRUE(b.ok()) << app.bundle_id;
  return b.ok() ? *b : AccountBinding{};
}

const std::string kX = "xavier@example.com", kY = "yana@example.com";

TEST(Attribution, OneAddressPerDsidIsGivenToAllItsRecords) {
  auto apps = attributed({{"a", "7", std::nullopt}, {"b", "7", kX}, {"c", "7", std::nullopt}, {"d", std::nullopt, kY}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(apps[i].account_email_hash, util::email_hash(kX)) << i;
    EXPECT_EQ(apps[i].account_email_full, kX) << i;
    EXPECT_EQ(apps[i].account_email_masked, "xa***r@example.com") << i;
  }
  EXPECT_EQ(apps[3].account_email_full, kY) << "no DSPersonID: left as it was";
  EXPECT_FALSE(apps[3].account_email_ambiguous);
}

TEST(Attribution, SeveralAddressesMakeTheAccountAmbiguous) {
  auto apps = attributed({{"a", "7", kY}, {"b", "7", kX}, {"c", "7", kX}});
  for (const auto& a : apps) {
    EXPECT_TRUE(a.account_email_ambiguous);
    EXPECT_EQ(a.account_email_hash, std::nullopt);
    EXPECT_EQ(a.account_email_full, std::nullopt);
    EXPECT_EQ(a.account_email_label_masked, "xa***r@example.com") << "the most used address";
    EXPECT_EQ(a.aliases_masked(), std::vector<std::string>{"y***a@example.com"});
  }
  EXPECT_EQ(apps[0].account_email_masked, "y***a@example.com") << "a record's own masked address stays";

  auto tie = attributed({{"a", "7", kY}, {"b", "7", kX}});
  EXPECT_EQ(tie[0].account_email_label_masked, "xa***r@example.com") << "equal counts: the smaller address";

  // Different addresses that mask alike leave no alias.
  auto alike = attributed({{"a", "7", "abc1xyz@example.com"}, {"b", "7", "abc2xyz@example.com"}});
  EXPECT_EQ(alike[0].account_email_label_masked, "abc***yz@example.com");
  EXPECT_TRUE(alike[0].aliases_masked().empty());
}

struct MainCase {
  const char* name;
  std::vector<Rec> recs;
  std::optional<std::string> main_dsid;  // of the last record, which has no account of its own
  friend void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }
};

class MainAccount : public ::testing::TestWithParam<MainCase> {};

TEST_P(MainAccount, InferredForRecordsWithoutOne) {
  auto recs = GetParam().recs;
  recs.push_back({"probe", std::nullopt, std::nullopt});
  auto apps = attributed(recs);
  const auto b = binding_of(apps.back());
  EXPECT_FALSE(b.exact);
  if (GetParam().main_dsid) {
    ASSERT_TRUE(b.account);
    EXPECT_EQ(b.account->dsid, GetParam().main_dsid);
    EXPECT_EQ(b.account->email_masked, std::nullopt);
  } else {
    EXPECT_EQ(b.account, std::nullopt);
  }
}

std::vector<Rec> bought(const char* dsid, int n, bool placeholder = false) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) out.push_back({std::string(dsid) + std::to_string(i), dsid, std::nullopt, placeholder});
  return out;
}
std::vector<Rec> join(std::vector<Rec> a, const std::vector<Rec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainAccount,
    ::testing::Values(MainCase{"placeholders_decide", join(bought("1", 2, true), bought("2", 5)), "1"},
                      MainCase{"no_placeholder_with_an_account", join(bought("1", 2), bought("2", 5)), "2"},
                      MainCase{"tie_three_three", join(bought("1", 3), bought("2", 3)), std::nullopt},
                      MainCase{"three_two", join(bought("1", 3), bought("2", 2)), "1"},
                      MainCase{"no_accounts", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Attribution, WhoGetsWhichAccount) {
  auto apps = attributed({{"own", "5", kX},
                          {"also.5", "5", std::nullopt},
                          {"apple.signed", std::nullopt, std::nullopt, false, std::nullopt,
                           std::string(kAppleSigner)},
                          {"dev.signed", std::nullopt, std::nullopt, false, std::nullopt, "iPhone Developer: X"},
                          {"placeholder", std::nullopt, std::nullopt, true}});
  const auto own = binding_of(apps[0]);
  EXPECT_TRUE(own.exact);
  EXPECT_EQ(own.account, (BoundAccount{"5", util::email_hash(kX), std::nullopt}));
  EXPECT_EQ(own.bundle_id, "own");
  EXPECT_EQ(own.app_store_id, "1");
  const auto apple = binding_of(apps[2]);
  EXPECT_FALSE(apple.exact);
  ASSERT_TRUE(apple.account) << "the main account";
  EXPECT_EQ(apple.account->dsid, "5");
  EXPECT_EQ(binding_of(apps[3]).account, std::nullopt) << "developer signed: no guess";
  EXPECT_EQ(binding_of(apps[4]).account, std::nullopt) << "a placeholder without an account: no guess";

  auto download_own = check_account_snapshot_for_download(*apps[0].account_binding, std::nullopt);
  ASSERT_TRUE(download_own.ok());
  EXPECT_EQ(*download_own, own.account);
  auto download_main = check_account_snapshot_for_download(*apps[2].account_binding, std::nullopt);
  ASSERT_TRUE(download_main.ok());
  EXPECT_EQ(*download_main, std::nullopt) << "an inferred account is not used for downloads";
}

TEST(Snapshot, TokensAreRandomUuids) {
  auto apps = attributed({{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}});
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& a : apps) EXPECT_TRUE(std::regex_match(a.account_binding.value_or(""), uuid));
  EXPECT_NE(apps[0].account_binding, apps[1].account_binding);
}

TEST(Snapshot, ATokenLivesThroughThirtyOneLaterListings) {
  auto first = attributed({{"a", "1", std::nullopt}});
  const auto token = *first[0].account_binding;
  std::vector<InstalledApp> none;
  ASSERT_TRUE(attribute_apps_to_accounts(none)) << "an empty list still publishes its table";
  for (int i = 0; i < 30; ++i) attributed({{"x", std::nullopt, std::nullopt}});
  EXPECT_TRUE(check_account_snapshot(token, std::nullopt).ok()) << "after 31 later listings";
  attributed({{"x", std::nullopt, std::nullopt}});
  auto gone = check_account_snapshot(token, std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            (app::CommandError{"account_snapshot", "Обновите список приложений: сведения об аккаунтах устарели."}));
  EXPECT_EQ(check_account_snapshot("never-issued", std::nullopt).error().code, "account_snapshot");
}

TEST(Snapshot, ATokenBelongsToItsApplication) {
  auto apps = attributed({{"a.b", "1", std::nullopt, false, "123"}, {"no.id", "1", std::nullopt, false, std::nullopt}});
  const auto& with_id = *apps[0].account_binding;
  const app::CommandError other{"account_snapshot",
                                "Сведения об аккаунте относятся к другому приложению. Обновите список."};
  EXPECT_TRUE(check_account_snapshot(with_id, AppRef{"a.b", "123"}).ok());
  EXPECT_EQ(check_account_snapshot(with_id, AppRef{"a.c", "123"}).error(), other);
  EXPECT_EQ(check_account_snapshot(with_id, AppRef{"a.b", "124"}).error(), other);
  EXPECT_EQ(check_account_snapshot_for_download(with_id, AppRef{"a.b", "124"}).error(), other);
  EXPECT_TRUE(check_account_snapshot(*apps[1].account_binding, AppRef{"no.id", "999"}).ok())
      << "no recorded App Store ID accepts any";
}

TEST(Snapshot, NoTokenWithoutTheRandomSource) {
  auto apps = records({{"a", "1", std::nullopt}});
  EXPECT_FALSE(attribute_apps_to_accounts(apps, [] { return std::optional<std::string>(); }));
  EXPECT_EQ(apps[0].account_binding, std::nullopt);
  auto repeated = records({{"a", "1", std::nullopt}, {"b", "1", std::nullopt}});
  EXPECT_FALSE(attribute_apps_to_accounts(repeated, [] { return std::optional<std::string>("same"); }))
      << "a repeated token would hand one application another's account";
  EXPECT_FALSE(check_account_snapshot("same", std::nullopt).ok()) << "nothing was published";
}

struct MaskCase {
  const char* in;
  std::optional<std::string> out;
  friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.in; }
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, Table) { EXPECT_EQ(mask_email(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Table, Mask,
                         ::testing::Values(MaskCase{"abcdefghi@example.com", "abc***hi@example.com"},
                                           MaskCase{"abcdefg@x", "abc***fg@x"},
                                           MaskCase{"abcdef@x", "ab***f@x"}, MaskCase{"abcde@x", "ab***e@x"},
                                           MaskCase{"abcd@x", "a***d@x"}, MaskCase{"abc@x", "a***c@x"},
                                           MaskCase{"ab@x", "a***@x"}, MaskCase{"a@x", "a***@x"},
                                           MaskCase{" User@Example.COM ", "u***r@example.com"},
                                           MaskCase{"АНТОНИНА@почта.рф", "ант***на@почта.рф"},
                                           MaskCase{"no-at-sign", std::nullopt}, MaskCase{"@x", std::nullopt},
                                           MaskCase{"a@", std::nullopt}, MaskCase{"a@b@c", std::nullopt},
                                           MaskCase{"a b@c", std::nullopt}));

// The page masks addresses by the same rule; both sides read this list.
TEST(Mask, SharedWithThePage) {
  const auto cases = nlohmann::json::parse(tamrisk::test::read_file(std::filesystem::path(TAMRISK_FIXTURES_DIR) / "email-masks.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) EXPECT_EQ(mask_email(c.at("in").get<std::string>()), c.at("out").get<std::string>()) << c.dump();
}

TEST(DeviceRef, ModelAndLabelCleaning) {
  const std::string digits45 = "iPhone14,2" + std::string(35, '7');
  EXPECT_EQ(normalize_device_ref({digits45, std::string(80, 'l')}),
            (DeviceRef{digits45.substr(0, 40), std::string(60, 'l')}));
  EXPECT_EQ(normalize_device_ref({" iPhone15,3\t", " Телефон Ани \n"}), (DeviceRef{"iPhone15,3", "Телефон Ани"}));
  EXPECT_EQ(normalize_device_ref({"", ""}), (DeviceRef{"", ""}));
  EXPECT_EQ(normalize_device_ref({"iPhone 15", "x"}), std::nullopt);
  EXPECT_EQ(normalize_device_ref({"iPhone-15", "x"}), std::nullopt);
  EXPECT_EQ(normalize_device_ref({std::string(40, 'a') + "-", "x"}), (DeviceRef{std::string(40, 'a'), "x"}))
      << "only the 40 kept characters are checked";
}

}  // namespace
}  // namespace tamrisk::devices
