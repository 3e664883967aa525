// Unpacking a gzip-compressed tar archive into a folder, refusing whatever
// could reach outside it: absolute paths, ".." components, links that lead
// out, entries beneath a symbolic link, and special files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamrisk::platform {

// Unpacks `archive` (tar.gz bytes) into the existing, empty folder `into`.
// Regular files keep their permission bits without set-id, sticky and
// group/other write bits; folders are 0755; symbolic links are created last.
// On failure `into` may hold part of the content: the caller removes it.
util::Result<util::Unit, std::string> unpack_tar_gz(std::string_view archive, const std::filesystem::path& into);

}  // namespace tamrisk::platform
