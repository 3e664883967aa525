// The Apple ID sign-in's shared status. Account-changing commands read its
// phase to tell whether a sign-in is running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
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

// Stops a sign-in's client: the hang-up signal, then SIGKILL after a grace for
// a client that ignores it.
class ChildStopper {
 public:
  ChildStopper(platform::ChildSignal signal, std::chrono::milliseconds grace)
      : signal_(std::move(signal)), grace_(grace) {}
  // False when the hang-up could not be sent to a client still running.
  bool stop() const;

 private:
  platform::ChildSignal signal_;
  std::chrono::milliseconds grace_;
};

// What was typed as a password or a code in one session: scrubbed from its
// transcript before that becomes diagnostics, then wiped.
struct SessionSecrets {
  std::mutex mutex;
  std::vector<std::string> values;  // guarded by mutex
  void add(const std::string& value);
  std::string scrub(std::string text);
  void wipe();
  // Overwrites a text's bytes, then empties it.
  static void wipe_text(std::string& text);
};

// Durations of a session (tests shorten them).
struct SessionTiming {
  std::chrono::milliseconds tick{1000};          // one watchdog tick
  std::chrono::milliseconds hangup_grace{1000};  // SIGHUP to SIGKILL
  std::chrono::milliseconds end_pause{500};      // client's end to the terminal's close
  std::chrono::milliseconds cancel_look{30};     // between looks at the operation flag
};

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
  std::shared_ptr<platform::UniqueFd> terminal_writer;
  std::shared_ptr<ChildStopper> child_stopper;
  std::shared_ptr<SessionSecrets> secrets;  // the current session's
  SessionTiming timing;

  // The body of set_logout_preference: with this state's lock held, the exit
  // choice of an open personal session is rewritten (a running sign-in does
  // not count as the operation that would forbid it).
  static app::CmdResult<util::Unit> set_logout_preference(bool keep_login,
                                                          const std::optional<std::filesystem::path>& app_data,
                                                          AuthControl& auth, downloads::DownloadControl& downloads);
};

}  // namespace tamrisk::auth
