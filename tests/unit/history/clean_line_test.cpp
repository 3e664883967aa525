#include <gtest/gtest.h>

#include "history/redact.hpp"
#include "history/text.hpp"

namespace tamrisk {
namespace {

struct CleanCase {
  const char* name;
  std::string text;
  std::optional<std::string> private_text;
  std::optional<std::string> cleaned;
  friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};

class CleanLine : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanLine, KeepsOnlyVocabularyWords) {
  const auto& c = GetParam();
  const std::optional<std::string_view> p =
      c.private_text ? std::optional<std::string_view>(*c.private_text) : std::nullopt;
  EXPECT_EQ(text::clean_line(c.text, p), c.cleaned);
}

const std::string kUdid = "00008110-001A2B3C4D5E6F70";

INSTANTIATE_TEST_SUITE_P(
    Table, CleanLine,
    ::testing::Values(
        CleanCase{"crlf_lines_joined", "install\r\nfailed", std::nullopt, "install failed"},
        CleanCase{"installer_error_keeps_its_names_and_codes",
                  "ERROR: Install failed. Got error \"ApplicationVerificationFailed\" with code 0xe8008015: "
                  "Failed to verify code signature of /private/var/installd/Library/Caches/App.app : 0xe8008017",
                  std::nullopt,
                  "ERROR Install failed Got error ApplicationVerificationFailed with code 0xe8008015 Failed code "
                  "0xe8008017"},
        CleanCase{"quoted_path_keeps_closing_quote_and_following_words",
                  "Copying '/home/anna/.local/share/app/Downloads/x/123.ipa' failed", std::nullopt, "failed"},
        CleanCase{"drive_path_removed", "could not connect C:\\Users\\anna\\x.ipa lockdown", std::nullopt,
                  "could not connect lockdown"},
        CleanCase{"udid_word_dropped_in_any_case",
                  "PhoneNotInUsbList device " + kUdid + " install error " + "00008110-001a2b3c4d5e6f70:", kUdid,
                  "PhoneNotInUsbList install error"},
        CleanCase{"upper_case_private_text_drops_either_case", "error abcdef123456 x-ABCDEF123456",
                  std::string("ABCDEF123456"), "error"},
        CleanCase{"private_text_of_7_bytes_is_ignored", "install failed", std::string("install"), "install failed"},
        CleanCase{"e_mail_dropped", "failed for anna@example.com code", std::nullopt, "failed code"},
        CleanCase{"numbers_by_shape", "5 12345 -42 -12345678901 0X1f 0x12345678901", std::nullopt, "5 -42 0X1f"},
        CleanCase{"only_separators_is_nothing", " \t\r\n(),;[]\"'", std::nullopt, std::nullopt},
        CleanCase{"only_unknown_words_is_nothing", "Хорошо bonjour", std::nullopt, std::nullopt},
        CleanCase{"keeps_the_last_500_characters",
                  [] {
                    std::string s;
                    for (int i = 0; i < 100; ++i) s += "error ";
                    return s + "install";
                  }(),
                  std::nullopt,
                  [] {
                    std::string s;
                    for (int i = 0; i < 82; ++i) s += "error ";
                    return s + "install";
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* name;
  const char* line;
  const char* redacted;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class RedactClosure : public ::testing::TestWithParam<PathCase> {};

TEST_P(RedactClosure, ReplacesPathsByOneSpace) {
  EXPECT_EQ(history::redact_closure(GetParam().line), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactClosure,
    ::testing::Values(PathCase{"absolute", "open /var/x/y.ipa now", "open   now"},
                      PathCase{"home", "at ~/Library/x, then", "at  , then"},
                      PathCase{"quoted_keeps_quote", "a '/p q/r' b", "a ' ' b"},
                      PathCase{"double_quoted", "a \"C:\\x y\" b", "a \" \" b"},
                      PathCase{"unclosed_quote_ends_after_last_slash", "a '/p q/r b", "a '  b"},
                      PathCase{"after_equals_and_bracket", "file=/a/b [/c/d]", "file= ]"},
                      PathCase{"two_paths_lose_everything_between", "/a/b and /c/d end", "  end"},
                      PathCase{"slash_inside_a_word_is_no_path", "and/or 1/2", "and/or 1/2"},
                      PathCase{"no_path", "nothing here", "nothing here"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactTokenCheck, TrimsAndKeepsTheTokensOwnCase) {
  EXPECT_EQ(history::redact_token_check("(DeviceLocked)."), "DeviceLocked");
  EXPECT_EQ(history::redact_token_check("afcerror"), "afcerror");
  EXPECT_EQ(history::redact_token_check("-Timeout-"), std::nullopt);  // "-" is not trimmed
  EXPECT_EQ(history::redact_token_check("a/b"), std::nullopt);
  EXPECT_EQ(history::redact_token_check("«error»"), "error");
  EXPECT_EQ(history::redact_token_check("errör"), std::nullopt);
  EXPECT_EQ(history::redact_token_check("..."), std::nullopt);
}

}  // namespace
}  // namespace tamrisk
