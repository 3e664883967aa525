#include "install/presence.hpp"

#include <cctype>

#include "core/tool_lookup.hpp"
#include "devices/tool_runner.hpp"
#include "install/installer_form.hpp"
#include "platform/plist.hpp"

namespace tamrisk::devices {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

app::CmdResult<bool> query_app_presence(const std::string& udid, const std::string& bundle_id) {
  if (!is_valid_udid(udid) || bundle_id.empty() || bundle_id.front() == '-')
    return app::fail("invalid_device", "Некорректное устройство или приложение.");
  const auto program = process::find_tool("ideviceinstaller");
  if (!program) return util::Err{tool_errors::missing_tool()};
  const auto form = install::installer_form(*program);
  auto out = run_device_tool(*program, install::list_arguments(form, udid, bundle_id));
  if (!out) return util::Err{std::move(out).error()};
  return check_app_presence(*out, bundle_id);
}

app::CmdResult<bool> check_app_presence(std::string_view output, std::string_view bundle_id) {
  auto root = platform::plist_parse(output);
  if (!root) return app::fail("invalid_response", "Не удалось проверить наличие приложения на iPhone.");
  if (!platform::plist_is_array(root.get()))
    return app::fail("invalid_response", "Некорректный ответ проверки приложения.");
  const std::uint32_t n = plist_array_get_size(root.get());
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t item = plist_array_get_item(root.get(), i);
    if (!platform::plist_is_dict(item)) continue;
    const auto id = platform::plist_string(platform::plist_dict_value(item, "CFBundleIdentifier"));
    if (!id || *id != bundle_id) continue;
    const auto type = platform::plist_string(platform::plist_dict_value(item, "ApplicationType"));
    if (type && equals_ignoring_ascii_case(*type, "placeholder")) continue;
    if (platform::plist_bool(platform::plist_dict_value(item, "IsPlaceholder")) == true) continue;
    if (platform::plist_bool(platform::plist_dict_value(item, "IsDemotedApp")) == true) continue;
    const auto path = platform::plist_string(platform::plist_dict_value(item, "Path"));
    if (path && !path->empty()) return true;
  }
  return false;
}

}  // namespace tamrisk::devices
