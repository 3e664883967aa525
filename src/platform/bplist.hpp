// Binary property lists read in place. libplist builds a tree with an
// allocation per value before anything can be looked up; a reader that only
// looks a few values up can do without. This one takes a list only when every
// object in it is sound, of a common kind and laid out as writers lay lists
// out; anything else (and any text with a NUL character, which plist_parse
// refuses) is left to libplist, so the two give the same values wherever both
// read a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist.hpp"

namespace tamrisk::platform {

class BinaryPlist {
 public:
  enum class Kind : std::uint8_t { boolean, integer, real, date, data, ascii, utf16, array, dict };

  // The list, when `bytes` are a binary property list this reader takes
  // whole; nothing otherwise. The bytes must outlive the list.
  static std::optional<BinaryPlist> read(std::string_view bytes);

  std::uint64_t top() const { return top_; }
  Kind kind(std::uint64_t object) const { return header(object).kind; }
  // The value under `key` of a dictionary (the first, when the key repeats);
  // nothing for a missing key or another kind of object.
  std::optional<std::uint64_t> dict_value(std::uint64_t dict, std::string_view key) const;
  // Each member of a dictionary in order, its key as ASCII text (members
  // whose keys have other characters are passed over).
  template <class F>
  void for_each_member(std::uint64_t dict, F&& member) const {
    const Header d = header(dict);
    if (d.kind != Kind::dict) return;
    KeyBuffer buffer;
    for (std::uint64_t i = 0; i < d.count; ++i) {
      std::string_view key;
      if (key_text(ref(d.body + i * ref_size_), buffer, key)) member(key, ref(d.body + (d.count + i) * ref_size_));
    }
  }
  // Each member of a dictionary in order with its whole key (a UTF-16 key is
  // converted into a scratch text, valid during the call).
  template <class F>
  void for_each_member_text(std::uint64_t dict, F&& member) const {
    const Header d = header(dict);
    if (d.kind != Kind::dict) return;
    std::string scratch;
    for (std::uint64_t i = 0; i < d.count; ++i)
      member(*string(ref(d.body + i * ref_size_), scratch), ref(d.body + (d.count + i) * ref_size_));
  }
  // Each item of an array in order.
  template <class F>
  void for_each_item(std::uint64_t array, F&& item) const {
    const Header a = header(array);
    if (a.kind != Kind::array) return;
    for (std::uint64_t i = 0; i < a.count; ++i) item(ref(a.body + i * ref_size_));
  }
  // The number of items of an array or members of a dictionary, else 0.
  std::uint64_t size(std::uint64_t object) const;
  // A string's text; UTF-16 is converted into `scratch`. Nothing for other kinds.
  std::optional<std::string_view> string(std::uint64_t object, std::string& scratch) const;
  std::optional<PlistInteger> integer(std::uint64_t object) const;
  std::optional<bool> boolean(std::uint64_t object) const;
  // The bytes of a data object.
  std::optional<std::string_view> data(std::uint64_t object) const;

 private:
  struct Header {
    Kind kind;
    std::uint64_t count = 0;             // bytes, UTF-16 units, items or pairs
    const unsigned char* body = nullptr;  // what follows the marker and the count
  };
  using KeyBuffer = std::array<char, 64>;
  BinaryPlist(std::string_view bytes) : bytes_(bytes) {}
  // A key's text when it is ASCII (a UTF-16 key of ASCII characters is
  // converted into `buffer`: it equals the ASCII key).
  bool key_text(std::uint64_t object, KeyBuffer& buffer, std::string_view& key) const;
  std::optional<Header> parse_header(std::uint64_t object) const;
  Header header(std::uint64_t object) const { return *parse_header(object); }
  std::uint64_t ref(const unsigned char* at) const;
  bool objects_are_sound() const;

  std::string_view bytes_;
  std::uint64_t top_ = 0;
  std::uint64_t objects_ = 0;
  std::uint64_t table_ = 0;  // where the offset table begins; every object lies before it
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
};

// Whether a binary property list holds a text object (a key or a string) with
// a NUL character anywhere in its offset table.
bool binary_plist_has_nul_text(std::string_view bytes);

}  // namespace tamrisk::platform
