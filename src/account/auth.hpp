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

#include "core/command_error.hpp"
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

// Stops a sign-in's client with the hang-up signal.
class ChildStopper {
 public:
  explicit ChildStopper(platform::ChildSignal signal) : signal_(std::move(signal)) {}
  // The hang-up alone (cancel, watchdog): false when it could not be sent to a
  // client still running.
  bool stop() const;
  // The hang-up, then SIGKILL after `grace` for a client that ignores it: a
  // begin that fails after the start leaves no client behind.
  void end(std::chrono::milliseconds grace) const;

 private:
  platform::ChildSignal signal_;
};

// Overwrites a text's bytes, then empties it: what the user typed is not kept.
void wipe_text(std::string& text);
// The same for every text of a list, which is then emptied.
void wipe_texts(std::vector<std::string>& texts);

// Durations of a session (tests shorten them).
struct SessionTiming {
  std::chrono::milliseconds tick{1000};          // one watchdog tick
  std::chrono::milliseconds hangup_grace{1000};  // SIGHUP to SIGKILL when a begin fails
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
  // The client said that it prepares its first sign-in (minutes, once): the
  // wait after the password is then not cut at the usual limit.
  bool preparing = false;
  // What was typed as a password or a code in the current session: masked
  // wherever the client repeats it, wiped when the session ends.
  std::vector<std::string> typed_secrets;
  // Ticks the watchdog has counted in the current step.
  unsigned watched_ticks = 0;
  std::shared_ptr<platform::UniqueFd> terminal_writer;
  std::shared_ptr<ChildStopper> child_stopper;
  SessionTiming timing;

  // The body of set_logout_preference: with this state's lock held, the exit
  // choice of an open personal session is rewritten (a running sign-in does
  // not count as the operation that would forbid it).
  static app::CmdResult<util::Unit> set_logout_preference(bool keep_login,
                                                          const std::optional<std::filesystem::path>& app_data,
                                                          AuthControl& auth, downloads::DownloadControl& downloads);
};

}  // namespace tamrisk::auth
