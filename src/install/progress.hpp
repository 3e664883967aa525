// What the installer prints while it works becomes "installation-progress"
// events; what it printed before failing, with the phone's connection state,
// becomes a failure code and a Russian explanation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"

namespace tamrisk::install {

inline constexpr std::string_view kProgressEvent = "installation-progress";

enum class Phase { verify, transfer, install, confirm };
std::string_view phase_name(Phase phase);

// The payload of "installation-progress": {"bundleId", "phase", "percent"}.
struct InstallProgress {
  std::string bundle_id;
  Phase phase = Phase::verify;
  std::optional<std::uint8_t> percent;  // only "install" lines that end in a percentage
  Json serialize() const;
};

// One recognised line of installer output.
struct ParsedLine {
  Phase phase;
  std::optional<std::uint8_t> percent;
  bool operator==(const ParsedLine&) const = default;
};

// Parses one trimmed line: "Copying '" anywhere -> transfer; "Installing '" ->
// install; "Install:" with "Complete" -> confirm, else install with the
// percentage of a final "(NN%)" when it is 0 to 100.
std::optional<ParsedLine> parse_progress_line(std::string_view line);

// Emits the event to every window; a failure to emit is ignored.
void emit_progress(shell::AppHandle& app, const std::string& bundle_id, Phase phase,
                   std::optional<std::uint8_t> percent);

// What one output stream of the installer said.
struct InstallOutput {
  std::string captured;  // the first 64 KiB of the stream
};

// Reads one output stream of the installer to its end, emitting progress as
// lines arrive (repeats of the last event suppressed). Read errors end the
// stream quietly. Closes the pipe.
InstallOutput read_install_output(platform::UniqueFd pipe, shell::AppHandle& app, const std::string& bundle_id);

// The phone's connection, as probed after a failed installation.
struct ConnectionState {
  enum Kind { connected, disconnected, unknown } kind = unknown;
  std::string reason;  // for unknown: "UsbListNotRead" or "PhoneListedNoLockdown"
};

struct Classification {
  std::string code;
  std::string message;
  bool operator==(const Classification&) const = default;
};

// Classifies the kept output of a failed installation; never fails. The
// connection words are looked for outside the package path that a "Copying
// '...' to device" line quotes (a temporary folder name may hold "afc").
Classification classify_error(std::string_view output, const ConnectionState& state);

}  // namespace tamrisk::install
