// A picture of a phone's screen, taken with "idevicescreenshot", for the front
// end to show as an image. Only a malformed identifier is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace tamrisk::preview {

inline constexpr std::size_t kMaxPictureBytes = 16u * 1024u * 1024u;
inline constexpr std::uint32_t kMaxPictureSide = 5000;

// "data:image/png;base64,..." or nothing when no sane PNG could be had.
app::CmdResult<std::optional<std::string>> device_preview(std::string_view udid);

}  // namespace tamrisk::preview
