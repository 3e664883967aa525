// The Apple ID sign-in's shared status. Account-changing commands read its
// phase to tell whether a sign-in is running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {
class DownloadControl;
}

namespace tamrisk::auth {

// "idle", the active phases "starting", "email", "password", "code",
// "waiting", and the final ones "success", "error", "cancelled".
bool is_active_phase(std::string_view phase);

// The client's terminal output without control sequences and control
// characters (tab and line feed stay), trimmed of white space.
std::string strip_terminal_codes(std::string_view text);
// The phase of the prompt printed last in cleaned output ("email",
// "password", "code"), or nothing.
std::optional<std::string> detect_prompt(std::string_view cleaned);

class AuthControl {
 public:
  std::mutex mutex;
  // Guarded by mutex.
  std::uint64_t session_counter = 0;
  std::string phase = "idle";
  std::string message;
  std::optional<std::string> reason;
  std::string diagnostics;
  bool code_submitted = false;

  // The body of set_logout_preference: with this state's lock held, the exit
  // choice of an open personal session is rewritten (a running sign-in does
  // not count as the operation that would forbid it).
  static app::CmdResult<util::Unit> set_logout_preference(bool keep_login,
                                                          const std::optional<std::filesystem::path>& app_data,
                                                          AuthControl& auth, downloads::DownloadControl& downloads);
};

}  // namespace tamrisk::auth
