#include <gtest/gtest.h>

#include <algorithm>

#include "core/tool_lookup.hpp"
#include "device_test_support.hpp"
#include "devices/devices.hpp"
#include "devices/udid.hpp"

namespace tamrisk::devices {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Udid, Rule) {
  for (const std::string& ok : {test::kUdid40, test::kUdid25, std::string("ABCDEF0123456789ABCDEF0123456789ABCDEF01"),
                               std::string("0123456789abcdef-01234567")})
    EXPECT_TRUE(is_valid_udid(ok)) << ok;
  for (const std::string& bad : {std::string(24, 'a'), std::string(26, 'a'), std::string(41, 'a'), std::string(""),
                                test::kUdid25 + " ", " " + test::kUdid25.substr(1),
                                std::string("g") + test::kUdid25.substr(1),
                                // A leading "-" would read as an option to the device programs.
                                std::string("-") + test::kUdid25.substr(1), std::string("-") + test::kUdid40.substr(1),
                                std::string(24, 'a') + '\0'})
    EXPECT_FALSE(is_valid_udid(bad)) << bad;
}

// Phones as the fake ideviceinfo answers them: UDID.plist is the answer,
// UDID.sleep a delay before it.
class FakePhones : public ::testing::Test {
 protected:
  void SetUp() override {
    ids_file_ = dir_ / "ids";
    test::write_file(ids_file_, "");
  }

  DeviceListOptions options() const {
    DeviceListOptions o;
    o.run = [this](std::string_view name, const std::vector<std::string>& args, const ToolRunOptions& run) {
      // A phone's deadline counts from its line in "asked": the stand-in has
      // started by then, however busy the machine.
      ToolRunOptions counted = run;
      if (name == "ideviceinfo" && args.size() == 3)
        counted.started = [this, udid = args[1]] {
          EXPECT_TRUE(test::eventually([&] {
            const auto seen = asked();
            return std::find(seen.begin(), seen.end(), udid) != seen.end();
          }, 60s)) << udid << " was never asked";
        };
      return run_device_tool(test::kDeviceFakes / name, args, counted);
    };
    o.info_deadline = 1500ms;  // the slow phone takes 6 s
    return o;
  }
  void list(const std::string& text) { test::write_file(ids_file_, text); }
  void phone(const std::string& udid, const std::string& dict_body) {
    test::write_file(dir_ / (udid + ".plist"),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + dict_body + "\n</plist>\n");
  }
  std::vector<std::string> asked() const {
    return fs::exists(dir_ / "asked") ? test::lines(test::read_file(dir_ / "asked")) : std::vector<std::string>{};
  }

  test::TempFolder dir_;
  fs::path ids_file_;
  test::EnvOverride ids_env_{"FAKE_IDEVICE_ID_FILE", (dir_ / "ids").string()};
  test::EnvOverride exit_env_{"FAKE_IDEVICE_ID_EXIT", std::nullopt};
  test::EnvOverride devices_env_{"FAKE_DEVICES_DIR", dir_.path().string()};
};

std::string udid_n(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05d", i);
  return std::string(35, 'a') + buf;
}

TEST_F(FakePhones, IdentifiersAreTrimmedCheckedAndCappedAt16) {
  std::string text = "  " + test::kUdid25 + " \r\n";  // spaces and a carriage return around it
  text += std::string(24, 'a') + "\n" + std::string(41, 'a') + "\n";
  text += std::string(39, 'a') + "g\n";
  text += "-" + std::string(39, 'a') + "\n";
  text += "ERROR: something the tool says\n\n";
  text += test::kUdid25 + "\n";  // listed twice: kept twice
  for (int i = 0; i < 15; ++i) text += udid_n(i) + "\n";
  list(text);

  auto ids = connected_device_ids(options());
  ASSERT_TRUE(ids.ok()) << ids.error().code;
  ASSERT_EQ(ids->size(), 16u);
  EXPECT_EQ((*ids)[0], test::kUdid25);
  EXPECT_EQ((*ids)[1], test::kUdid25);
  EXPECT_EQ((*ids)[2], udid_n(0));
  EXPECT_EQ((*ids)[15], udid_n(13)) << "the 17th valid line is ignored";
}

