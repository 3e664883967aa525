// Short runs of the App Store client ("ipatool") and the account it is signed
// in to. Every run is bounded: each output stream is kept up to 128 KiB (the
// rest is read and dropped, so the client never blocks on a full pipe) and the
// whole run, output and exit, gets 30 seconds before the client is killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"

namespace tamrisk::downloads {

inline constexpr std::size_t kStreamCap = 131072;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::milliseconds kRunLimit{30'000};
// Every run of the client is asked to end with SIGTERM and given this long
// before it is killed (a stop, a time limit, the program's exit): in front of
// upstream it then ends upstream and whatever upstream started, also outside
// its process group, which a kill of the group alone would leave running.
inline constexpr std::chrono::milliseconds kClientEndGrace{3000};

// One finished run: whether the client exited with 0, and its standard output,
// a line feed and its standard error.
struct ToolOutput {
  bool success = false;
  std::string output;
};

// The way the account features run the client; the commands pass run_ipatool,
// tests may pass a runner of their own.
using IpatoolRunner = std::function<app::CmdResult<ToolOutput>(const std::vector<std::string>&)>;

// Runs the client found by the tool lookup with "--format" "json"
// "--non-interactive" and `args`. Errors: "missing_tool", "launch_failed",
// "tool_failed", "timeout"; an unsuccessful exit is no error.
app::CmdResult<ToolOutput> run_ipatool(const std::vector<std::string>& args);
// The same run of the client at `tool`, within `limit`.
// A raised `stop` cuts the run short like the deadline does (it is looked at
// at least every 200 ms).
app::CmdResult<ToolOutput> run_ipatool_at(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = kRunLimit,
                                          const std::atomic<bool>* stop = nullptr);

// How long the streams of a client that has exited are still read: whatever
// it left running may hold them open, and is not waited for.
inline constexpr std::chrono::milliseconds kDrainAfterExit{1000};

// Reads one stream to its end, keeping its first kStreamCap bytes; a read
// error counts as the end, and so does a raised `cut`. The stream is closed
// afterwards.
std::string read_pipe_to_end(platform::UniqueFd fd, const std::atomic<bool>* cut = nullptr);
// Reads both streams at the same time, each as read_pipe_to_end does; nothing
// when `deadline` passes (or `stop` is raised) before both have ended. Once
// `child` has exited, the streams are read for at most `drain` more.
std::optional<std::pair<std::string, std::string>> capture_child_output(
    platform::UniqueFd out, platform::UniqueFd err, platform::Clock::time_point deadline,
    const std::atomic<bool>* stop = nullptr, platform::Child* child = nullptr,
    std::chrono::milliseconds drain = kDrainAfterExit);
// Collects a started client's output and exit within `deadline`. A failed wait
// gives "tool_failed", the deadline "timeout" (the client is killed then).
app::CmdResult<ToolOutput> read_service_response(platform::Child& child, platform::Clock::time_point deadline,
                                                 const std::atomic<bool>* stop = nullptr);

// The account the client is signed in to.
struct AppleAccount {
  bool available = false;
  std::optional<std::string> email;
  std::optional<std::string> dsid;
  std::optional<std::string> email_hash;
  std::optional<std::string> storefront;  // two-letter country code

  // {"available", "email", "dsid", "emailHash"[, "storefront"]}.
  Json to_json() const;
  bool operator==(const AppleAccount&) const = default;
};

// The country code of an App Store storefront number ("143469" -> "ru").
std::optional<std::string_view> storefront_code(std::string_view number);

// True when the client's answer says that nobody is signed in.
bool is_missing_keychain_account(std::string_view output);
// Reads the signed-in account from an "auth info" answer.
AppleAccount parse_account(bool success, std::string_view output);
// Asks the client ("auth" "info").
app::CmdResult<AppleAccount> account_status(const IpatoolRunner& run = run_ipatool);
// The account of one finished "auth" "info" run: its answer, a signed-out
// client's, or "account_status".
app::CmdResult<AppleAccount> account_of(const ToolOutput& info);

// The client's own reason for what it could not do, in Russian: the "reason"
// of its last JSON line that carries one (why upstream cannot run, what stays
// of a sign-in), made printable and cut to a length the window can show;
// nothing without one.
std::optional<std::string> client_reason(std::string_view output);

// The JSON values of the output's lines, lines that are not JSON skipped.
std::vector<Json> json_lines(std::string_view output);

// Commands: apple_account.
const std::vector<app::Command>& account_commands();

}  // namespace tamrisk::downloads
