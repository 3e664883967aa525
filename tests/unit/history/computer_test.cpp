// The computer description: its narrow forms, its sources below a fixture
// root, and its one successful send per process.
#include <gtest/gtest.h>

#include "fakes/maker_server/maker_server.hpp"
#include "history/computer.hpp"
#include "library/server.hpp"
#include "support/test_support.hpp"

namespace tamrisk {
namespace {

namespace t = tamrisk::test;
namespace fs = std::filesystem;
using namespace computer_info;
using O = std::optional<std::string>;

TEST(ComputerDescription, NarrowForms) {
  struct Case {
    O in, version;
  };
  for (const Case& c : {Case{"14.4.1", "14.4.1"}, Case{"14", "14"}, Case{" 14.4\n", "14.4"}, Case{"12", "12"},
                        Case{"1234.1", {}}, Case{"14..1", {}}, Case{"14.4.1.2.3", {}}, Case{"14.4.1a", {}},
                        Case{"", {}}, Case{"1.123456", {}}, Case{".1", {}}, Case{{}, {}}})
    EXPECT_EQ(check_os_version(c.in), c.version) << c.in.value_or("<none>");
  EXPECT_EQ(clean_model_id(O("MacBookPro18,3")), O("MacBookPro18,3"));
  EXPECT_EQ(clean_model_id(O(std::string(33, 'a'))), O());
  EXPECT_EQ(clean_model_id(O("Think Pad")), O());
  EXPECT_EQ(clean_model_id(O("x-1")), O());
  EXPECT_EQ(clean_os_build(O("23E224")), O("23E224"));
  EXPECT_EQ(clean_os_build(O("bookworm")), O("bookworm"));
  EXPECT_EQ(clean_os_build(O(std::string(17, '1'))), O());
  EXPECT_EQ(hardware_model(O("ThinkPad X1"), O("LENOVO")), O("LENOVO ThinkPad X1"));
  EXPECT_EQ(hardware_model(O("Box\x01\x7f"), O("  ")), O("Box"));
  EXPECT_EQ(hardware_model(O(), O("LENOVO")), O());
  EXPECT_EQ(hardware_model(O(std::string(80, 'M')), O()), O(std::string(60, 'M')));
}

TEST(ComputerDescription, ReadsFirmwareTablesAndOsRelease) {
  t::TempFolder root;
  const auto dmi = root.path() / "sys/class/dmi/id";
  fs::create_directories(dmi);
  fs::create_directories(root.path() / "etc");
  t::write_file(dmi / "product_name", "20XW0055GE\n");
  t::write_file(dmi / "product_version", "ThinkPad X1 Carbon Gen 9\n");
  t::write_file(dmi / "board_vendor", "LENOVO\n");
  t::write_file(root.path() / "etc/os-release",
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  EXPECT_EQ(describe(root.path()), Json::parse(std::string(R"({"app_version":")") + TAMRISK_VERSION +
                                               R"(","model":"LENOVO 20XW0055GE","model_id":null,"os_build":"bookworm",
                                               "os_version":"12","platform":"linux"})"));
  t::write_file(dmi / "product_version", "Vivo15,2\n");
  t::write_file(root.path() / "etc/os-release", "VERSION_ID='24.04.1'\nBUILD_ID=rolling\nVERSION_CODENAME=noble\n");
  const Json d = describe(root.path());
  EXPECT_EQ(d["model_id"], "Vivo15,2");
  EXPECT_EQ(d["os_version"], "24.04.1");
  EXPECT_EQ(d["os_build"], "rolling");

  t::TempFolder empty;
  const Json none = describe(empty.path());
  for (const char* k : {"model", "model_id", "os_build", "os_version"}) EXPECT_EQ(none[k], nullptr) << k;
  EXPECT_EQ(none["platform"], "linux");
}

TEST(ComputerDescription, SentOncePerProcessAfterItsFirstSuccess) {
  t::MakerServer maker;
  server::Hooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) {};
  server::Client client(maker.settings(), hooks);
  history::HistoryControl control;
  t::TempFolder root;
  // Down for all three tries of the first call.
  maker.queue("/computer/info", t::CannedAnswer(500, R"({"detail":"down"})"), 3);
  history::send_computer_description(client, control, root.path());
  EXPECT_TRUE(maker.computer_infos().empty());
  history::send_computer_description(client, control, root.path());
  history::send_computer_description(client, control, root.path());
  EXPECT_EQ(maker.computer_infos().size(), 1u);
  EXPECT_EQ(maker.requests("/computer/info").size(), 4u);
}

}  // namespace
}  // namespace tamrisk
