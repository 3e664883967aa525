// libFuzzer target: what the sign-in makes of the client's terminal output.
// Any bytes must give one of the fixed messages and a redacted transcript,
// never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/auth.hpp"
#include "account/auth_failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::auth;
  if (size > 32768) return 0;  // the session keeps no more than this
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = strip_terminal_codes(raw);
  (void)detect_prompt(cleaned);
  const std::string message = classify_failure(cleaned);
  if (message.empty()) std::abort();
  (void)reason_for_message(message);
  const std::string diagnostics = redact_transcript(cleaned);
  if (diagnostics.find("****") != std::string::npos) std::abort();
  return 0;
}
