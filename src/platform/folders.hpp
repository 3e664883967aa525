// Standard folders of the user's session (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tamrisk::platform {

inline constexpr std::string_view kAppIdentifier = "app.tamrisk.desktop";

std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME (or ~/.local/share) followed by the application identifier.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME (or ~/.cache).
std::optional<std::filesystem::path> cache_dir();
// Base folder for private temporary folders: $XDG_RUNTIME_DIR, $TMPDIR or /tmp.
std::filesystem::path temp_base_dir();

// A private folder (mode 0700) created with mkdtemp; removed with its contents
// when the object goes away.
class TempDir {
 public:
  static std::optional<TempDir> create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tamrisk::platform
