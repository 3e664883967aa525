// One run of the upstream App Store client. Its standard input is a terminal
// of its own (so that it asks its questions there: the e-mail, the keychain
// passphrase and the password are typed, never put on its command line), its
// outputs are pipes read line by line. Everything the run starts ends with
// it: at its end, at the time limit, and when this process is hung up,
// terminated, finds its output's reader gone (a broken pipe) or what started
// it gone (its parent, its terminal): this process then ends too, once
// upstream and what it started are gone.
// Upstream stays in this process's group, which the application kills when it
// gives up on this process, and this process adopts what upstream leaves
// behind, so that a child that left the group (setsid) is ended too. A kill
// of ours leaves upstream itself no time either: it dies with this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream_text.hpp"
#include "util/json.hpp"

namespace tamrisk::appstore::upstream {

struct RunSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::chrono::milliseconds limit{0};  // none when 0
  // What to type for a question; none ends the run (a question nobody here
  // can answer).
  std::function<std::optional<std::string>(Prompt)> answer;
  // Every line of standard output or standard error, as it comes (lines
  // end at CR or LF: a progress bar redraws itself after a CR).
  std::function<void(std::string_view)> on_line;
  // Called about four times a second while the client runs.
  std::function<void()> on_tick;
};

struct RunOutcome {
  bool started = false;
  bool timed_out = false;
  bool unanswered = false;         // it asked what nobody here can answer
  std::optional<int> exit_code;    // none: ended by a signal (or not started)
  std::vector<Json> objects;       // the JSON objects it printed, in order (bounded)
  // The last failure it reported, and its last plain lines on standard error
  // (bounded): whatever was typed at a question other than the e-mail is
  // masked in both, before anything is cut.
  std::optional<std::string> error;
  std::string stderr_tail;
  bool success() const { return exit_code && *exit_code == 0; }
};

RunOutcome run_upstream(const RunSpec& spec);

// Notes what started this process (at its start): once that is gone (its
// parent died, its terminal hung up), a run ends upstream and everything it
// started, as on a termination, and this process ends.
void note_starter();

// Whether a hang-up, termination or broken pipe came while upstream runs, or
// what started this process is gone: whatever waits for the user then stops
// waiting.
bool ending_signal_noted();

}  // namespace tamrisk::appstore::upstream
