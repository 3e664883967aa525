// minisign (Ed25519) signatures: the public-key file, the signature file and
// their verification, in both forms minisign writes: "ED" signs the BLAKE2b-512
// digest of the data, the legacy "Ed" signs the data itself. The trusted
// comment is covered by a second signature and is only believed after it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamrisk::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::string key;  // 32 bytes
  // The key id as minisign prints it: 16 uppercase hexadecimal digits.
  std::string key_id_text() const;
};

// The text of a public-key file: an "untrusted comment:" line, then the Base64
// key record (algorithm "Ed", key id, key). A line end after it is allowed.
util::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::string signature;         // 64 bytes
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes, over signature + trusted comment
};

// The text of a signature file: four lines (untrusted comment, signature
// record, trusted comment, global signature), a line end after the last allowed.
util::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks the key id, the signature of `data` and the signature of the trusted
// comment. On success gives the trusted comment.
util::Result<std::string, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                       std::string_view data);

}  // namespace tamrisk::platform
