#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "platform/crypto.hpp"

namespace tamrisk::shell::assets {
namespace {

std::string sha256_expression(const std::string& data) {
  const auto digest = platform::sha256(data);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, TheDocumentRefersToTheOtherEntriesAndHasNoInlineScript) {
  const Asset* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  const auto html = decompress(*index);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(html->find("<title>Zembra — ваши приложения, новый iPhone</title>"), std::string::npos);
  // The mount point holds the frame the document paints before the script runs.
  EXPECT_NE(html->find("<div id=\"root\"><div class=\"shell tk-app\">"), std::string::npos);
  EXPECT_EQ(html->find(" style="), std::string::npos) << "no inline style under the policy";

  std::vector<std::string> referenced;
  const std::regex ref(R"#((?:src|href)="(/assets/[^"]+)")#");
  for (std::sregex_iterator it(html->begin(), html->end(), ref), end; it != end; ++it) referenced.push_back((*it)[1]);
  ASSERT_EQ(referenced.size(), 2u) << *html;
  for (const auto& path : referenced) EXPECT_NE(find(path), nullptr) << path;
  // Every script tag loads a file; none carries code of its own.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)");
  EXPECT_FALSE(std::regex_search(*html, inline_script));
  EXPECT_EQ(table().size(), 3u) << "one document, one style sheet, one script";
}

TEST(EmbeddedAssets, EveryEntryDecodesToItsSizeAndTheScriptHashMatches) {
  std::vector<std::string> expressions;
  for (const auto& a : table()) {
    const auto bytes = decompress(a);
    ASSERT_TRUE(bytes.has_value()) << a.path;
    EXPECT_EQ(bytes->size(), a.size) << a.path;
    EXPECT_LT(a.brotli.size(), a.size) << a.path;
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.mime, "text/javascript");
      expressions.push_back(sha256_expression(*bytes));
    }
  }
  ASSERT_EQ(expressions.size(), 1u);
  ASSERT_EQ(script_hashes().size(), 1u);
  EXPECT_EQ(script_hashes()[0], expressions[0]);
  EXPECT_EQ(script_hashes()[0].size(), 53u);
  EXPECT_EQ(window_icon_rgba().size(), 4096u);
}

TEST(EmbeddedAssets, UnknownPathsAndDamagedDataFindNothing) {
  for (const char* path : {"/", "/nope.js", "index.html", "/INDEX.HTML", "/assets/", "/../index.html"})
    EXPECT_EQ(find(path), nullptr) << path;
  const Asset* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  Asset truncated = *index;
  truncated.brotli = truncated.brotli.first(truncated.brotli.size() / 2);
  EXPECT_FALSE(decompress(truncated).has_value());
  Asset wrong_size = *index;
  wrong_size.size -= 1;
  EXPECT_FALSE(decompress(wrong_size).has_value());
}

}  // namespace
}  // namespace tamrisk::shell::assets
