// Binary property lists read in place: what the reader takes it reads as
// libplist does, and what it leaves, libplist decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bplist.hpp"
#include "platform/plist.hpp"
#include "support/bplist_builder.hpp"

namespace tamrisk::platform {
namespace {

std::string bplist(const std::vector<std::string>& objects) { return test::bplist_of(objects); }
std::string ascii(const std::string& s) { return test::ascii_object(s); }
std::string utf16(std::u16string_view s) { return test::utf16_object(s); }
std::string refs(unsigned char marker, std::initializer_list<int> r) {
  std::string out(1, static_cast<char>(marker));
  for (int i : r) out += static_cast<char>(i);
  return out;
}

struct ReadCase {
  const char* name;
  std::string bytes;
  bool taken;          // the reader takes it
  bool libplist_reads;  // plist_parse gives a list
};

TEST(BinaryPlist, TakesWhatWritersWriteAndLeavesTheRest) {
  using namespace std::string_literals;
  const std::vector<ReadCase> cases{
      {"dictionary of texts and numbers", bplist({refs(0xD2, {1, 2, 3, 4}), ascii("k"), utf16(u"ключ"), "\x10\x07"s, ascii("v")}),
       true, true},
      {"shared value", bplist({refs(0xA3, {1, 1, 1}), ascii("same")}), true, true},
      {"16-byte integer", bplist({refs(0xA1, {1}), "\x14"s + std::string(16, '\x01')}), false, true},
      {"UID", bplist({refs(0xA1, {1}), "\x80\x05"s}), false, true},
      {"container that holds itself", bplist({refs(0xA1, {0})}), false, false},
      {"container that refers back to another", bplist({refs(0xA1, {1}), refs(0xA1, {0})}), false, false},
      {"container listed after a container it holds", bplist({refs(0xA1, {2}), refs(0xA0, {}), refs(0xA1, {1})}), false,
       true},
      {"NUL inside a text", bplist({refs(0xA1, {1}), ascii("a\0b"s)}), false, false},
      {"NUL in a text no one refers to", bplist({refs(0xA0, {}), ascii("a\0b"s)}), false, false},
      {"lone surrogate", bplist({refs(0xA1, {1}), utf16(u"\xD800x")}), false, true},
      {"empty UTF-16 text", bplist({refs(0xA1, {1}), utf16(u"")}), false, false},
      {"key that is a number", bplist({refs(0xD1, {1, 1}), "\x10\x01"s}), false, false},
      {"reference past the objects", bplist({refs(0xA1, {9})}), false, false},
      {"count past the offset table", bplist({"\x5F\x10\x7F"s + "ab"}), false, false},
      {"version 01", "bplist01" + bplist({ascii("x")}).substr(8), false, false},
  };
  for (const auto& c : cases) {
    const auto list = BinaryPlist::read(c.bytes);
    EXPECT_EQ(list.has_value(), c.taken) << c.name;
    EXPECT_EQ(plist_parse(c.bytes) != nullptr, c.libplist_reads) << c.name;
  }
}

TEST(BinaryPlist, ReadsValuesAsLibplistDoes) {
  using namespace std::string_literals;
  const std::string bytes = bplist({refs(0xD4, {1, 2, 3, 4, 5, 6, 7, 8}), ascii("name"), utf16(u"id"), ascii("id"),
                                    ascii("flag"), utf16(u"Карты 🗺"), "\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"s,
                                    "\x11\x01\x00"s, "\x09"s});
  const auto list = BinaryPlist::read(bytes);
  ASSERT_TRUE(list);
  const auto root = plist_parse(bytes);
  ASSERT_TRUE(root);
  std::string scratch;
  EXPECT_EQ(list->string(*list->dict_value(list->top(), "name"), scratch), plist_string_view(plist_dict_value(root.get(), "name")));
  EXPECT_EQ(scratch, "Карты 🗺");
  const auto negative = list->integer(*list->dict_value(list->top(), "id"));
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->negative) << "the first of the two keys \"id\" counts; eight bytes hold a signed number";
  EXPECT_EQ(negative->bits, plist_integer(plist_dict_value(root.get(), "id"))->bits);
  EXPECT_EQ(list->boolean(*list->dict_value(list->top(), "flag")), true);
  EXPECT_EQ(list->dict_value(list->top(), "missing"), std::nullopt);
  std::vector<std::string> keys;
  list->for_each_member_text(list->top(), [&](std::string_view key, std::uint64_t) { keys.emplace_back(key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "id", "flag"}));
}

}  // namespace
}  // namespace tamrisk::platform
