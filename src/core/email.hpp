// E-mail addresses are compared by the hash of their normalised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::util {

// Trimmed (Unicode White_Space) and fully lowercased.
std::string normalize_email_text(std::string_view text);

// The normalised text when it is a usable address: one "@" that is neither
// first nor last, no white space and no control character anywhere.
std::optional<std::string> usable_email(std::string_view text);

// 64 lowercase hexadecimal digits of SHA-256 over the normalised address, or
// nothing when the text is no usable address.
std::optional<std::string> email_hash(std::string_view text);

}  // namespace tamrisk::util
