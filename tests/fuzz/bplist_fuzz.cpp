// libFuzzer target: binary property lists read in place against libplist.
// Whatever list the in-place reader takes, libplist must read too, to the same
// kinds, texts, numbers, bytes and order of members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bplist.hpp"
#include "platform/plist.hpp"

namespace {

using tamrisk::platform::BinaryPlist;
using Kind = BinaryPlist::Kind;

[[noreturn]] void differ() { std::abort(); }

// Compares an object with libplist's node; `budget` bounds the walk (a list
// may share objects many times over).
void compare(const BinaryPlist& list, std::uint64_t object, plist_t node, int depth, long& budget) {
  if (--budget < 0 || depth > 64) return;
  const plist_type type = plist_get_node_type(node);
  switch (list.kind(object)) {
    case Kind::boolean:
      if (type != PLIST_BOOLEAN || tamrisk::platform::plist_bool(node) != list.boolean(object)) differ();
      return;
    case Kind::integer: {
      const auto mine = list.integer(object);
      const auto theirs = tamrisk::platform::plist_integer(node);
      if (!mine || !theirs || mine->bits != theirs->bits || mine->negative != theirs->negative) differ();
      return;
    }
    case Kind::real:
      if (type != PLIST_REAL) differ();
      return;
    case Kind::date:
      if (type != PLIST_DATE) differ();
      return;
    case Kind::data: {
      std::uint64_t length = 0;
      const char* bytes = type == PLIST_DATA ? plist_get_data_ptr(node, &length) : nullptr;
      const auto mine = list.data(object);
      if (type != PLIST_DATA || !mine || *mine != std::string_view(bytes ? bytes : "", length)) differ();
      return;
    }
    case Kind::ascii:
    case Kind::utf16: {
      std::string scratch;
      if (list.string(object, scratch) != tamrisk::platform::plist_string_view(node)) differ();
      return;
    }
    case Kind::array: {
      if (type != PLIST_ARRAY || plist_array_get_size(node) != list.size(object)) differ();
      std::uint32_t i = 0;
      list.for_each_item(object, [&](std::uint64_t item) {
        compare(list, item, plist_array_get_item(node, i++), depth + 1, budget);
      });
      return;
    }
    case Kind::dict: {
      if (type != PLIST_DICT || plist_dict_get_size(node) != list.size(object)) differ();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      list.for_each_member_text(object, [&](std::string_view key, std::uint64_t value) {
        char* their_key = nullptr;
        plist_t their_value = nullptr;
        plist_dict_next_item(node, it, &their_key, &their_value);
        const bool same = their_key && key == their_key;
        std::free(their_key);
        if (!same || !their_value) differ();
        compare(list, value, their_value, depth + 1, budget);
      });
      std::free(it);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto list = BinaryPlist::read(bytes);
  if (!list) return 0;
  const auto root = tamrisk::platform::plist_parse(bytes);
  if (!root) differ();
  long budget = 100000;
  compare(*list, list->top(), root.get(), 0, budget);
  return 0;
}
