#include "util/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "platform/process.hpp"
#include "support/test_support.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::util {
namespace {

TEST(TakePrintable, Table) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"iPhone", 200, "iPhone"},
      {"  a\tb\nc  ", 200, "  abc  "},  // controls dropped, no trimming
      {"\x01\x1f\x7f", 200, ""},
      {"a\xc2\x80\xc2\x9f" "b\xc2\xa0", 200, "ab\xc2\xa0"},  // U+0080..U+009F dropped, U+00A0 kept
      {"Телефон Маши", 7, "Телефон"},
      {"ab\ncd", 3, "abc"},
      {"abc", 0, ""},
      {"a\xff" "b", 200, "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_printable(c.in, c.limit), c.out) << c.in;
}

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  test::TempFolder dir;
  const auto target = dir / "state.json";
  ASSERT_FALSE(write_file_atomic(target, "{\"a\":1}"));
  ASSERT_FALSE(write_file_atomic(target, "{}", {.sync = true, .mode = 0600}));
  EXPECT_EQ(test::read_file(target), "{}");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
}

// Writes under unique temporary names, cut short by a kill, leave files that
// the next such write of the same target removes, unless their writer runs.
TEST(AtomicWrite, UniqueWritesRemoveLeftoversOfWritersThatNoLongerRun) {
  test::TempFolder dir;
  const auto target = dir / "Catalog.json";
  // A writer that has ended: a child already collected.
  platform::SpawnSpec plan;
  plan.program = "/bin/true";
  auto ended = platform::Child::spawn(plan);
  ASSERT_TRUE(ended.ok());
  const auto gone_pid = std::to_string(ended->pid());
  ASSERT_TRUE(ended->wait().ok());
  // This process as a writer, and a process that once bore this number.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string start;
  for (int i = 3; i <= 22; ++i) fields >> start;
  const auto self = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      "Catalog.json.0123456789ab.tmp",                              // an older form that names no writer
      "Catalog.json." + gone_pid + ".12345.0123456789ab.tmp",       // its writer has ended
      "Catalog.json." + self + "." + start + "1.0123456789ab.tmp",  // an earlier process of our number
      "Catalog.json.tmp",                                           // the fixed name of earlier builds
  };
  const std::vector<std::string> kept = {
      "Catalog.json." + self + "." + start + ".0123456789ab.tmp",  // a write of ours still under way
      "Other.json.0123456789ab.tmp",                              // another target's
      "Catalog.json.notes.tmp",                                   // not a temporary name of ours
      "Other.json.tmp",                                           // another target's fixed one
  };
  for (const auto& n : stale) test::write_file(dir / n, std::string(78, 'x'));
  for (const auto& n : kept) test::write_file(dir / n, "x");
  ASSERT_FALSE(write_file_atomic(target, "{}", {.unique_temp = true}));
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
  EXPECT_EQ(test::read_file(target), "{}");
}

TEST(AtomicWrite, FailsWhereAFileStandsForTheFolder) {
  test::TempFolder dir;
  test::write_file(dir / "blocker", "x");
  EXPECT_TRUE(write_file_atomic(dir / "blocker" / "state.json", "{}"));
}

// Our own files are read through read_file: whatever stands in their place,
// the read ends at once, and only a regular file is read.
TEST(ReadFile, RefusesAnythingButARegularFileWithoutWaiting) {
  test::TempFolder dir;
  const auto fifo = dir / "WindowState.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  test::write_file(dir / "file", "{}");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  struct Case {
    std::filesystem::path path;
    bool ok;
  };
  const Case cases[] = {{fifo, false}, {dir / "folder", false}, {"/dev/null", false}, {dir / "file", true},
                        {dir / "link", true}};
  for (const auto& c : cases) {
    auto read = std::async(std::launch::async, [p = c.path] {
      std::string out;
      return std::pair(read_file(p, out), out);
    });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the stuck open go before failing.
      const int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.path << ": the read waits for a writer";
      read.wait();
      continue;
    }
    const auto [ec, out] = read.get();
    EXPECT_EQ(!ec, c.ok) << c.path << ": " << ec.message();
    if (c.ok) {
      EXPECT_EQ(out, "{}");
    }
  }
}

TEST(Replace, NonOverlappingLeftmostFirst) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("Мой iPhone и Мой", "Мой", "iPhone"), "iPhone iPhone и iPhone");
  EXPECT_EQ(replace_all("a.b.c", ".", "/"), "a/b/c");
  EXPECT_EQ(replace_char_or_str("/home/u/x and /home/u/y", "/home/u"), "~/x and ~/y");
  EXPECT_EQ(replace_char_or_str("nothing", "/home/u"), "nothing");
  // Typed values go whole, the longest first: a code inside a password is no
  // way to leave the rest of the password standing.
  EXPECT_EQ(mask_typed("code 123456 for Pa55123456!", {"123456", "Pa55123456!"}), "code *** for ***");
  EXPECT_EQ(mask_typed(" secret  and secret", {" secret ", ""}), "*** and secret");
  EXPECT_EQ(mask_typed("nothing typed", {}), "nothing typed");
}

