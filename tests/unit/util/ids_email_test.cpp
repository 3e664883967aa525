#include <gtest/gtest.h>

#include "core/email.hpp"
#include "platform/plist.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tamrisk::util {
namespace {

TEST(EmailHash, KnownVectorAfterTrimAndLowercase) {
  const char* want = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";
  EXPECT_EQ(email_hash(" User@Example.COM "), want);
  EXPECT_EQ(email_hash("user@example.com"), want);
  EXPECT_EQ(email_hash("\xe2\x80\x83user@example.com\n"), want) << "Unicode white space is trimmed";
  EXPECT_EQ(email_hash("ИВАН@ПОЧТА.РФ"), email_hash("иван@почта.рф"));
}

TEST(EmailHash, UnusableTexts) {
  for (const char* bad : {"", "   ", "user", "@example.com", "user@", "a@b@c", "us er@example.com",
                          "user@exa\tmple.com", "user@exam\x7fple.com", "user@ex\xc2\x85" "ample"}) {
    EXPECT_EQ(email_hash(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(email_hash("a@b"));
  EXPECT_TRUE(email_hash("\"quoted\"@localhost"));
}

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("ÀÉÎ Ж"), "àéî ж");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87") << "U+0130 lowercases to two code points";
  // ASCII and basic Cyrillic take a shorter way; it must agree with ICU's
  // mapping for every such character, and hand anything else on.
  for (char32_t cp = 1; cp <= 0x47F; ++cp) {
    if (cp >= 0x80 && cp < 0x400) continue;
    std::string one;
    append_utf8(one, cp);
    const icu::UnicodeString icu = icu::UnicodeString(static_cast<UChar32>(cp)).toLower(icu::Locale::getRoot());
    std::string want;
    icu.toUTF8String(want);
    EXPECT_EQ(unicode_lower("Ab" + one + "Яz"), "ab" + want + "яz") << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(unicode_lower("\xD0"), unicode_lower("\xEF\xBF\xBD")) << "a cut sequence reads as U+FFFD";
  EXPECT_EQ(trim_white_space("\xc2\xa0 x y \t"), "x y");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(DecimalId, TextRules) {
  EXPECT_EQ(decimal_id("000123"), "123");
  EXPECT_EQ(decimal_id("1"), "1");
  EXPECT_EQ(decimal_id("00"), std::nullopt);
  EXPECT_EQ(decimal_id(""), std::nullopt);
  EXPECT_EQ(decimal_id("12345678901234567890"), "12345678901234567890");
  EXPECT_EQ(decimal_id("123456789012345678901"), std::nullopt);
  EXPECT_EQ(decimal_id(" 12"), std::nullopt);
  EXPECT_EQ(decimal_id("+12"), std::nullopt);
  EXPECT_EQ(decimal_id("１２"), std::nullopt) << "full-width digits are not ASCII";
}

std::optional<std::string> id_of(const std::string& xml_value) {
  const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>v</key>" +
                          xml_value + "</dict></plist>";
  auto root = platform::plist_parse(doc);
  EXPECT_TRUE(root) << doc;
  return platform::plist_decimal_id(platform::plist_dict_value(root.get(), "v"));
}

TEST(PlistDecimalId, IntegersAndStrings) {
  EXPECT_EQ(id_of("<integer>42</integer>"), "42");
  EXPECT_EQ(id_of("<string>0042</string>"), "42");
  EXPECT_EQ(id_of("<integer>0</integer>"), std::nullopt);
  EXPECT_EQ(id_of("<integer>18446744073709551615</integer>"), "18446744073709551615");
  EXPECT_EQ(id_of("<integer>-1</integer>"), std::nullopt);
  EXPECT_EQ(id_of("<integer>-9223372036854775808</integer>"), std::nullopt);
  EXPECT_EQ(id_of("<real>42</real>"), std::nullopt);
  EXPECT_EQ(id_of("<true/>"), std::nullopt);
  EXPECT_EQ(platform::plist_decimal_id(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tamrisk::util
