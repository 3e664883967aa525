// The library commands through tamrisk-invoke: their answers, and a save cut
// off by kill -9 at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "library/library_file.hpp"
#include "support/test_support.hpp"

namespace tamrisk {
namespace {

namespace fs = std::filesystem;

TEST(LibraryCommands, AnswerThroughTheInvokeTool) {
  test::TempFolder home;
  const auto r = test::run_program(
      TAMRISK_INVOKE_PATH, {"-"}, {"XDG_DATA_HOME=" + home.path().string()},
      "library_read {}\n"
      "library_create_group {\"name\":\"Игры\"}\n"
      "library_create_group {\"name\":\"ИГРЫ\"}\n"
      "library_save_apps {\"apps\":[{\"bundleId\":\"a.b\",\"name\":\"A\",\"version\":\"1\",\"appStoreId\":\"5\","
      "\"savedAt\":\"s\",\"updatedAt\":\"u\",\"source\":\"manual\"}]}\n"
      "library_add_versions {\"now\":\"n\",\"items\":[{\"bundleId\":\"A.B\",\"appStoreId\":\"5\","
      "\"externalVersionId\":\"7\",\"version\":\"1.7\"}]}\n"
      "library_move_apps {\"bundleIds\":[\"a.b\"],\"groupId\":\"none\"}\n"
      "library_remove_apps {\"bundleIds\":[\"a.b\"]}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 7u) << r.out;
  const std::string path = Json(home.path().string() + "/app.tamrisk.desktop/Library/library.json").dump();
  const std::string app_head =
      R"({"bundleId":"a.b","name":"A","version":"1","appStoreId":"5","icon":null,"accounts":[],"groupId":null,)"
      R"("savedAt":"s","updatedAt":"u","source":"manual","lastInstalledAt":null,"versions":)";
  EXPECT_EQ(l[0], R"({"id":1,"ok":true,"value":{"schemaVersion":1,"groups":[],"apps":[],"path":)" + path + "}}");
  EXPECT_TRUE(l[1].starts_with(R"({"id":2,"ok":true,"value":{"schemaVersion":1,"groups":[{"id":"group-)")) << l[1];
  EXPECT_EQ(l[2], R"({"id":3,"ok":false,"value":"Группа с таким названием уже существует"})");
  EXPECT_NE(l[3].find(R"("apps":[)" + app_head + R"([]}],"path":)" + path + "}}"), std::string::npos) << l[3];
  EXPECT_NE(l[4].find(app_head + R"([{"externalVersionId":"7","version":"1.7","seenAt":"n"}]}])"), std::string::npos)
      << l[4];
  EXPECT_EQ(l[5], R"({"id":6,"ok":false,"value":"Группа не найдена"})");
  EXPECT_NE(l[6].find(R"("apps":[],"path":)"), std::string::npos) << l[6];
}

// The file as a kill at this moment would leave it: nothing, or a whole library
// of one of the saves that were sent.
void expect_whole(const fs::path& file, const std::string& icon) {
  if (!fs::exists(file)) return;
  const auto loaded = library::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(test::read_file(file), library::encode_file(*loaded)) << "the file is whole";
  ASSERT_EQ(loaded->apps.size(), 1u);
  EXPECT_EQ(loaded->apps[0].icon, icon);
  EXPECT_TRUE(loaded->apps[0].updated_at.starts_with("u"));
}

// A program that keeps saving is frozen at many random moments and the file is
// looked at each time: a kill -9 then would leave exactly that on disk. Then
// it is killed for real. Each save carries a large icon, so many of those
// moments fall while its bytes are on their way.
TEST(LibraryCommands, KillDuringSavesLeavesTheOldOrTheNewFile) {
  test::TempFolder root;
  const fs::path data = root / "data";
  const fs::path file = data / "app.tamrisk.desktop" / "Library" / "library.json";
  const std::string icon = "data:image/png;base64," + std::string(128 << 10, 'A');
  auto p = test::spawn_piped("/bin/sh", {"-c", R"(exec "$0" - > /dev/null)", TAMRISK_INVOKE_PATH},
                             test::environment_with({"XDG_DATA_HOME=" + data.string()}));
  // Saves are fed until the program is gone (then the write fails: no SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);
  std::thread feeder([in = p.in, &icon] {
    for (int i = 0;; ++i) {
      const std::string line = R"(library_save_apps {"apps":[{"bundleId":"a.b","name":"A","version":"1","icon":")" +
                               icon + R"(","savedAt":"s","updatedAt":"u)" + std::to_string(i) +
                               R"(","source":"manual"}]})" + "\n";
      for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(in, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  });
  // The looks begin once a first save is on disk, however busy the machine.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(file); }, std::chrono::minutes(5)))
      << "no save finished";
  std::mt19937 rng(17);
  int looked = 0;
  for (; looked < 120; ++looked) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    if (::kill(p.pid, SIGSTOP) != 0) break;
    int status = 0;
    if (::waitpid(p.pid, &status, WUNTRACED) != p.pid || !WIFSTOPPED(status)) break;  // it ended
    expect_whole(file, icon);
    ::kill(p.pid, SIGCONT);
    if (::testing::Test::HasFailure()) break;
  }
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  feeder.join();
  ::close(p.in);
  ::close(p.out);
  ::close(p.err);
  EXPECT_GT(looked, 20) << "the saves ran while the file was looked at";
  ASSERT_TRUE(fs::exists(file));
  expect_whole(file, icon);

  // A leftover temporary file does not stand in the way of the next save.
  const auto r = test::run_program(TAMRISK_INVOKE_PATH, {"library_remove_apps", R"({"bundleIds":["a.b"]})"},
                                   {"XDG_DATA_HOME=" + data.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(test::read_file(file), "{\n  \"schemaVersion\": 1,\n  \"groups\": [],\n  \"apps\": []\n}");
  EXPECT_FALSE(fs::exists(file.parent_path() / "library.json.tmp"));
}

}  // namespace
}  // namespace tamrisk
