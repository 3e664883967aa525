#include "platform/bplist.hpp"

#include <array>
#include <cstring>

#include "util/text.hpp"

namespace tamrisk::platform {
namespace {

constexpr std::size_t kTrailer = 32;
constexpr std::size_t kMagic = 8;

std::uint64_t big_endian(const unsigned char* p, std::size_t size) {
  switch (size) {
    case 1: return p[0];
    case 2: return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    default: {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  return big_endian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, size);
}

bool valid_width(unsigned w) { return w >= 1 && w <= 8; }

}  // namespace

bool binary_plist_has_nul_text(std::string_view bytes) {
  if (bytes.size() < 8 + kTrailer) return false;
  const std::size_t trailer = bytes.size() - kTrailer;
  const auto offset_size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[trailer + 6]));
  const std::uint64_t objects = big_endian(bytes, trailer + 8, 8);
  const std::uint64_t table = big_endian(bytes, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || table > trailer) return false;
  const std::uint64_t listed = std::min<std::uint64_t>(objects, (trailer - table) / offset_size);
  for (std::uint64_t i = 0; i < listed; ++i) {
    const std::uint64_t at = big_endian(bytes, static_cast<std::size_t>(table + i * offset_size), offset_size);
    if (at >= table) continue;
    const auto marker = static_cast<unsigned char>(bytes[at]);
    const unsigned type = marker >> 4;
    if (type != 0x5 && type != 0x6) continue;  // ASCII and UTF-16 texts
    std::uint64_t count = marker & 0x0F;
    std::uint64_t start = at + 1;
    if (count == 0x0F) {
      // The length follows as an integer object of 1, 2, 4 or 8 bytes.
      if (start >= table) continue;
      const auto int_marker = static_cast<unsigned char>(bytes[start]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) continue;
      const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
      if (start + 1 + width > table) continue;
      count = big_endian(bytes, static_cast<std::size_t>(start + 1), width);
      start += 1 + width;
    }
    const std::uint64_t unit = type == 0x6 ? 2 : 1;
    if (count > (table - start) / unit) continue;
    const std::string_view text = bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count * unit));
    if (unit == 1 && text.find('\0') != std::string_view::npos) return true;
    if (unit == 2)
      for (std::size_t k = 0; k + 1 < text.size(); k += 2)
        if (text[k] == 0 && text[k + 1] == 0) return true;
  }
  return false;
}

std::optional<BinaryPlist> BinaryPlist::read(std::string_view bytes) {
  if (bytes.size() < kMagic + kTrailer || bytes.substr(0, kMagic) != "bplist00") return std::nullopt;
  BinaryPlist list(bytes);
  const std::size_t trailer = bytes.size() - kTrailer;
  list.offset_size_ = static_cast<unsigned char>(bytes[trailer + 6]);
  list.ref_size_ = static_cast<unsigned char>(bytes[trailer + 7]);
  list.objects_ = big_endian(bytes, trailer + 8, 8);
  list.top_ = big_endian(bytes, trailer + 16, 8);
  list.table_ = big_endian(bytes, trailer + 24, 8);
  if (!valid_width(list.offset_size_) || !valid_width(list.ref_size_)) return std::nullopt;
  if (list.objects_ == 0 || list.top_ >= list.objects_ || list.table_ < kMagic || list.table_ > trailer) return std::nullopt;
  if (list.objects_ > (trailer - list.table_) / list.offset_size_) return std::nullopt;
  if (!list.objects_are_sound()) return std::nullopt;
  return list;
}

std::uint64_t BinaryPlist::ref(const unsigned char* at) const { return big_endian(at, ref_size_); }

std::optional<BinaryPlist::Header> BinaryPlist::parse_header(std::uint64_t object) const {
  if (object >= objects_) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::uint64_t at = big_endian(data + table_ + object * offset_size_, offset_size_);
  if (at < kMagic || at >= table_) return std::nullopt;
  const unsigned char marker = data[at];
  const unsigned info = marker & 0x0F;
  std::uint64_t start = at + 1;
  Header h{Kind::boolean};
  std::uint64_t length = 0;  // bytes the body takes
  switch (marker >> 4) {
    case 0x0:
      if (info != 0x8 && info != 0x9) return std::nullopt;
      h.kind = Kind::boolean;
      h.count = info == 0x9;
      break;
    case 0x1:
      if (info > 3) return std::nullopt;  // 16-byte integers are left to libplist
      h.kind = Kind::integer;
      length = std::uint64_t{1} << info;
      break;
    case 0x2:
      if (info != 2 && info != 3) return std::nullopt;
      h.kind = Kind::real;
      length = std::uint64_t{1} << info;
      break;
    case 0x3:
      if (info != 3) return std::nullopt;
      h.kind = Kind::date;
      length = 8;
      break;
    case 0x4:
    case 0x5:
    case 0x6:
    case 0xA:
    case 0xD: {
      const unsigned type = marker >> 4;
      h.kind = type == 0x4 ? Kind::data : type == 0x5 ? Kind::ascii : type == 0x6 ? Kind::utf16
             : type == 0xA ? Kind::array : Kind::dict;
      h.count = info;
      if (info == 0x0F) {
        // The count follows as an integer object of 1, 2, 4 or 8 bytes.
        if (start >= table_) return std::nullopt;
        const unsigned char int_marker = data[start];
        if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return std::nullopt;
        const std::uint64_t width = std::uint64_t{1} << (int_marker & 0x0F);
        if (width > table_ - start - 1) return std::nullopt;
        h.count = big_endian(data + start + 1, static_cast<std::size_t>(width));
        start += 1 + width;
      }
      const std::uint64_t unit = h.kind == Kind::utf16 ? 2
                               : h.kind == Kind::array ? ref_size_
                               : h.kind == Kind::dict  ? 2ULL * ref_size_
                                                       : 1;
      if (h.count > (table_ - start) / unit) return std::nullopt;
      length = h.count * unit;
      break;
    }
    default:
      return std::nullopt;  // null, fill, UIDs, sets and the unassigned kinds
  }
  if (length > table_ - start) return std::nullopt;
  h.body = data + start;
  return h;
}

