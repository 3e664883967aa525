// Package checks of the download side: a package stays on disk only once it
// has been shown to be a sound IPA of the requested application (and version),
// and a sidecar beside it records what it is.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "downloads/downloads.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {

// Success, or the Russian sentence that says why the package was refused.
using VerifyResult = util::Result<util::Unit, std::string>;

// Reads the whole archive once: its directory, every entry's data with its
// CRC-32, and the application's identity and version against the request.
// Entries are checked in parallel where processors are free; the sentence is
// the one a check in directory order would give.
VerifyResult verify_package(const std::filesystem::path& path, const DownloadRequest& request);

// The body of the blocking task that runs the check; owns its inputs.
VerifyResult verify_blocking(std::string path, DownloadRequest request);

// "CFBundleShortVersionString" of the application's Info.plist, as stored.
std::optional<std::string> read_package_version(const std::filesystem::path& path);

// The canonical "softwareVersionExternalIdentifier" of iTunesMetadata.plist.
std::optional<std::string> read_package_external_version(const std::filesystem::path& path);

// A non-negative integer as decimal text, a string as itself; nothing else.
std::optional<std::string> plist_integer_text(plist_t value);

// The record written beside a saved package ("<App Store ID>.json").
struct PackageSidecar {
  std::optional<std::string> account_email;
  std::string app_store_id;
  std::string bundle_id;
  std::uint64_t bytes = 0;
  std::optional<std::string> external_version_id;
  std::string name;
  bool verified = true;
  std::string version;

  // Pretty-printed with a two-space indent, members in byte order of their
  // names, absent optional members left out, no line feed at the end.
  std::string serialize() const;
};

// The sidecar of a verified download: the request's name cleaned and cut to
// 200 characters, its external version id when it has one, else the package's.
PackageSidecar make_sidecar(const DownloadRequest& request, std::uint64_t bytes, std::optional<std::string> version,
                            std::optional<std::string> package_external_version,
                            std::optional<std::string> account_email);

// The sidecar path of a package: the same name with the extension "json".
std::filesystem::path sidecar_path(const std::filesystem::path& package);

// Writes the sidecar beside `package` through a temporary file and a rename,
// so a crash never leaves a half-written sidecar in place.
std::error_code write_sidecar(const std::filesystem::path& package, const PackageSidecar& sidecar);

}  // namespace tamrisk::downloads
