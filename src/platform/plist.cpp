#include "platform/plist.hpp"

#include "platform/bplist.hpp"
#include "util/ids.hpp"

#include <cstdlib>
#include <limits>

namespace tamrisk::platform {

PlistPtr plist_parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  plist_t root = nullptr;
  const auto len = static_cast<std::uint32_t>(bytes.size());
  if (plist_is_binary(bytes.data(), len)) {
    // libplist keeps a text with a NUL character whole and then aborts when
    // it is read as a C string.
    if (!binary_plist_has_nul_text(bytes)) plist_from_bin(bytes.data(), len, &root);
  } else if (bytes.find('\0') == std::string_view::npos) {
    // XML admits no NUL character; libplist would keep one inside a key or a
    // string and then abort on reading it.
    plist_from_xml(bytes.data(), len, &root);
  }
  return PlistPtr(root);
}

std::string plist_to_xml_text(plist_t node) {
  if (!node) return {};
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string out = xml ? std::string(xml, len) : std::string();
#ifdef TAMRISK_PLIST_MEM_FREE
  if (xml) plist_mem_free(xml);
#else
  if (xml) plist_to_xml_free(xml);
#endif
  return out;
}

std::optional<std::string> plist_string(plist_t node) {
  auto text = plist_string_view(node);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> plist_string_view(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // The copying accessor asserts that the text holds no NUL and so aborts on
  // a string like "a\0b", which both plist forms can carry. Such a value is
  // no name, identifier or version of ours: it is refused.
  std::uint64_t length = 0;
  const char* s = plist_get_string_ptr(node, &length);
  if (!s) return std::string_view();
  const std::string_view text(s, static_cast<std::size_t>(length));
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return text;
}

std::optional<bool> plist_bool(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::optional<std::string> plist_data(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* d = nullptr;
  std::uint64_t len = 0;
  plist_get_data_val(node, &d, &len);
  std::string out = d ? std::string(d, static_cast<std::size_t>(len)) : std::string();
  std::free(d);
  return out;
}

std::optional<PlistInteger> plist_integer(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  PlistInteger v;
  plist_get_uint_val(node, &v.bits);
  if (v.bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Above 2^63 the bits are either a large unsigned value or a negative
    // one; this libplist has no accessor for the sign, but writes it.
    const std::string xml = plist_to_xml_text(node);
    v.negative = xml.find("<integer>-") != std::string::npos;
  }
  return v;
}

std::optional<std::int64_t> plist_date_unix_seconds(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  std::int32_t sec = 0;
  std::int32_t usec = 0;
  plist_get_date_val(node, &sec, &usec);
  constexpr std::int64_t kSeconds1970To2001 = 978307200;
  return static_cast<std::int64_t>(sec) + kSeconds1970To2001;
}

plist_t plist_dict_value(plist_t dict, const char* key) {
  if (!plist_is_dict(dict)) return nullptr;
  return plist_dict_get_item(dict, key);
}

bool plist_is_dict(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }
bool plist_is_array(plist_t node) { return node && plist_get_node_type(node) == PLIST_ARRAY; }

std::optional<std::string> plist_decimal_id(plist_t value) {
  if (auto i = plist_integer(value)) {
    if (i->negative) return std::nullopt;
    return util::decimal_id(std::to_string(i->bits));
  }
  if (auto s = plist_string_view(value)) return util::decimal_id(*s);
  return std::nullopt;
}

}  // namespace tamrisk::platform
