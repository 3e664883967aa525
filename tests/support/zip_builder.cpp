#include "support/zip_builder.hpp"

#include "support/zip_records.hpp"

#include <plist/plist.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tamrisk::test {
namespace {

using zip_records::put16;
using zip_records::put32;
using zip_records::put64;
using zip_records::raw_deflate;

}  // namespace

std::string build_zip(const std::vector<ZipEntryPlan>& entries, bool zip64_end, bool reverse_directory) {
  std::string body;
  std::vector<std::string> records;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    const std::uint32_t crc =
        e.crc.value_or(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                        static_cast<uInt>(e.data.size()))));
    std::string payload = e.deflate ? raw_deflate(e.data) : e.data;
    if (e.corrupt_stream) {
      // A reserved block type makes the stream invalid from its first byte on.
      payload[0] = static_cast<char>(0x07);
    }
    const std::uint16_t method = e.method_override != 0xFFFF ? e.method_override : (e.deflate ? 8 : 0);
    const std::uint64_t size = e.declared_size.value_or(e.data.size());
    const std::uint64_t csize = payload.size();
    const std::uint64_t offset = body.size();
    std::uint64_t dir_offset = offset;
    if (e.points_into_previous && !offsets.empty()) dir_offset = offsets.back() + 10;
    offsets.push_back(offset);

    std::string extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, csize);
      put64(extra, dir_offset);
    }
    // Local header: sizes through ZIP64 as well when asked.
    put32(body, e.bad_local_header ? 0x12345678 : 0x04034b50);
    put16(body, e.zip64 ? 45 : 20);
    put16(body, e.extra_flags | (e.descriptor ? 8 : 0));
    put16(body, method);
    put16(body, 0);
    put16(body, 0x21);
    put32(body, crc);
    std::string local_extra;
    if (e.zip64) {
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      put64(local_extra, size);
      put64(local_extra, csize);
    }
    if (e.local_padding > 0) {
      put16(local_extra, 0x6666);
      put16(local_extra, e.local_padding);
      local_extra.append(e.local_padding, '\0');
    }
    put32(body, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize));
    put32(body, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    const std::string& local_name = e.local_name.value_or(e.name);
    put16(body, static_cast<std::uint32_t>(local_name.size()));
    put16(body, static_cast<std::uint32_t>(local_extra.size()));
    body += local_name;
    body += local_extra;
    body += payload;
    if (e.descriptor) {
      put32(body, 0x08074b50);
      put32(body, crc);
      put32(body, static_cast<std::uint32_t>(csize));
      put32(body, static_cast<std::uint32_t>(size));
    }
    body += e.hidden_after;

    std::string& dir = records.emplace_back();
    put32(dir, 0x02014b50);
    put16(dir, 0x031E);
    put16(dir, e.zip64 ? 45 : 20);
    put16(dir, e.extra_flags | (e.descriptor ? 8 : 0));
    put16(dir, method);
    put16(dir, 0);
    put16(dir, 0x21);
    put32(dir, crc);
    put32(dir, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize));
    put32(dir, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put16(dir, static_cast<std::uint32_t>(e.name.size()));
    put16(dir, static_cast<std::uint32_t>(extra.size()));
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, e.unix_mode << 16);
    put32(dir, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir_offset));
    dir += e.name;
    dir += extra;
  }
  if (reverse_directory) std::reverse(records.begin(), records.end());
  std::string dir;
  for (const auto& r : records) dir += r;
  const std::uint64_t dir_offset = body.size();
  std::string out = body + dir;
  const std::uint64_t count = entries.size();
  if (zip64_end) {
    const std::uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, dir.size());
    put64(out, dir_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir.size()));
  put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir_offset));
  put16(out, 0);
  return out;
}

std::string make_plist(const std::vector<std::pair<std::string, PlistValue>>& dict, bool binary) {
  plist_t root = plist_new_dict();
  for (const auto& [key, v] : dict) {
    plist_t node = v.kind == PlistValue::string ? plist_new_string(v.text.c_str()) : plist_new_uint(v.number);
    plist_dict_set_item(root, key.c_str(), node);
  }
  char* bytes = nullptr;
  std::uint32_t len = 0;
  if (binary)
    plist_to_bin(root, &bytes, &len);
  else
    plist_to_xml(root, &bytes, &len);
  std::string out(bytes, len);
  std::free(bytes);
  plist_free(root);
  return out;
}

std::vector<ZipEntryPlan> ipa_entries(const IpaPlan& plan) {
  std::vector<std::pair<std::string, PlistValue>> info, meta;
  if (plan.bundle_id) info.emplace_back("CFBundleIdentifier", PlistValue::str(*plan.bundle_id));
  if (plan.short_version) info.emplace_back("CFBundleShortVersionString", PlistValue::str(*plan.short_version));
  info.emplace_back("CFBundleName", PlistValue::str("App"));
  if (plan.item_id) meta.emplace_back("itemId", *plan.item_id);
  if (plan.external_version) meta.emplace_back("softwareVersionExternalIdentifier", *plan.external_version);
  meta.emplace_back("bundleDisplayName", PlistValue::str("App"));
  std::vector<ZipEntryPlan> out;
  out.push_back({.name = "Payload/", .data = "", .deflate = false});
  out.push_back({.name = "Payload/App.app/", .data = "", .deflate = false});
  out.push_back({.name = "Payload/App.app/Info.plist", .data = make_plist(info, plan.binary_plists)});
  out.push_back({.name = "Payload/App.app/App", .data = plan.binary});
  out.push_back({.name = "iTunesMetadata.plist", .data = make_plist(meta, plan.binary_plists)});
  return out;
}

std::string make_ipa(const IpaPlan& plan) { return build_zip(ipa_entries(plan)); }

}  // namespace tamrisk::test
