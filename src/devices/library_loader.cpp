#include "devices/library_loader.hpp"

#include <dlfcn.h>

#include <utility>

#include "platform/process.hpp"

namespace tamrisk::device_watch {
namespace {

// The sonames the supported releases give a library, newest first: Debian
// bookworm ships libplist 2.2 as libplist-2.0.so.3, trixie libplist 2.6 as
// libplist-2.0.so.4; libimobiledevice is libimobiledevice-1.0.so.6 on both.
std::vector<std::string> sonames(std::string_view base) {
  const std::string b(base);
  if (base == kImobiledevice) return {b + ".so.6"};
  if (base == kPlist) return {b + ".so.4", b + ".so.3"};
  return {b + ".so"};
}

}  // namespace

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

void* Library::symbol(const char* name) const {
  if (!handle_) return nullptr;
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (!sym) ::dlerror();
  return sym;
}

std::vector<std::string> library_candidates(std::string_view base,
                                            const std::optional<std::filesystem::path>& executable) {
  const auto files = sonames(base);
  std::vector<std::string> out;
  if (executable && executable->has_parent_path()) {
    const auto dir = executable->parent_path();
    for (const auto& folder : {dir / "tools" / "x86_64" / "lib", dir / "tools"})
      for (const auto& file : files) out.push_back((folder / file).string());
  }
  // Bare names: the dynamic linker searches the system's library folders.
  out.insert(out.end(), files.begin(), files.end());
  out.push_back(std::string(base) + ".so");
  return out;
}

std::vector<std::string> library_candidates(std::string_view base) {
  return library_candidates(base, platform::current_executable());
}

std::optional<Library> dlopen_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    ::dlerror();
    return std::nullopt;
  }
  return Library(handle);
}

std::optional<Library> load_first(std::span<const std::string> candidates) {
  for (const auto& path : candidates) {
    if (auto lib = dlopen_path(path)) return lib;
  }
  return std::nullopt;
}

std::optional<Library> load_library(std::string_view base) {
  const auto candidates = library_candidates(base);
  return load_first(candidates);
}

std::optional<Library> load_libplist() { return load_library(kPlist); }

}  // namespace tamrisk::device_watch

namespace tamrisk::devices {

using IdeviceNewFn = int(void** device, const char* udid);
using StartFn = int(void* device, void** client, const char* label);

ServiceClient::ServiceClient(ServiceClient&& other) noexcept
    : client_free_(other.client_free_),
      device_free_(other.device_free_),
      library_(std::move(other.library_)),
      client_(std::exchange(other.client_, nullptr)),
      device_(std::exchange(other.device_, nullptr)) {
  other.library_.reset();
}

void ServiceClient::close() {
  if (client_) client_free_(std::exchange(client_, nullptr));
  if (device_) device_free_(std::exchange(device_, nullptr));
  library_.reset();
}

std::optional<ServiceClient> open_service_client(device_watch::Library library, std::string_view udid,
                                                 ServiceNames service) {
  auto* idevice_new = library.resolve<IdeviceNewFn>("idevice_new");
  if (!idevice_new) return std::nullopt;
  auto* idevice_free = library.resolve<ServiceClient::FreeFn>("idevice_free");
  if (!idevice_free) return std::nullopt;
  auto* start = library.resolve<StartFn>(service.start);
  if (!start) return std::nullopt;
  auto* client_free = library.resolve<ServiceClient::FreeFn>(service.free);
  if (!client_free) return std::nullopt;

  const std::string id(udid);
  if (id.find('\0') != std::string::npos) return std::nullopt;

  void* device = nullptr;
  if (idevice_new(&device, id.c_str()) != 0 || device == nullptr) {
    if (device) idevice_free(device);
    return std::nullopt;
  }
  void* client = nullptr;
  if (start(device, &client, kClientLabel) != 0 || client == nullptr) {
    if (client) client_free(client);
    idevice_free(device);
    return std::nullopt;
  }
  return ServiceClient(client_free, idevice_free, std::move(library), client, device);
}

std::optional<ServiceClient> open_service_client(std::string_view udid, ServiceNames service) {
  auto library = device_watch::load_library(device_watch::kImobiledevice);
  if (!library) return std::nullopt;
  return open_service_client(std::move(*library), udid, service);
}

}  // namespace tamrisk::devices
