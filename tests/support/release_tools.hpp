// Making update releases at test time: tar.gz packages (also deliberately
// malformed ones) and minisign keys and signatures made with the minisign tool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrisk::test {

struct TarEntry {
  enum class Type { file, dir, symlink, hardlink, fifo };
  TarEntry(std::string p, Type t = Type::file, std::string d = "", unsigned m = 0644)
      : path(std::move(p)), type(t), data(std::move(d)), mode(m) {}
  std::string path;
  Type type = Type::file;
  std::string data;  // file content, or the link target
  unsigned mode = 0644;
};

// A gzip-compressed tar archive holding exactly these entries, names unchanged.
std::string make_tar_gz(const std::vector<TarEntry>& entries);
// The folder `dir` under its own name (like tar -C parent name).
std::string tar_gz_folder(const std::filesystem::path& dir);

class MinisignKey {
 public:
  // A new key pair without a password, kept in `dir`.
  static MinisignKey make(const std::filesystem::path& dir);
  std::string public_file_text() const;
  // The form of the build setting: Base64 of the public-key file text.
  std::string pubkey_setting() const;
  // The signature file text for `data` (prehashed, or the legacy form).
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tamrisk::test
