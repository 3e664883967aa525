#include "devices/device_commands.hpp"

#include "devices/app_list.hpp"
#include "devices/device_watch.hpp"
#include "devices/devices.hpp"
#include "devices/icons.hpp"
#include "devices/preview.hpp"

namespace tamrisk::devices {
namespace {

template <class T>
Json json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.serialize());
  return out;
}

}  // namespace

const std::vector<app::Command>& device_commands() {
  using app::Call;
  using app::Runs;
  static const std::vector<app::Command> table = {
      {"connected_device_ids", Runs::async, [](Call&) { return app::answer(connected_device_ids()); }},
      {"list_devices", Runs::async,
       [](Call&) { return app::answer(list_devices(), [](auto&& list) { return json_list(list); }); }},
      {"inspect_environment", Runs::sync, [](Call&) { return app::ok(json_list(inspect_environment())); }},
      {"device_preview", Runs::async,
       [](Call& c) {
         const auto udid = c.arg<std::string>("udid");
         return app::answer(preview::device_preview(udid), [](std::optional<std::string>&& url) {
           return url ? Json(std::move(*url)) : Json(nullptr);
         });
       }},
      {"start_device_watch", Runs::async,
       [](Call& c) {
         auto state = c.state<device_watch::DeviceWatch>("state");
         shell::AppHandle& app = c.app();
         bool running = false;
         try {
           running = platform::Runtime::get().spawn_blocking([state, &app] { return device_watch::start(*state, app); }).get();
         } catch (...) {
           running = false;
         }
         return app::ok(running);
       }},
      {"get_app_icons", Runs::async,
       [](Call& c) {
         const auto udid = c.arg<std::string>("udid");
         const auto ids = c.arg<std::vector<std::string>>("bundleIds");
         return app::answer(icons::get_app_icons(udid, ids), [](auto&& list) { return json_list(list); });
       }},
      {"list_apps", Runs::async,
       [](Call& c) {
         const auto udid = c.arg<std::string>("udid");
         return app::answer(list_apps(udid), [](auto&& list) { return json_list(list); });
       }},
  };
  return table;
}

}  // namespace tamrisk::devices
