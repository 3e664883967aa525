// Property lists (XML and binary) through libplist, with owned nodes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::platform {

struct PlistDeleter {
  void operator()(plist_t p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Parses XML or binary property-list bytes; null when they are neither, and
// for a list with a NUL character inside a key or a string.
PlistPtr plist_parse(std::string_view bytes);

// Serialises a node as an XML property list.
std::string plist_to_xml_text(plist_t node);

// Typed reads of one node; nothing for another type (or a null node). A string
// with a NUL character inside (refused by the parse, a guard all the same)
// reads as nothing.
std::optional<std::string> plist_string(plist_t node);
// The same without a copy: the text as the node holds it, valid while it lives.
std::optional<std::string_view> plist_string_view(plist_t node);
std::optional<bool> plist_bool(plist_t node);
std::optional<std::string> plist_data(plist_t node);

// An integer node: its value, and whether it was negative (libplist keeps
// negative integers as their 64-bit pattern).
struct PlistInteger {
  std::uint64_t bits = 0;
  bool negative = false;
};
std::optional<PlistInteger> plist_integer(plist_t node);

// A date node as whole seconds since 1970-01-01 UTC (property lists count
// from 2001-01-01; the fraction is dropped).
std::optional<std::int64_t> plist_date_unix_seconds(plist_t node);

// The value under `key` of a dictionary node, or null.
plist_t plist_dict_value(plist_t dict, const char* key);
bool plist_is_dict(plist_t node);
bool plist_is_array(plist_t node);

// A canonical decimal identifier (util::decimal_id) from a property-list
// integer (0 to 2^64-1) or string node.
std::optional<std::string> plist_decimal_id(plist_t value);

}  // namespace tamrisk::platform
