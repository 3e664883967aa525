// What a failed Apple ID sign-in tells the user: one of twelve fixed Russian
// messages chosen from the client's output, a reason code the front end reads
// for eight of them, and a redacted copy of the output to send when asking for
// help. All pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::auth {

// Apple's sites named in the messages and sought in the client's output.
inline constexpr std::string_view kRecoveryHost = "iforgot.apple.com";
inline constexpr std::string_view kAccountHost = "account.apple.com";
inline constexpr std::string_view kAppleDomain = ".apple.com";

// The message for the cleaned output of a failed sign-in.
std::string classify_failure(std::string_view output);
// "password_wrong", "code_wrong", "apple_limit", "account_locked",
// "apple_no_answer", "keychain_failed" or "prepare_failed" (the sign-in files
// could not be downloaded, or not now) for the eight messages that carry a
// code (compared whole), nothing for any other text.
std::optional<std::string> reason_for_message(std::string_view message);
// True when the text carries a link to one of Apple's account sites.
bool has_apple_url(std::string_view text);

// The diagnostics of a cleaned transcript: runs of "*" become "***", each line
// goes through mask_digit_line.
std::string redact_transcript(std::string_view transcript);
// A line of four or more digits written only with digits, spaces, "+", "-",
// parentheses, tabs or carriage returns (a phone number) becomes
// "[цифры скрыты]"; any other line goes through test_log::redact_line.
std::string mask_digit_line(std::string_view line);

}  // namespace tamrisk::auth
