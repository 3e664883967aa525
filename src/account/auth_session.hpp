// The Apple ID sign-in session: the client's interactive "auth login" runs on
// a pseudo-terminal of 24x120; its prompts become the phases the front end
// polls, the user's answers are written to it, and its end becomes "success"
// or "error" with a Russian message, a reason and redacted diagnostics. Each
// session has three threads of its own (the child waiter, the reader and the
// watchdog) and holds the operation flag of the download side from begin
// until its reader ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/auth.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {
class DownloadControl;
}

namespace tamrisk::auth {

struct LoginStatus {
  std::uint64_t session_id = 0;
  std::string phase;
  std::string message;
  std::optional<std::string> reason;
  // {"sessionId", "phase", "message", "reason"}.
  Json to_json() const;
};

LoginStatus login_status(AuthControl& auth);
// The diagnostics of a failed session; empty in every other phase.
std::string login_diagnostics(AuthControl& auth);

// Starts a session with the client at `tool` (none: "missing_tool").
app::CmdResult<LoginStatus> login_begin(const std::shared_ptr<AuthControl>& auth,
                                        downloads::DownloadControl& downloads,
                                        const std::optional<std::filesystem::path>& tool);
// Writes one answer; `prepare_ready` tells whether the client's sign-in files
// are ready (a password waits for them).
app::CmdResult<util::Unit> login_input(AuthControl& auth, bool prepare_ready, std::uint64_t session_id,
                                       std::string value);
// Stops the session's client and waits (a bounded while) for the session to
// release the operation flag.
app::CmdResult<util::Unit> login_cancel(AuthControl& auth, const std::atomic<bool>& operation_running,
                                        std::uint64_t session_id);

// True when `value` may be written in `phase`.
bool input_allowed(std::string_view phase, std::string_view value);

// Commands: apple_login_begin, apple_login_input, apple_login_status,
// apple_login_diagnostics, apple_login_cancel.
const std::vector<app::Command>& login_commands();

}  // namespace tamrisk::auth
