// What kind of computer the application runs on, told to the maker's server
// once per process: the machine's model name and identifier from the firmware
// tables, the system's version and build, the application version. Every
// value is held to a narrow form and sent as null when it does not fit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "history/control.hpp"
#include "util/json.hpp"

namespace tamrisk::computer_info {

// The description {"app_version","model","model_id","os_build","os_version",
// "platform"} read below `root` ("/" for the running system): /sys/class/dmi/id
// and /etc/os-release (or /usr/lib/os-release). Never fails.
Json describe(const std::filesystem::path& root = "/");

// 1 to 24 bytes of digits and ".", 1 to 4 parts, the first of 1 to 3
// characters, the others of 1 to 5; trimmed first.
std::optional<std::string> check_os_version(const std::optional<std::string>& text);
// 1 to 32 bytes of ASCII letters, digits and ","; trimmed first.
std::optional<std::string> clean_model_id(const std::optional<std::string>& text);
// 1 to 16 bytes of ASCII letters, digits and "."; trimmed first.
std::optional<std::string> clean_os_build(const std::optional<std::string>& text);
// The model name: the product name, after the board vendor when known;
// control characters dropped, trimmed, at most 60 characters.
std::optional<std::string> hardware_model(const std::optional<std::string>& product_name,
                                          const std::optional<std::string>& vendor);

// One value of an os-release file (quotes and escapes taken off), or nothing.
std::optional<std::string> os_release_value(std::string_view file, std::string_view key);

}  // namespace tamrisk::computer_info

namespace tamrisk::server {
class Client;
}

namespace tamrisk::history {

// Sends the description once per process: a failure is tried again at the
// next pass and never fails the pass.
void send_computer_description(server::Client& client, HistoryControl& control,
                               const std::filesystem::path& root = "/");

}  // namespace tamrisk::history
