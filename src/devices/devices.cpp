#include "devices/devices.hpp"

#include <ctime>

#include "core/tool_lookup.hpp"
#include "devices/udid.hpp"
#include "platform/plist.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::devices {
namespace {

std::vector<std::string> parse_device_ids(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while (pos <= text.size() && ids.size() < kMaxPhones) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const auto line = util::trim_white_space(std::string_view(text).substr(pos, end - pos));
    if (is_valid_udid(line)) ids.emplace_back(line);
    pos = end + 1;
  }
  return ids;
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<std::string> cleaned_string(plist_t dict, const char* key) {
  auto s = platform::plist_string(platform::plist_dict_value(dict, key));
  if (!s) return std::nullopt;
  return util::take_printable(*s, kDeviceTextLimit);
}

// What idevice_id (1.3) says, with exit code 255, when the USB multiplexer is
// not running. Debian's udev starts usbmuxd when a phone is plugged in and
// stops it with the last one, so without a phone this is the normal answer.
bool multiplexer_absent(const ToolFailure& failure) {
  return failure.exit_code == 255 &&
         failure.stderr_text.find("ERROR: Unable to retrieve device list!") != std::string::npos;
}

DeviceInfo not_answering(const std::string& udid) { return DeviceInfo{udid, "iPhone", "", "", false, std::nullopt}; }

DeviceInfo read_device(const std::string& udid, const DeviceListOptions& options) {
  auto out = options.run("ideviceinfo", {"-u", udid, "-x"}, ToolRunOptions{options.info_deadline});
  if (!out) return not_answering(udid);
  auto root = platform::plist_parse(*out);
  if (!platform::plist_is_dict(root.get())) return not_answering(udid);

  DeviceInfo info;
  info.udid = udid;
  info.accessible = true;
  auto name = cleaned_string(root.get(), "DeviceName");
  info.name = name && !name->empty() ? *name : "iPhone";
  info.model = cleaned_string(root.get(), "ProductType").value_or("");
  info.ios_version = cleaned_string(root.get(), "ProductVersion").value_or("");
  if (auto secs = platform::plist_date_unix_seconds(platform::plist_dict_value(root.get(), "ActivationDate"))) {
    auto text = rfc3339_utc(*secs);
    if (!text.empty()) info.activation_date = std::move(text);
  }
  return info;
}

}  // namespace

Json DeviceInfo::serialize() const {
  Json v = Json::object();
  v["udid"] = udid;
  v["name"] = name;
  v["model"] = model;
  v["iosVersion"] = ios_version;
  v["accessible"] = accessible;
  v["activationDate"] = json_or_null(activation_date);
  return v;
}

Json ToolStatus::serialize() const {
  Json v = Json::object();
  v["name"] = name;
  v["available"] = available;
  return v;
}

app::CmdResult<std::string> read_device_list(const DeviceListOptions& options) {
  ToolFailure failure;
  ToolRunOptions run;
  run.failure = &failure;
  auto out = options.run("idevice_id", {"-l"}, run);
  if (!out && out.error().code == "device_unavailable" && multiplexer_absent(failure)) return std::string();
  return out;
}

app::CmdResult<std::vector<std::string>> connected_device_ids(const DeviceListOptions& options) {
  auto out = read_device_list(options);
  if (!out) return util::Err{std::move(out).error()};
  return parse_device_ids(*out);
}

app::CmdResult<std::vector<DeviceInfo>> list_devices(const DeviceListOptions& options) {
  auto ids = connected_device_ids(options);
  if (!ids) return util::Err{std::move(ids).error()};
  std::vector<DeviceInfo> devices;
  devices.reserve(ids->size());
  // One phone after another, never two at once.
  for (const auto& udid : *ids) devices.push_back(read_device(udid, options));
  return devices;
}

std::vector<ToolStatus> inspect_environment(const ToolLookup& lookup) {
  std::vector<ToolStatus> out;
  for (const char* name : {"idevice_id", "ideviceinfo", "ideviceinstaller", "ipatool"})
    out.push_back(ToolStatus{name, lookup(name).has_value()});
  return out;
}

std::vector<ToolStatus> inspect_environment() {
  return inspect_environment([](std::string_view name) { return process::find_tool(name); });
}

}  // namespace tamrisk::devices
