#include <gtest/gtest.h>

#include <algorithm>

#include "devices/library_loader.hpp"
#include "support/test_support.hpp"

namespace tamrisk::device_watch {
namespace {

namespace fs = std::filesystem;

// Debian's libimobiledevice and libplist, found by soname as the product finds
// them, hold every function the product resolves (no phone needed).
TEST(RealDeviceLibrary, EverySymbolTheProductNeedsResolves) {
  // By soname alone, as on a user's machine, which has no -dev package and so
  // no unversioned name.
  auto by_soname = [](std::string_view base) {
    auto candidates = library_candidates(base, std::nullopt);
    EXPECT_EQ(candidates.back(), std::string(base) + ".so");
    candidates.pop_back();
    return load_first(candidates);
  };
  auto imd = by_soname(kImobiledevice);
  auto plist = by_soname(kPlist);
  if (!imd && !load_first(library_candidates(kImobiledevice, std::nullopt)))
    GTEST_SKIP() << "libimobiledevice is not installed";
  ASSERT_TRUE(imd) << "libimobiledevice is installed but not under a soname the program knows";
  ASSERT_TRUE(plist) << "libplist is not found under a soname the program knows";
  for (const char* name : {"idevice_new", "idevice_free", "instproxy_client_start_service", "instproxy_client_free",
                           "instproxy_lookup", "sbservices_client_start_service", "sbservices_client_free",
                           "sbservices_get_icon_pngdata"})
    EXPECT_NE(imd->symbol(name), nullptr) << name;
  const bool current = imd->symbol("idevice_events_subscribe") && imd->symbol("idevice_events_unsubscribe");
  const bool legacy = imd->symbol("idevice_event_subscribe") && imd->symbol("idevice_event_unsubscribe");
  EXPECT_TRUE(current || legacy) << "one pair of subscription functions";
  for (const char* name : {"plist_from_xml", "plist_to_xml", "plist_free"}) EXPECT_NE(plist->symbol(name), nullptr) << name;
  EXPECT_NE(plist->resolve_either<void(void*)>("plist_mem_free", "plist_to_xml_free"), nullptr);
}

// start_device_watch through a bundle copy of tamrisk-invoke, whose library
// folder holds the fake: the watch subscribes and answers true.
TEST(DeviceWatchCommand, StartsThroughTheBundleLibrary) {
  test::TempFolder root;
  auto bundle = test::make_bundle(root.path(), TAMRISK_INVOKE_PATH);
  fs::copy_file(fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so",
                bundle.tools_lib() / "libimobiledevice-1.0.so.6");
  const auto log = root / "log";
  auto r = test::run_program(bundle.executable, {"-"}, {"FAKE_IMD_LOG=" + log.string()},
                             "start_device_watch {}\nstart_device_watch {}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":true,\"value\":true}\n{\"id\":2,\"ok\":true,\"value\":true}\n");
  const auto calls = test::lines(test::read_file(log));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "load " + (bundle.tools_lib() / "libimobiledevice-1.0.so.6").string());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "subscribe"), 1);
}

}  // namespace
}  // namespace tamrisk::device_watch