// Every object of the list parses, every reference names an object,
// dictionary keys are strings, texts are well formed and hold no NUL, and a
// container refers only to objects after it or to ones that are not
// containers, so that no object contains itself. Writers lay lists out so;
// a list laid out otherwise is left to libplist.
bool BinaryPlist::objects_are_sound() const {
  constexpr std::size_t kOnStack = 256;
  std::array<Kind, kOnStack> small{};
  std::vector<Kind> large;
  Kind* kinds = small.data();
  if (objects_ > kOnStack) {
    large.resize(static_cast<std::size_t>(objects_));
    kinds = large.data();
  }
  for (std::uint64_t i = 0; i < objects_; ++i) {
    const auto h = parse_header(i);
    if (!h) return false;
    kinds[i] = h->kind;
    if (h->kind == Kind::ascii) {
      if (std::memchr(h->body, 0, static_cast<std::size_t>(h->count))) return false;
    } else if (h->kind == Kind::utf16) {
      if (h->count == 0) return false;  // libplist refuses an empty UTF-16 text: so does it decide
      bool lead = false;
      for (std::uint64_t k = 0; k < h->count; ++k) {
        const auto unit = static_cast<std::uint16_t>(big_endian(h->body + 2 * k, 2));
        const bool is_lead = unit >= 0xD800 && unit <= 0xDBFF, is_trail = unit >= 0xDC00 && unit <= 0xDFFF;
        if (unit == 0 || lead != is_trail) return false;  // a NUL, or a lone half of a surrogate pair
        lead = is_lead;
      }
      if (lead) return false;
    }
  }
  const auto is_container = [](Kind k) { return k == Kind::array || k == Kind::dict; };
  const auto is_text = [](Kind k) { return k == Kind::ascii || k == Kind::utf16; };
  for (std::uint64_t i = 0; i < objects_; ++i) {
    if (!is_container(kinds[i])) continue;
    const Header h = header(i);
    const std::uint64_t refs = h.kind == Kind::dict ? 2 * h.count : h.count;
    for (std::uint64_t r = 0; r < refs; ++r) {
      const std::uint64_t child = ref(h.body + r * ref_size_);
      if (child >= objects_) return false;
      if (is_container(kinds[child]) && child <= i) return false;
      if (h.kind == Kind::dict && r < h.count && !is_text(kinds[child])) return false;
    }
  }
  return true;
}

bool BinaryPlist::key_text(std::uint64_t object, KeyBuffer& buffer, std::string_view& key) const {
  const Header k = header(object);
  if (k.kind == Kind::ascii) {
    key = std::string_view(reinterpret_cast<const char*>(k.body), static_cast<std::size_t>(k.count));
    return true;
  }
  if (k.count > buffer.size()) return false;  // longer than any key looked up
  for (std::size_t c = 0; c < k.count; ++c) {
    const auto unit = big_endian(k.body + 2 * c, 2);
    if (unit >= 0x80) return false;
    buffer[c] = static_cast<char>(unit);
  }
  key = std::string_view(buffer.data(), static_cast<std::size_t>(k.count));
  return true;
}

std::optional<std::uint64_t> BinaryPlist::dict_value(std::uint64_t dict, std::string_view key) const {
  std::optional<std::uint64_t> found;
  for_each_member(dict, [&](std::string_view k, std::uint64_t value) {
    if (!found && k == key) found = value;
  });
  return found;
}

std::optional<std::string_view> BinaryPlist::string(std::uint64_t object, std::string& scratch) const {
  const Header h = header(object);
  if (h.kind == Kind::ascii) return std::string_view(reinterpret_cast<const char*>(h.body), h.count);
  if (h.kind != Kind::utf16) return std::nullopt;
  scratch.clear();
  for (std::uint64_t i = 0; i < h.count; ++i) {
    char32_t cp = static_cast<char32_t>(big_endian(h.body + 2 * i, 2));
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // the pair is whole: the list was read only so
      const auto trail = static_cast<char32_t>(big_endian(h.body + 2 * ++i, 2));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
    }
    util::append_utf8(scratch, cp);
  }
  return std::string_view(scratch);
}

std::uint64_t BinaryPlist::size(std::uint64_t object) const {
  const Header h = header(object);
  return h.kind == Kind::array || h.kind == Kind::dict ? h.count : 0;
}

std::optional<bool> BinaryPlist::boolean(std::uint64_t object) const {
  const Header h = header(object);
  if (h.kind != Kind::boolean) return std::nullopt;
  return h.count != 0;
}

std::optional<std::string_view> BinaryPlist::data(std::uint64_t object) const {
  const Header h = header(object);
  if (h.kind != Kind::data) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(h.body), static_cast<std::size_t>(h.count));
}

std::optional<PlistInteger> BinaryPlist::integer(std::uint64_t object) const {
  const Header h = header(object);
  if (h.kind != Kind::integer) return std::nullopt;
  const std::size_t width = std::size_t{1} << (h.body[-1] & 0x0F);  // the marker tells the width
  PlistInteger v;
  v.bits = big_endian(h.body, width);
  // Eight bytes hold a signed number; fewer an unsigned one.
  v.negative = width == 8 && (v.bits >> 63) != 0;
  return v;
}

}  // namespace tamrisk::platform
