// The bundled client's second backend: the real App Store through an
// installed upstream client (majd/ipatool 2.4 or newer: Apple takes no older
// release's sign-in). Each invocation the application makes is translated
// into upstream's command, and upstream's answers and failures into the lines
// the application reads. Upstream is found by the setting
// ZEMBRA_IPATOOL_UPSTREAM (a path) or as "ipatool" on PATH; it keeps its
// sign-in in its file keyring under the client's private data folder (sap),
// locked by a passphrase made once and kept there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "util/result.hpp"

namespace tamrisk::appstore::upstream {

// Serves one invocation (the local store is absent). Without an upstream
// client every answer says that no App Store connection is set up.
int serve(const cli::Options& options);

// Where upstream is: the setting, else the first "ipatool" on PATH that is not
// this program. Neither the program nor its folder may be writable by group
// or others, and it must belong to root or to the user. The error is the
// Russian reason shown to the user.
util::Result<std::filesystem::path, std::string> find_upstream();

}  // namespace tamrisk::appstore::upstream