TEST_F(FakePhones, SeventeenPhonesGiveSixteenRecordsAndTheLastIsNotAsked) {
  std::string text;
  for (int i = 0; i < 17; ++i) text += udid_n(i) + "\n";
  list(text);
  auto devices = list_devices(options());
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->size(), 16u);
  const auto a = asked();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.back(), udid_n(15));
}

TEST_F(FakePhones, NoValidLinesAskNoPhone) {
  list("\n" + std::string(24, 'a') + "\nwaiting for devices\n");
  auto ids = connected_device_ids(options());
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  auto devices = list_devices(options());
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(asked().empty());
}

TEST_F(FakePhones, AFailingListFailsBothCommandsWithTheRunnersError) {
  test::EnvOverride exit_code("FAKE_IDEVICE_ID_EXIT", "1");
  list(test::kUdid25 + "\n");
  for (const auto& code : {connected_device_ids(options()).error().code, list_devices(options()).error().code})
    EXPECT_EQ(code, "device_unavailable");
  EXPECT_TRUE(asked().empty());
}

// Debian's udev starts usbmuxd when a phone is plugged in and stops it with
// the last one: idevice_id's answer for that is an empty list, not a failure.
TEST_F(FakePhones, NoMultiplexerRunningMeansNoPhone) {
  test::EnvOverride down("FAKE_USBMUXD", "down");
  list(test::kUdid25 + "\n");
  auto ids = connected_device_ids(options());
  ASSERT_TRUE(ids.ok()) << ids.error().code;
  EXPECT_TRUE(ids->empty());
  auto devices = list_devices(options());
  ASSERT_TRUE(devices.ok()) << devices.error().code;
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(asked().empty());
}

TEST_F(FakePhones, OnlyThatExactAnswerCountsAsNoMultiplexer) {
  // The same exit code without the message, and the message with another code.
  test::EnvOverride exit_code("FAKE_IDEVICE_ID_EXIT", "255");
  list("ERROR: Unable to retrieve device list!\n");
  EXPECT_EQ(connected_device_ids(options()).error().code, "device_unavailable");
  DeviceListOptions o = options();
  o.run = [](std::string_view, const std::vector<std::string>&, const ToolRunOptions& run) {
    return run_device_tool(fs::path(TAMRISK_FAKES_DIR) / "runner_tool", {"fail", "1", "ERROR: Unable to retrieve device list!"},
                           run);
  };
  EXPECT_EQ(connected_device_ids(o).error().code, "device_unavailable");
}

TEST_F(FakePhones, RecordsFromWhatEachPhoneSays) {
  const std::string full = udid_n(1), silent = udid_n(2), slow = udid_n(3), control = udid_n(4), long_name = udid_n(5),
                    string_date = udid_n(6), array = udid_n(7), after_slow = udid_n(8);
  list(full + "\n" + silent + "\n" + slow + "\n" + after_slow + "\n" + control + "\n" + long_name + "\n" +
       string_date + "\n" + array + "\n");
  phone(full,
        "<dict><key>DeviceName</key><string>Tab\there</string><key>ProductType</key><string>iPhone14,2</string>"
        "<key>ProductVersion</key><string>17.5.1</string>"
        "<key>ActivationDate</key><date>2023-05-06T07:08:09Z</date></dict>");
  phone(slow, "<dict><key>DeviceName</key><string>Slow</string></dict>");
  test::write_file(dir_ / (slow + ".sleep"), "6");
  phone(after_slow, "<dict><key>DeviceName</key><string>Next</string></dict>");
  phone(control, "<dict><key>DeviceName</key><string>\x01\x02\x7f</string><key>ProductType</key><integer>5</integer></dict>");
  phone(long_name, "<dict><key>DeviceName</key><string>" + std::string(250, 'n') + "</string></dict>");
  phone(string_date, "<dict><key>ActivationDate</key><string>2023-05-06T07:08:09Z</string></dict>");
  phone(array, "<array><string>x</string></array>");

  // The slow phone is abandoned at its deadline: it would have answered
  // "Slow" after six seconds.
  auto devices = list_devices(options());
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 8u);
  const auto& d = *devices;
  EXPECT_EQ(d[0], (DeviceInfo{full, "Tabhere", "iPhone14,2", "17.5.1", true, "2023-05-06T07:08:09Z"}));
  EXPECT_EQ(d[1], (DeviceInfo{silent, "iPhone", "", "", false, std::nullopt}));
  EXPECT_EQ(d[2], (DeviceInfo{slow, "iPhone", "", "", false, std::nullopt}));
  EXPECT_EQ(d[3], (DeviceInfo{after_slow, "Next", "", "", true, std::nullopt}));
  EXPECT_EQ(d[4], (DeviceInfo{control, "iPhone", "", "", true, std::nullopt}));
  EXPECT_EQ(d[5].name, std::string(200, 'n'));
  EXPECT_EQ(d[6], (DeviceInfo{string_date, "iPhone", "", "", true, std::nullopt}));
  EXPECT_EQ(d[7], (DeviceInfo{array, "iPhone", "", "", false, std::nullopt}));
  EXPECT_EQ(asked(), (std::vector<std::string>{full, silent, slow, after_slow, control, long_name, string_date, array}));
}

