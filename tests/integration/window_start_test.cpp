#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

TEST(WindowStart, WithoutADisplayItEndsWithStatus101AndOneMessage) {
  test::TempFolder home;
  auto r = test::run_program(TAMRISK_APP_PATH, {},
                             {"XDG_DATA_HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                              "GDK_BACKEND=x11"});
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_EQ(r.err.rfind("Не удалось запустить Zembra: ", 0), 0u) << r.err;
  EXPECT_EQ(test::lines(r.err).size(), 1u) << r.err;
}

}  // namespace
}  // namespace tamrisk
