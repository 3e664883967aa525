/*
 * Checks three steps that build on each other: listing the file names to try for a library,
 * loading the first that works, and opening a phone client that takes the library over. Fake
 * libraries are copied into a temporary folder laid out like a bundle, and the dynamic linker is
 * asked which file is in memory. For the client, the fake's call log must show the releases in
 * order, ending with the unload.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "devices/library_loader.hpp"
#include "device_test_support.hpp"

namespace tamrisk::device_watch {
namespace {

namespace fs = std::filesystem;

// The file a loaded library came from.
std::string loaded_from(const Library& lib) {
  // Asks the dynamic linker which file holds the address of `idevice_free`, so the answer does not
  // rest on the loader's word. It is empty when the symbol or its file is unknown, which matches
  // no expected path.
  Dl_info info{};
  void* sym = lib.symbol("idevice_free");
  if (!sym || !dladdr(sym, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

bool is_loaded(const fs::path& path) {
  // RTLD_NOLOAD gives a handle only if the file is loaded already, but that handle is one more
  // reference. It has to be closed again, or the check itself would keep the library in memory.
  void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

// Two folders and the system with one soname, plus the unversioned name, give 2 + 1 + 1 = 4
// entries; the two sonames of libplist give 4 + 2 + 1 = 7.
TEST(LibraryCandidates, BundleFoldersThenTheSystemsBySonameThenUnversioned) {
  const fs::path exe = "/opt/Z.app/tamrisk";
  EXPECT_EQ(library_candidates(kImobiledevice, exe),
            (std::vector<std::string>{"/opt/Z.app/tools/x86_64/lib/libimobiledevice-1.0.so.6",
                                      "/opt/Z.app/tools/libimobiledevice-1.0.so.6", "libimobiledevice-1.0.so.6",
                                      "libimobiledevice-1.0.so"}));
  // libplist has another soname on trixie (2.6) than on bookworm (2.2): both, the newer first, in each folder.
  EXPECT_EQ(library_candidates(kPlist, exe),
            (std::vector<std::string>{"/opt/Z.app/tools/x86_64/lib/libplist-2.0.so.4",
                                      "/opt/Z.app/tools/x86_64/lib/libplist-2.0.so.3", "/opt/Z.app/tools/libplist-2.0.so.4",
                                      "/opt/Z.app/tools/libplist-2.0.so.3", "libplist-2.0.so.4", "libplist-2.0.so.3",
                                      "libplist-2.0.so"}));
  EXPECT_EQ(library_candidates(kPlist, std::nullopt),
            (std::vector<std::string>{"libplist-2.0.so.4", "libplist-2.0.so.3", "libplist-2.0.so"}))
      << "without the executable's path only the system is asked";
}

// `root_` plays the executable's folder. first() and second() are the first two paths of
// candidates(), so a test decides by placing files which of them can load.
class Loader : public ::testing::Test {
 protected:
  fs::path first() const { return root_ / "tools" / "x86_64" / "lib" / "libimobiledevice-1.0.so.6"; }
  fs::path second() const { return root_ / "tools" / "libimobiledevice-1.0.so.6"; }
  std::vector<std::string> candidates() const { return library_candidates(kImobiledevice, root_ / "tamrisk"); }
  void place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
  }

  test::TempFolder root_;
};

TEST_F(Loader, TheBundleCopyWins) {
  place(test::kFakeLibrary, first());
  place(test::kFakeLibrary, second());
  auto lib = load_first(candidates());
  ASSERT_TRUE(lib);
  EXPECT_EQ(loaded_from(*lib), first().string());
  EXPECT_FALSE(is_loaded(second()));
}

// A bundle carries the libplist of the release it was made on, under that
// release's soname; with both, the newer is loaded.
TEST_F(Loader, LibplistLoadsUnderEitherReleasesSoname) {
  const fs::path lib = root_ / "tools" / "x86_64" / "lib";
  const auto plist = [&] { return load_first(library_candidates(kPlist, root_ / "tamrisk")); };
  for (const char* only : {"libplist-2.0.so.3", "libplist-2.0.so.4"}) {
    SCOPED_TRACE(only);
    place(test::kFakeLibrary, lib / only);
    {
      // Held in a block of its own, so the library is closed before its file is removed and the
      // other soname is tried.
      auto loaded = plist();
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded_from(*loaded), (lib / only).string());
    }
    // Leaves one soname at a time in the folder, and frees both names for the copies after the
    // loop: copy_file throws if its target exists.
    fs::remove(lib / only);
  }
  place(test::kFakeLibrary, lib / "libplist-2.0.so.3");
  place(test::kFakeLibrary, lib / "libplist-2.0.so.4");
  auto loaded = plist();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded_from(*loaded), (lib / "libplist-2.0.so.4").string());
  EXPECT_FALSE(is_loaded(lib / "libplist-2.0.so.3"));
}

TEST_F(Loader, ADamagedFileIsPassedOver) {
  // The literal is split because `E` is a hexadecimal digit and would be read as part of the
  // escape before it.
  test::write_file(first(), "\x7f" "ELF but not really");
  place(test::kFakeLibrary, second());
  auto lib = load_first(candidates());
  ASSERT_TRUE(lib);
  EXPECT_EQ(loaded_from(*lib), second().string());
}

TEST_F(Loader, AFirstLoadableCandidateWithoutIdeviceNewGivesNothing) {
  place(test::kFakeLibraryWithoutNew, first());
  place(test::kFakeLibrary, second());
  auto lib = load_first(candidates());
  ASSERT_TRUE(lib);
  // load_first accepted the file; the lack of `idevice_new` shows only here. The library is moved
  // in, so after the failure nothing in the test keeps it open.
  auto client = devices::open_service_client(std::move(*lib), test::kUdid25, devices::kInstallationProxy);
  EXPECT_FALSE(client);
  EXPECT_FALSE(is_loaded(first())) << "the library is closed again";
  EXPECT_FALSE(is_loaded(second())) << "no later candidate is tried";
}

TEST(ResolveEither, PrefersTheNewerName) {
  auto modern = dlopen_path(test::kFakeLibrary.string());
  auto legacy = dlopen_path(test::kFakeLegacyLibrary.string());
  ASSERT_TRUE(modern && legacy);
  EXPECT_EQ(modern->resolve_either<void()>("plist_mem_free", "plist_to_xml_free"),
            modern->resolve<void()>("plist_mem_free"));
  EXPECT_EQ(legacy->resolve_either<void()>("plist_mem_free", "plist_to_xml_free"),
            legacy->resolve<void()>("plist_to_xml_free"));
  EXPECT_EQ(legacy->resolve<void()>("plist_mem_free"), nullptr);
  // The explicit length keeps the zero byte and the `x`: 25 + 1 + 1 = 27. A C string would end at
  // the zero and name a plausible library, so such a path must be refused.
  EXPECT_FALSE(dlopen_path(std::string("libimobiledevice-1.0.so.6\0x", 27)));
}

struct OpenCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  bool opened;
  std::vector<std::string> calls;  // after "load", up to and including "unload"
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class OpenServiceClient : public ::testing::TestWithParam<OpenCase> {};

// What is acquired is released, in the fixed order, on every way out.
TEST_P(OpenServiceClient, ReleasesInOrder) {
  const auto& c = GetParam();
  test::TempFolder dir;
  const auto log = dir / "log";
  test::EnvOverride log_env("FAKE_IMD_LOG", log.string());
  std::vector<std::unique_ptr<test::EnvOverride>> env;
  for (const char* name : {"FAKE_IMD_DEVICES", "FAKE_IMD_NEW", "FAKE_IMD_START"}) {
    const char* value = nullptr;
    for (const auto& [n, v] : c.env)
      if (std::string(n) == name) value = v;
    // All three variables are overridden in each case, with no value where the case gives none, so
    // a setting from outside cannot change the result.
    env.push_back(std::make_unique<test::EnvOverride>(name, value ? std::optional<std::string>(value) : std::nullopt));
  }
  {
    // The block ends the client and the library with it, so `unload` is in the log before the log
    // is read.
    auto lib = dlopen_path(test::kFakeLibrary.string());
    ASSERT_TRUE(lib);
    auto client = devices::open_service_client(std::move(*lib), test::kUdid25, devices::kInstallationProxy);
    EXPECT_EQ(client.has_value(), c.opened);
  }
  auto calls = test::log_lines(log);
  ASSERT_FALSE(calls.empty());
  // The load line carries a path that depends on the build, so only its start is checked; the rest
  // is compared exactly.
  EXPECT_EQ(calls.front().rfind("load ", 0), 0u);
  calls.erase(calls.begin());
  EXPECT_EQ(calls, c.calls);
}

// Release runs backwards through what was acquired. A handle or client that comes back from a
// failed call is freed too; `phone_not_connected` yields no handle, so only the unload follows.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenServiceClient,
    ::testing::Values(
        OpenCase{"opened_then_closed",
                 {{"FAKE_IMD_DEVICES", "*"}},
                 true,
                 {"idevice_new 00008030-001A2B3C4D5E6F70", "instproxy_client_start_service Tamrisk",
                  "instproxy_client_free", "idevice_free", "unload"}},
        OpenCase{"phone_not_connected", {}, false, {"idevice_new 00008030-001A2B3C4D5E6F70", "unload"}},
        OpenCase{"failed_new_with_a_handle",
                 {{"FAKE_IMD_NEW", "fail_with_handle"}},
                 false,
                 {"idevice_new 00008030-001A2B3C4D5E6F70", "idevice_free", "unload"}},
        OpenCase{"service_refused",
                 {{"FAKE_IMD_DEVICES", "*"}, {"FAKE_IMD_START", "fail"}},
                 false,
                 {"idevice_new 00008030-001A2B3C4D5E6F70", "instproxy_client_start_service Tamrisk", "idevice_free",
                  "unload"}},
        OpenCase{"service_refused_with_a_client",
                 {{"FAKE_IMD_DEVICES", "*"}, {"FAKE_IMD_START", "fail_with_client"}},
                 false,
                 {"idevice_new 00008030-001A2B3C4D5E6F70", "instproxy_client_start_service Tamrisk",
                  "instproxy_client_free", "idevice_free", "unload"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamrisk::device_watch