TEST(DeviceInfoJson, KeysInOrderAndNullDate) {
  EXPECT_EQ(DeviceInfo({"u", "n", "m", "v", false, std::nullopt}).serialize().dump(),
            R"({"udid":"u","name":"n","model":"m","iosVersion":"v","accessible":false,"activationDate":null})");
}

TEST(Environment, FourToolsInOrderOnlyRegularFilesCount) {
  test::TempFolder dir;
  test::write_file(dir / "idevice_id", "#!/bin/sh\n", fs::perms(0755));
  fs::create_directory(dir / "ideviceinfo");                             // a folder of that name
  fs::create_symlink(dir / "nowhere", dir / "ideviceinstaller");        // a dangling link
  test::write_file(dir / "ipatool", "not executable", fs::perms(0644));  // present, if not runnable
  const std::vector<fs::path> folders{dir.path()};
  auto status = inspect_environment([&](std::string_view name) { return process::first_existing_file(folders, name); });
  Json out = Json::array();
  for (const auto& s : status) out.push_back(s.serialize());
  EXPECT_EQ(out.dump(),
            R"([{"name":"idevice_id","available":true},{"name":"ideviceinfo","available":false},)"
            R"({"name":"ideviceinstaller","available":false},{"name":"ipatool","available":true}])");

  auto none = inspect_environment([](std::string_view) { return std::optional<fs::path>(); });
  ASSERT_EQ(none.size(), 4u);
  for (const auto& s : none) EXPECT_FALSE(s.available) << s.name;
}

// The commands as the front end reaches them, with the real tool lookup in a
// bundle laid out around a copy of tamrisk-invoke.
TEST(DeviceCommands, ThroughTheBundleLookup) {
  test::TempFolder root;
  auto bundle = test::device_bundle(root.path());
  test::write_file(root / "ids", test::kUdid25 + "\r\n");
  test::write_file(root / (test::kUdid25 + ".plist"),
                   "<plist version=\"1.0\"><dict><key>DeviceName</key><string>Аня</string></dict></plist>");
  const std::vector<std::string> env{"FAKE_IDEVICE_ID_FILE=" + (root / "ids").string(),
                                     "FAKE_DEVICES_DIR=" + root.path().string()};
  auto ids = test::run_program(bundle.executable, {"connected_device_ids", "{}"}, env);
  EXPECT_EQ(ids.exit_code, 0) << ids.err;
  EXPECT_EQ(ids.out, "[\"" + test::kUdid25 + "\"]\n");
  auto list = test::run_program(bundle.executable, {"list_devices", "{}"}, env);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "[{\"udid\":\"" + test::kUdid25 +
                          "\",\"name\":\"Аня\",\"model\":\"\",\"iosVersion\":\"\",\"accessible\":true,"
                          "\"activationDate\":null}]\n");
  auto failing = test::run_program(bundle.executable, {"list_devices", "{}"}, {env[0], "FAKE_IDEVICE_ID_EXIT=3"});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.out,
            "{\"code\":\"device_unavailable\",\"message\":\"Нет доступа к iPhone. Проверьте кабель, разблокируйте "
            "телефон и подтвердите «Доверять». На Linux также нужна работающая служба usbmuxd.\"}\n");
  for (const char* command : {"connected_device_ids", "list_devices"}) {
    auto unplugged = test::run_program(bundle.executable, {command, "{}"}, {env[0], "FAKE_USBMUXD=down"});
    EXPECT_EQ(unplugged.exit_code, 0) << command << unplugged.out;
    EXPECT_EQ(unplugged.out, "[]\n") << command;
  }
}

}  // namespace
}  // namespace tamrisk::devices
