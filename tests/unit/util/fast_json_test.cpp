// The fast reader of bulk JSON documents: it grows for a large document and
// gives that memory back when asked, reading on as before.
#include <gtest/gtest.h>

#include <string>

#include "util/fast_json.hpp"

namespace tamrisk::util {
namespace {

TEST(FastJsonReader, GivesBackWhatALargeDocumentTook) {
  FastJsonReader reader(8);
  const std::string large = "{\"x\":\"" + std::string(std::size_t(3) << 20, 'a') + "\"}";
  ASSERT_TRUE(reader.read(large));
  EXPECT_GE(reader.capacity(), large.size());
  reader.release();
  EXPECT_LE(reader.capacity(), std::size_t(64) << 10);
  auto small = reader.read(R"({"a":[1,2]})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->type(), simdjson::dom::element_type::OBJECT);
  EXPECT_LE(reader.capacity(), std::size_t(64) << 10);
}

}  // namespace
}  // namespace tamrisk::util
