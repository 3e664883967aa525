#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

// Without a display, or with one that does not answer, the program ends with
// one line, in Russian like everything else the user reads.
TEST(WindowStart, WithoutADisplayItEndsWithStatus101AndOneRussianMessage) {
  for (const auto& [display, names] : std::vector<std::pair<std::string, std::string>>{
           {"", "DISPLAY не задана"}, {":987", "экран :987 недоступен"}}) {
    test::TempFolder home;
    auto r = test::run_program(TAMRISK_APP_PATH, {},
                               {"XDG_DATA_HOME=" + home.path().string(), "DISPLAY=" + display, "WAYLAND_DISPLAY=",
                                "GDK_BACKEND=x11"});
    EXPECT_EQ(r.exit_code, 101) << r.err;
    EXPECT_EQ(r.err.rfind("Не удалось запустить Zembra: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
    EXPECT_EQ(test::lines(r.err).size(), 1u) << r.err;
  }
}

}  // namespace
}  // namespace tamrisk
