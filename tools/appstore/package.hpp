// Application packages generated from the store's records: a ZIP archive with
// Payload/<name>.app/Info.plist, a filler executable beside it, and
// iTunesMetadata.plist at the root, as the App Store hands them out.
#pragma once

#include <filesystem>
#include <string>

#include "store.hpp"

namespace tamrisk::appstore {

// Writes the package of `app` at `version` for the signed-in `account` to
// `path`. The error text is empty on success.
std::string write_package(const std::filesystem::path& path, const App& app, const Version& version,
                          const Account& account);

// A folder name made of the application's name (letters and digits only).
std::string bundle_folder_name(const App& app);

}  // namespace tamrisk::appstore
