// Reading the client's terminal output: cleaning control sequences and
// finding the prompt printed last.
#include <gtest/gtest.h>

#include "account/auth.hpp"

namespace tamrisk::auth {
namespace {

TEST(SignInTerminalText, ControlSequencesAreDropped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[1;31mEnter Password:\x1b[0m ", "Enter Password:"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"a\x1b" "bc", "abc"},
      {"line\r\n\tnext", "line\n\tnext"},
      {"open \x1b[12", "open"},
      {"end\x1b", "end"},
      {"\xc2\x85x\x7f", "x"},
      {"  Привет  ", "Привет"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_terminal_codes(in), want) << in;
}

TEST(SignInTerminalText, ThePromptPrintedLastWins) {
  EXPECT_EQ(detect_prompt("ENTER APPLE ID: x\nEnter password:"), "password");
  EXPECT_EQ(detect_prompt("Enter 2FA code: 1\nbad\nEnter password: "), "password");
  EXPECT_EQ(detect_prompt("Enter password: \nEnter 2FA code:"), "code");
  EXPECT_EQ(detect_prompt("enter apple id"), "email");
  EXPECT_EQ(detect_prompt("Enter pass"), std::nullopt);
  EXPECT_EQ(detect_prompt(""), std::nullopt);
}

}  // namespace
}  // namespace tamrisk::auth
