// libimobiledevice and the libplist it works with, loaded at run time: where
// they are looked for, how one is loaded and its functions resolved, and the
// opening of one lockdown service of one phone. libimobiledevice is not linked
// at build time, so without it only the features that need it fail (the
// program itself links libplist for its own parsing).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::device_watch {

inline constexpr std::string_view kImobiledevice = "libimobiledevice-1.0";
inline constexpr std::string_view kPlist = "libplist-2.0";

// An owned dlopen handle, closed with dlclose when the object goes away.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // The address of the exact symbol `name`, or null (the error text is dropped).
  void* symbol(const char* name) const;

  // The function `name` with the C signature F, or null.
  template <class F>
  F* resolve(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

  // The first of `preferred` and `fallback` that resolves: newer releases of
  // the libraries renamed a few functions that Debian's still call otherwise.
  template <class F>
  F* resolve_either(const char* preferred, const char* fallback) const {
    if (F* f = resolve<F>(preferred)) return f;
    return resolve<F>(fallback);
  }

 private:
  void* handle_ = nullptr;
};

// The paths to try for a library, in order: the bundle's tools/x86_64/lib,
// then tools beside the executable (in each, the sonames the releases give
// the library as file names, newest first), then the system's libraries by
// those sonames, then by the unversioned name (which only a -dev package
// provides). The bundle entries are left out when the executable's path is
// unknown.
std::vector<std::string> library_candidates(std::string_view base);
std::vector<std::string> library_candidates(std::string_view base,
                                            const std::optional<std::filesystem::path>& executable);

// dlopen with RTLD_LAZY | RTLD_LOCAL; nothing when it fails or the path holds a NUL byte.
std::optional<Library> dlopen_path(const std::string& path);

// The first candidate that loads; later ones are not tried.
std::optional<Library> load_first(std::span<const std::string> candidates);

std::optional<Library> load_library(std::string_view base);
std::optional<Library> load_libplist();

}  // namespace tamrisk::device_watch

namespace tamrisk::devices {

// The start and free functions of one lockdown service.
struct ServiceNames {
  const char* start;
  const char* free;
};
inline constexpr ServiceNames kInstallationProxy{"instproxy_client_start_service", "instproxy_client_free"};
inline constexpr ServiceNames kSpringBoardServices{"sbservices_client_start_service", "sbservices_client_free"};

// The label libimobiledevice passes to the phone for every client we start.
inline constexpr const char* kClientLabel = "Tamrisk";

// A started service client of one phone. Owns the client, the device and the
// library; closing releases them in that order, exactly once.
class ServiceClient {
 public:
  using FreeFn = int(void*);

  ServiceClient(FreeFn* client_free, FreeFn* device_free, device_watch::Library library, void* client, void* device)
      : client_free_(client_free),
        device_free_(device_free),
        library_(std::move(library)),
        client_(client),
        device_(device) {}
  ServiceClient(ServiceClient&& other) noexcept;
  ServiceClient& operator=(ServiceClient&&) = delete;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  ~ServiceClient() { close(); }

  void* client() const { return client_; }
  const device_watch::Library& library() const { return *library_; }

  // Client free, then idevice_free, then dlclose.
  void close();

 private:
  FreeFn* client_free_;
  FreeFn* device_free_;
  std::optional<device_watch::Library> library_;
  void* client_;
  void* device_;
};

// Loads libimobiledevice and opens the service for the phone `udid`. Nothing on
// any failure, after releasing whatever was acquired.
std::optional<ServiceClient> open_service_client(std::string_view udid, ServiceNames service);

// The same with a library already loaded (which is closed on failure).
std::optional<ServiceClient> open_service_client(device_watch::Library library, std::string_view udid,
                                                 ServiceNames service);

}  // namespace tamrisk::devices
