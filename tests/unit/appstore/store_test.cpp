// The bundled client's store file: what it accepts, and that anything else is
// refused with a reason instead of half-read.
#include <gtest/gtest.h>

#include <string>

#include "store.hpp"

namespace tamrisk::appstore {
namespace {

const char* kStore = R"({
  "accounts": [
    {"email": "Anna@Example.com", "password": "pw", "code": "123456", "dsid": 1234567,
     "storefront": "143469-16,32", "name": "Anna", "loginFailure": "locked"},
    {"email": "bob@example.com", "password": "pw2"}
  ],
  "apps": [
    {"id": "0123", "bundleId": "com.example.app", "versions": [{"externalId": "845", "version": "1.0"}],
     "licensed": ["ANNA@example.com"], "failure": "network", "fillBytes": 10, "delayMs": 5}
  ],
  "authInfo": "flood", "revokeFails": true,
  "prepare": {"failures": 2, "error": "disk", "total": 99}
})";

TEST(AppStoreStore, ReadsEveryRecord) {
  auto r = parse_store(kStore);
  ASSERT_TRUE(r.store) << r.error;
  const Store& s = *r.store;
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0].code, "123456");
  EXPECT_EQ(s.accounts[0].dsid, 1234567);
  EXPECT_EQ(s.accounts[0].login_failure, "locked");
  EXPECT_FALSE(s.accounts[1].code);
  EXPECT_TRUE(s.accounts[1].dsid.is_null());
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.apps[0].name, "com.example.app");  // no name: the bundle id stands in
  EXPECT_EQ(s.apps[0].fill_bytes, 10u);
  EXPECT_EQ(s.auth_info, "flood");
  EXPECT_TRUE(s.revoke_fails);
  EXPECT_EQ(s.prepare_failures, 2u);
  EXPECT_EQ(s.prepare_error, "disk");

  // Look-ups as the App Store makes them: e-mail without case, ids as numbers.
  EXPECT_EQ(s.find_account("anna@EXAMPLE.com"), &s.accounts[0]);
  EXPECT_EQ(s.find_account("carl@example.com"), nullptr);
  EXPECT_EQ(s.find_app("123"), &s.apps[0]);
  EXPECT_EQ(s.find_app("1230"), nullptr);
  EXPECT_TRUE(has_licence(s.apps[0], "anna@example.COM"));
  EXPECT_FALSE(has_licence(s.apps[0], "bob@example.com"));
}

TEST(AppStoreStore, AnEmptyObjectIsAnEmptyStore) {
  auto r = parse_store("{}");
  ASSERT_TRUE(r.store);
  EXPECT_TRUE(r.store->accounts.empty());
  EXPECT_EQ(r.store->prepare_error, "network");
}

TEST(AppStoreStore, RefusesWhatItCannotServe) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Built by appending: GCC 14 reports a false overflow in "literal" + a long string.
  std::string big = "{\"x\":\"";
  big.append(kMaxStoreBytes, 'a').append("\"}");
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not JSON"},
      {"[]", "must be an object"},
      {deep, "nested too deeply"},
      {big, "too large"},
      {R"({"accounts": [{"password": "x"}]})", "\"email\" is missing"},
      {R"({"accounts": [{"email": "a@b.c", "password": 5}]})", "must be a string"},
      {R"({"accounts": [{"email": "a@b.c", "password": "x", "dsid": -4}]})", "\"dsid\""},
      {R"({"accounts": [{"email": "a@b.c", "password": "x", "loginFailure": "sometimes"}]})", "unknown value"},
      {R"({"apps": [{"id": "12a", "bundleId": "a.b", "versions": [{"externalId": "1", "version": "1"}]}]})", "\"id\""},
      {R"({"apps": [{"id": "1", "bundleId": "a b", "versions": [{"externalId": "1", "version": "1"}]}]})", "bundleId"},
      {R"({"apps": [{"id": "1", "bundleId": "a.b", "versions": []}]})", "\"versions\" is empty"},
      {R"({"apps": [{"id": "1", "bundleId": "a.b", "versions": [{"externalId": "x", "version": "1"}]}]})", "externalId"},
      {R"({"apps": [{"id": "1", "bundleId": "a.b", "versions": [{"externalId": "1", "version": "1"}], "fillBytes": 1e3}]})", "fillBytes"},
      {R"({"apps": [{"id": "1", "bundleId": "a.b", "versions": [{"externalId": "1", "version": "1"}], "delayMs": 999999}]})", "too large"},
      {R"({"prepare": {"failures": -1}})", "failures"},
      {R"({"revokeFails": "yes"})", "true or false"},
  };
  for (const auto& c : cases) {
    auto r = parse_store(c.text);
    EXPECT_FALSE(r.store) << c.text.substr(0, 80);
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
  }
}

TEST(AppStoreStore, NestingCountSkipsStrings) {
  EXPECT_EQ(json_nesting(R"({"a": "[[[[{{{", "b": [[1]]})"), 3u);
  EXPECT_EQ(json_nesting(R"("\"[[[")"), 0u);
}

}  // namespace
}  // namespace tamrisk::appstore