// A program may repeat a typed value escaped: as Go's %q writes it, or inside
// a JSON string. Each form is masked whole.
TEST(Replace, TypedValuesAreMaskedInTheirEscapedFormsToo) {
  const std::string typed = "pa\"ss\\w<rd>\t&";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as typed", "for " + typed + " end"},
      {"Go %q", R"(for "pa\"ss\\w<rd>\t&" end)"},
      {"JSON", R"({"error":"for pa\"ss\\w<rd>\t& end"})"},
      {"JSON as Go's encoding/json", R"({"error":"for pa\"ss\\w\u003crd\u003e\t\u0026 end"})"},
      {"Go %q inside JSON", R"({"error":"for \"pa\\\"ss\\\\w<rd>\\t&\" end"})"},
  };
  for (const auto& c : cases) {
    const std::string masked = mask_typed(c.text, {typed});
    EXPECT_NE(masked.find("***"), std::string::npos) << c.name << ": " << masked;
    EXPECT_EQ(masked.find("ss"), std::string::npos) << c.name << ": " << masked;
    EXPECT_EQ(masked.find("rd"), std::string::npos) << c.name << ": " << masked;
  }
  // Go writes invisible and invalid characters as escapes too.
  EXPECT_EQ(mask_typed(R"(said "a\u00a0b\xff")", {"a\u00a0b\xff"}), R"(said "***")");
  // Beyond ASCII: escaped by writers that keep to ASCII, and form-encoded as
  // a request body carries a field.
  const std::string wide = "p\u00e4 ss&w0rd\U0001F600";
  const struct {
    const char* name;
    std::string text;
  } wide_cases[] = {
      {"Go %+q", R"(for "p\u00e4 ss&w0rd\U0001f600" end)"},
      {"JSON kept to ASCII", R"({"password":"p\u00e4 ss&w0rd\ud83d\ude00"})"},
      {"Go %+q inside JSON", R"({"error":"for \"p\\u00e4 ss&w0rd\\U0001f600\" end"})"},
      {"form-encoded", "email=anna%40example.com&password=p%C3%A4+ss%26w0rd%F0%9F%98%80&code=1"},
  };
  for (const auto& c : wide_cases) {
    const std::string masked = mask_typed(c.text, {wide});
    EXPECT_NE(masked.find("***"), std::string::npos) << c.name << ": " << masked;
    for (const char* part : {"w0rd", "00e4", "C3%A4"})
      EXPECT_EQ(masked.find(part), std::string::npos) << c.name << ": " << masked;
  }
  // URL escapes of either case and of either escaper's set ("%20" for a space,
  // "+" kept), JSON with upper-case hex, XML and property-list escapes, and
  // XML around Go's %+q: each character escaped or not.
  const std::string mixed = "\u041f a+b/\u00ef\U0001F600&<>\"'";
  const struct {
    const char* name;
    std::string text;
  } escaped_cases[] = {
      {"URL path, as JavaScript writes it", "/auth/%D0%9F%20a%2Bb%2F%C3%AF%F0%9F%98%80%26%3C%3E%22'/end"},
      {"URL path, lower-case", "/auth/%d0%9f%20a%2bb%2f%c3%af%f0%9f%98%80%26%3c%3e%22%27/end"},
      {"URL path, as Go's url.PathEscape writes it", "/auth/%D0%9F%20a+b%2F%C3%AF%F0%9F%98%80&%3C%3E%22%27/end"},
      {"JSON with upper-case hex", R"({"password":"\u041F a+b\/\u00EF\uD83D\uDE00&<>\"'"})"},
      {"XML", "<password>\u041f a+b/\u00ef\U0001F600&amp;&lt;&gt;&quot;&apos;</password>"},
      {"XML as Go's encoding/xml writes it", "<p>\u041f a+b/\u00ef\U0001F600&amp;&lt;&gt;&#34;&#39;</p>"},
      {"XML with numeric references", "<p>&#1055; a+b/&#xEF;&#x1f600;&#38;&#x3C;&gt;&quot;&#39;</p>"},
      {"a property list", "<key>password</key><string>\u041f a+b/\u00ef\U0001F600&amp;&lt;&gt;\"'</string>"},
      {"XML around Go's %+q", R"(<e>for &quot;\u041f a+b/\u00ef\U0001f600&amp;&lt;&gt;\&quot;'&quot;</e>)"},
  };
  for (const auto& c : escaped_cases) {
    const std::string masked = mask_typed(c.text, {mixed});
    EXPECT_NE(masked.find("***"), std::string::npos) << c.name << ": " << masked;
    for (const char* part : {"a+b", "a%2", "b%2", "b/", "9F", "9f", "00E", "00e", "DE00", "&lt;", "%3C", "%3c"})
      EXPECT_EQ(masked.find(part), std::string::npos) << c.name << ": " << masked;
  }
  // What surrounds a secret stays as it was written.
  EXPECT_EQ(mask_typed("/auth/%d0%9f%20a%2bb/end", {"\u041f a+b"}), "/auth/***/end");
  EXPECT_EQ(mask_typed("<p>x &amp; y</p>", {"x & y"}), "<p>***</p>");
  EXPECT_EQ(mask_typed("password=a+b%2B&path=/a%20b+", {"a b+"}), "password=***&path=/***")
      << "a form's + is a space, a path's is itself";
}

}  // namespace
}  // namespace tamrisk::util
