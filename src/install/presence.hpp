// Whether an application is really installed on a phone, asked through
// ideviceinstaller's list of the phone's applications.
#pragma once

#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "devices/udid.hpp"

namespace tamrisk::devices {

// Present (true), absent (false) or the failure of the check.
app::CmdResult<bool> query_app_presence(const std::string& udid, const std::string& bundle_id);

// Reads ideviceinstaller's XML list: present when an entry of exactly this
// bundle id is neither a placeholder nor demoted and has an installation path.
app::CmdResult<bool> check_app_presence(std::string_view output, std::string_view bundle_id);

}  // namespace tamrisk::devices
