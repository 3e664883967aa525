// Builds ZIP archives and application packages in memory for the tests,
// including the broken ones a package check must refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrisk::test {

struct ZipEntryPlan {
  std::string name;  // raw bytes, as stored
  std::string data;
  bool deflate = true;
  std::uint16_t method_override = 0xFFFF;       // a method other than stored or Deflate
  std::uint16_t extra_flags = 0;                // e.g. 1 = encrypted
  std::optional<std::uint32_t> crc = std::nullopt;            // declared instead of the real CRC-32
  std::optional<std::uint64_t> declared_size = std::nullopt;  // declared instead of the real size
  bool corrupt_stream = false;                  // garbles the compressed bytes
  bool zip64 = false;                           // sizes and offset through the ZIP64 extra field
  bool bad_local_header = false;                // local header without its signature
  bool points_into_previous = false;            // directory offset inside the previous entry
  std::optional<std::string> local_name = std::nullopt;  // the local header's name, when not `name`
  std::uint32_t unix_mode = 0100644;            // type and permissions in the directory
  bool descriptor = false;                      // a data descriptor (with its signature) after the data
  std::string hidden_after = std::string();     // bytes after the entry that no entry accounts for
  std::uint16_t local_padding = 0;              // an unknown extra field of this many bytes, local header only
};

// The archive bytes. `zip64_end` writes ZIP64 end records; `reverse_directory`
// lists the entries in the directory last first.
std::string build_zip(const std::vector<ZipEntryPlan>& entries, bool zip64_end = false, bool reverse_directory = false);

// Property lists in XML or binary form.
struct PlistValue {
  enum Kind { string, integer } kind = string;
  std::string text;
  std::uint64_t number = 0;
  static PlistValue str(std::string s) { return {string, std::move(s), 0}; }
  static PlistValue num(std::uint64_t n) { return {integer, {}, n}; }
};
std::string make_plist(const std::vector<std::pair<std::string, PlistValue>>& dict, bool binary);

// A small package: Payload/App.app with Info.plist and a binary, and
// iTunesMetadata.plist at the root.
struct IpaPlan {
  std::optional<std::string> bundle_id = "com.example.app";
  std::optional<std::string> short_version = "2.1";
  std::optional<PlistValue> item_id = PlistValue::num(123);
  std::optional<PlistValue> external_version = PlistValue::num(845);
  bool binary_plists = false;
  std::string binary = std::string(5000, 'x');
};
std::vector<ZipEntryPlan> ipa_entries(const IpaPlan& plan = {});
std::string make_ipa(const IpaPlan& plan = {});

}  // namespace tamrisk::test
