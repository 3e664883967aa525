// The self-updater: asks the update endpoint for a newer release, downloads
// its package, verifies the package's minisign signature and replaces the
// application bundle with it.
//
// Release manifest (JSON, at the endpoint with "{{target}}" filled in):
//   {"version": "0.14.44", "notes": "...", "pub_date": "2025-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../Zembra.app.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// A 204 answer, or a version not newer than the running one, means no update.
// The package is a tar.gz holding one folder "<Name>.app/" (the bundle); its
// signature's trusted comment must carry a field "version:<version>" (fields
// are separated by tabs or spaces) naming the release's version.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/minisign.hpp"
#include "platform/semver.hpp"
#include "util/result.hpp"

namespace tamrisk::shell {

// One release offered by the update endpoint.
struct Update {
  std::string version;  // its version text, as the manifest gives it
  std::string notes;
  std::string pub_date;
  std::string url;        // the package
  std::string signature;  // the text of its minisign signature file
};

// What the update check loop and the installation rely on; a fake stands in
// for it in tests.
class SelfUpdater {
 public:
  using ChunkFn = std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)>;

  virtual ~SelfUpdater() = default;
  // A newer release, none, or a failure text. `cancel` abandons the request.
  virtual util::Result<std::optional<Update>, std::string> check(const std::atomic<bool>* cancel) = 0;
  // The package bytes; `on_chunk` hears of every piece as it arrives.
  virtual util::Result<std::string, std::string> download(const Update& update, const ChunkFn& on_chunk,
                                                          const std::atomic<bool>* cancel) = 0;
  virtual util::Result<util::Unit, std::string> verify(const Update& update, std::string_view package) = 0;
  // Replaces the bundle with the package's; gives the executable to start.
  virtual util::Result<std::filesystem::path, std::string> install(const Update& update, std::string_view package) = 0;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS addresses; "{{target}}" is filled in
  std::string pubkey;                  // Base64 of the minisign public-key file text
  bool require_signed_version = true;
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path bundle;      // the "*.app" folder that an installation replaces
  std::filesystem::path executable;  // the executable to start afterwards, relative to the bundle
  std::optional<std::string> ca_pem;  // trusted authorities instead of the system store
  std::size_t max_manifest_bytes = std::size_t(1) << 20;
  std::size_t max_package_bytes = std::size_t(1) << 30;
};

class Updater final : public SelfUpdater {
 public:
  // Checks the settings: HTTPS endpoints, a readable public key, a version.
  static util::Result<std::unique_ptr<Updater>, std::string> setup(UpdaterSettings settings);

  util::Result<std::optional<Update>, std::string> check(const std::atomic<bool>* cancel) override;
  util::Result<std::string, std::string> download(const Update& update, const ChunkFn& on_chunk,
                                                  const std::atomic<bool>* cancel) override;
  util::Result<util::Unit, std::string> verify(const Update& update, std::string_view package) override;
  // Verifies again first, so nothing unverified ever reaches the disk; unpacks
  // beside the bundle, swaps the two folders by rename and removes the old one.
  util::Result<std::filesystem::path, std::string> install(const Update& update, std::string_view package) override;

 private:
  Updater(UpdaterSettings settings, platform::MinisignPublicKey key, platform::SemVer current);
  util::Result<std::optional<Update>, std::string> check_endpoint(const std::string& url,
                                                                  const std::atomic<bool>* cancel);

  UpdaterSettings settings_;
  platform::MinisignPublicKey key_;
  platform::SemVer current_;
  platform::HttpClient http_;
};

// True for a name with the extension "app" ("Zembra.app"; not ".app", not "x.App").
bool is_app_bundle_name(const std::filesystem::path& path);

// The release described by a manifest for `target`, or a failure text.
util::Result<Update, std::string> parse_release_manifest(std::string_view json, std::string_view target);

// Swaps two folders of one file system (atomically where the system can).
util::Result<util::Unit, std::string> swap_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tamrisk::shell
