// The connected phones: their identifiers, what each reports about itself,
// and which of the external device programs can be found.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "devices/tool_runner.hpp"
#include "util/json.hpp"

namespace tamrisk::devices {

inline constexpr std::size_t kMaxPhones = 16;
inline constexpr std::size_t kDeviceTextLimit = 200;
inline constexpr std::chrono::milliseconds kDeviceInfoDeadline{5'000};

struct DeviceInfo {
  std::string udid;
  std::string name;
  std::string model;
  std::string ios_version;
  bool accessible = false;
  std::optional<std::string> activation_date;  // RFC 3339, UTC

  // {"udid","name","model","iosVersion","accessible","activationDate"}
  Json serialize() const;
  bool operator==(const DeviceInfo&) const = default;
};

// How the device programs are run; tests put their stand-ins here.
using ToolRun = std::function<app::CmdResult<std::string>(std::string_view name, const std::vector<std::string>& args,
                                                          const ToolRunOptions& options)>;

struct DeviceListOptions {
  ToolRun run = [](std::string_view name, const std::vector<std::string>& args, const ToolRunOptions& options) {
    return run_tool(name, args, options);
  };
  // Allowed for one phone's "ideviceinfo" run.
  std::chrono::milliseconds info_deadline = kDeviceInfoDeadline;
};

// What "idevice_id -l" prints. A USB multiplexer that is not running means no
// phone is plugged in: that gives an empty output, not a failure.
app::CmdResult<std::string> read_device_list(const DeviceListOptions& options = {});

// The first 16 valid identifiers "idevice_id -l" lists, in its order
// (duplicates kept). Fails with the error of that run.
app::CmdResult<std::vector<std::string>> connected_device_ids(const DeviceListOptions& options = {});

// One record per identifier; the phones are asked one after another, and a
// phone that does not answer gets the fallback record, never an error.
app::CmdResult<std::vector<DeviceInfo>> list_devices(const DeviceListOptions& options = {});

struct ToolStatus {
  std::string name;
  bool available = false;
  Json serialize() const;  // {"name","available"}
};

// idevice_id, ideviceinfo, ideviceinstaller, ipatool: found or not. Nothing is started.
using ToolLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;
std::vector<ToolStatus> inspect_environment(const ToolLookup& lookup);
std::vector<ToolStatus> inspect_environment();

}  // namespace tamrisk::devices
