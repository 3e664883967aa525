// E-mail addresses as they are shown (masked), and the cleaning of a device
// description that the transfer history records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::devices {

// head + "***" + tail + "@" + domain of the normalised address; the head and
// tail lengths depend on the local part's length in characters. Nothing when
// util::email_hash gives nothing for the text.
std::optional<std::string> mask_email(std::string_view text);

struct DeviceRef {
  std::string model;
  std::string label;
  bool operator==(const DeviceRef&) const = default;
};

// Model: trimmed, at most 40 printable characters, only ASCII letters, digits
// and ","; otherwise nothing. Label: trimmed, at most 60 printable characters.
std::optional<DeviceRef> normalize_device_ref(const DeviceRef& ref);

}  // namespace tamrisk::devices
