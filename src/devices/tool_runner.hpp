// The one way device operations run an external program: found by the tool
// lookup, started from an argument list, its standard output kept up to
// 16 MiB (standard error up to 64 KiB, then thrown away), bounded by one
// 30-second deadline, and killed and reaped on every way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"

namespace tamrisk::devices {

inline constexpr std::size_t kToolStdoutCap = 16u * 1024u * 1024u;
inline constexpr std::size_t kToolStderrCap = 64u * 1024u;
inline constexpr std::chrono::milliseconds kToolDeadline{30'000};

// How a program ended without success, for the callers that must tell one
// failure from another ("device_unavailable" covers them all).
struct ToolFailure {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string stderr_text;       // its standard error, within the cap
};

struct ToolRunOptions {
  // Counted from the start of the program. A caller with a shorter limit of its
  // own passes it here; the program is killed when it passes.
  std::chrono::milliseconds deadline = kToolDeadline;
  // When set, a run that fails with "device_unavailable" leaves here how the
  // program ended.
  ToolFailure* failure = nullptr;
  // When set, called once the program has started and before the deadline
  // counts: a test waits there for its stand-in to show that it runs, so a
  // short deadline never cuts a program a busy machine has not started yet.
  std::function<void()> started = nullptr;
};

// Runs the tool `name` found by the tool lookup; "missing_tool" when there is none.
app::CmdResult<std::string> run_tool(std::string_view name, const std::vector<std::string>& args,
                                     const ToolRunOptions& options = {});

// Runs the program at `program`.
app::CmdResult<std::string> run_device_tool(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const ToolRunOptions& options = {});

namespace tool_errors {
app::CommandError missing_tool();
app::CommandError device_unavailable();
app::CommandError timeout();
}  // namespace tool_errors

}  // namespace tamrisk::devices
