// Application icons from a phone. The command does not talk to the phone
// itself: it runs its own executable as "--read-icons UDID ID...", whose child
// asks SpringBoard services for each icon, drops unusable ones and the phone's
// generic placeholder, and prints a compact JSON list of AppIcon records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "util/json.hpp"

namespace tamrisk::icons {

inline constexpr std::size_t kMaxIconsPerCall = 16;
inline constexpr std::size_t kMinIconBytes = 33;
inline constexpr std::size_t kMaxIconBytes = 524'288;
inline constexpr std::uint32_t kMaxIconSide = 1024;
// Names no application: whatever the phone returns for it is its placeholder icon.
inline constexpr const char* kPlaceholderProbe = "invalid.zembra.blank-icon-probe";

struct AppIcon {
  std::string bundle_id;
  std::optional<std::string> data_url;  // "data:image/png;base64,..." or null

  // {"bundleId":...,"dataUrl":...}, "dataUrl" always present.
  Json serialize() const;
  // The child's output: "[" records joined by "," "]", compact.
  static std::string serialize_list(const std::vector<AppIcon>& icons);
  // A JSON array of records: "bundleId" a required string, "dataUrl" a string,
  // null or absent, other keys skipped, a key given twice refused. Nothing
  // when the text is not such an array.
  static std::optional<std::vector<AppIcon>> deserialize_list(std::string_view text);

  bool operator==(const AppIcon&) const = default;
};

// 1 to 255 bytes of "A"-"Z", "a"-"z", "0"-"9", ".", "-", "_".
bool is_valid_bundle_id(std::string_view id);

// sbservices_get_icon_pngdata.
using IconDataFn = int(void* client, const char* bundle_id, char** data, std::uint64_t* size);

struct FetchedIcon {
  bool failed = false;              // the request could not be made
  std::optional<std::string> png;   // a usable icon
};

// One icon by the acceptance rules; the library's buffer is always freed.
FetchedIcon fetch_icon(IconDataFn* get_icon, void* client, std::string_view bundle_id);

// Entry of "--read-icons UDID ID...": returns when the list was written,
// exits with 1, 2 or 3 otherwise.
void read_icons_child();

// The command: checks the request, runs the child, checks its answer echoes
// the request.
app::CmdResult<std::vector<AppIcon>> get_app_icons(std::string_view udid, const std::vector<std::string>& bundle_ids);
// The same with the child program given (the running executable above).
app::CmdResult<std::vector<AppIcon>> get_app_icons(std::string_view udid, const std::vector<std::string>& bundle_ids,
                                                   const std::filesystem::path& program);

}  // namespace tamrisk::icons
