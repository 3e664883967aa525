/*
 * Copies the running test program and the fake device tools into a temporary bundle, runs just the
 * current test there, and turns the exit code and output into the result here. The environment
 * variable tells the copy not to start another.
 */
#include "in_bundle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace tamrisk::test {

bool inside_bundle() { return std::getenv("TAMRISK_TEST_IN_BUNDLE") != nullptr; }

void rerun_in_bundle() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  // The folder must outlive the run below, which executes files inside it.
  TempFolder root;
  const Bundle bundle = make_bundle(root.path(), *self, "unit_install");
  for (const char* tool : {"ideviceinstaller", "idevice_id", "ideviceinfo"})
    install_fake(std::string("install/") + tool, bundle.tools_bin(), tool);
  const auto r = run_program(bundle.executable, {"--gtest_filter=" + filter, "--gtest_color=no"},
                             {"TAMRISK_TEST_IN_BUNDLE=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matched nothing would pass silently.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

}  // namespace tamrisk::test
