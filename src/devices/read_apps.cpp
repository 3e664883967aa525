#include "devices/read_apps.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "devices/library_loader.hpp"
#include "devices/udid.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace tamrisk::computer_info {
namespace {

using PlistFromXmlFn = void(const char* xml, std::uint32_t length, void** node);
using PlistToXmlFn = void(void* node, char** xml, std::uint32_t* length);
using PlistFreeFn = void(void* node);
using MemFreeFn = void(void* text);
using LookupFn = int(void* client, void* appids, void* options, void** result);

constexpr std::string_view kLookupOptions =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>ApplicationType</key>\n"
    "\t<string>User</string>\n"
    "\t<key>ShowPlaceholders</key>\n"
    "\t<true/>\n"
    "\t<key>ReturnAttributes</key>\n"
    "\t<array>\n"
    "\t\t<string>CFBundleIdentifier</string>\n"
    "\t\t<string>CFBundleDisplayName</string>\n"
    "\t\t<string>CFBundleName</string>\n"
    "\t\t<string>CFBundleShortVersionString</string>\n"
    "\t\t<string>iTunesMetadata</string>\n"
    "\t\t<string>IsPlaceholder</string>\n"
    "\t\t<string>IsDemotedApp</string>\n"
    "\t\t<string>ApplicationType</string>\n"
    "\t\t<string>Path</string>\n"
    "\t\t<string>SignerIdentity</string>\n"
    "\t</array>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace

void exit_child(ChildModeExit code) { std::_Exit(static_cast<int>(code)); }

std::optional<std::vector<std::string>> child_arguments() {
  const auto& line = platform::command_line();
  std::vector<std::string> args;
  for (std::size_t i = 2; i < line.size(); ++i) {
    if (!util::is_valid_utf8(line[i])) return std::nullopt;
    args.push_back(line[i]);
  }
  return args;
}

bool write_stdout(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view lookup_options_xml() { return kLookupOptions; }

std::optional<std::string> read_app_list(std::string_view udid) {
  auto client = devices::open_service_client(udid, devices::kInstallationProxy);
  if (!client) return std::nullopt;
  auto plist = device_watch::load_libplist();
  if (!plist) return std::nullopt;  // the client closes on the way out

  auto* from_xml = plist->resolve<PlistFromXmlFn>("plist_from_xml");
  auto* to_xml = from_xml ? plist->resolve<PlistToXmlFn>("plist_to_xml") : nullptr;
  auto* node_free = to_xml ? plist->resolve<PlistFreeFn>("plist_free") : nullptr;
  // libplist 2.2 frees the text of plist_to_xml with plist_to_xml_free.
  auto* mem_free = node_free ? plist->resolve_either<MemFreeFn>("plist_mem_free", "plist_to_xml_free") : nullptr;
  auto* lookup = mem_free ? client->library().resolve<LookupFn>("instproxy_lookup") : nullptr;
  if (!lookup) return std::nullopt;

  void* options = nullptr;
  from_xml(kLookupOptions.data(), static_cast<std::uint32_t>(kLookupOptions.size()), &options);
  if (!options) return std::nullopt;
  void* result = nullptr;
  const int rc = lookup(client->client(), nullptr, options, &result);
  node_free(options);
  if (rc != 0 || !result) {
    if (result) node_free(result);
    return std::nullopt;
  }

  char* xml = nullptr;
  std::uint32_t length = 0;
  to_xml(result, &xml, &length);
  node_free(result);
  if (!xml) return std::nullopt;
  std::optional<std::string> out;
  if (length <= kMaxAppListBytes) out.emplace(xml, length);
  mem_free(xml);
  // libplist, then the client, the device and libimobiledevice are released
  // here, before anything is written.
  return out;
}

void read_apps_child() {
  auto args = child_arguments();
  if (!args || args->size() != 1 || !devices::is_valid_udid(args->front())) exit_child(ChildModeExit::bad_arguments);
  auto list = read_app_list(args->front());
  if (!list) exit_child(ChildModeExit::unreadable);
  if (!write_stdout(*list)) exit_child(ChildModeExit::output_failed);
}

}  // namespace tamrisk::computer_info
