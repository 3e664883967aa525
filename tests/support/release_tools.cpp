/*
 * Packs tar.gz archives in memory through libarchive and makes minisign keys and signatures by
 * running the minisign program. A folder on disk is first turned into a list of entries, which
 * then goes through the same writer as a hand-made list. A key is no more than a folder holding
 * key.pub and key.sec, so these files must stay in place for as long as its public text is read or
 * data is signed. Failures reported by libarchive's calls or by minisign are thrown as
 * runtime_error.
 */
#include "support/release_tools.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "support/test_support.hpp"

namespace tamrisk::test {

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  // libarchive hands over compressed blocks as they fill up; returning n tells it that the whole
  // block was taken.
  auto append = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header ahead of the data, so it must be set before the header is
        // written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A hard link is a regular entry with a link target and no data of its own; its data field
        // names the entry it links to.
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a.get()));
    if (e.type == TarEntry::Type::file && !e.data.empty() &&
        archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
      throw std::runtime_error("archive_write_data failed");
  }
  // Closing writes the end of the tar and the gzip trailer through append, so the string is
  // complete only after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error("archive_write_close failed");
  return out;
}

std::string tar_gz_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<TarEntry> entries;
  // For /tmp/x/App the top is "App", and /tmp/x/App/bin/run becomes "App/bin/run". A path ending
  // in a slash has an empty filename, so pass it without one.
  const std::string top = dir.filename().string();
  entries.push_back({top + "/", TarEntry::Type::dir, "", 0755});
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = top + "/" + e.path().lexically_relative(dir).string();
    const auto mode = static_cast<unsigned>(e.symlink_status().permissions()) & 07777;
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be stored as a folder.
    if (e.is_symlink())
      entries.push_back({name, TarEntry::Type::symlink, fs::read_symlink(e.path()).string(), 0777});
    else if (e.is_directory())
      entries.push_back({name + "/", TarEntry::Type::dir, "", mode});
    else
      entries.push_back({name, TarEntry::Type::file, read_file(e.path()), mode});
  }
  return make_tar_gz(entries);
}

MinisignKey MinisignKey::make(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  MinisignKey k;
  k.dir_ = dir;
  // -W makes the key without a password, so nothing prompts; -f lets a second call replace the
  // pair in the same folder.
  auto r = run_program("/usr/bin/minisign",
                       {"-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err + r.out);
  return k;
}

std::string MinisignKey::public_file_text() const { return read_file(dir_ / "key.pub"); }

std::string MinisignKey::pubkey_setting() const { return platform::base64_encode(public_file_text()); }

std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
  // The names are fixed, so each call replaces the data and signature of the one before; the text
  // returned is the caller's own copy.
  const auto file = dir_ / "signed-data";
  const auto sig = dir_ / "signed-data.minisig";
  write_file(file, data);
  std::vector<std::string> args{"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x", sig.string(),
                                "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  auto r = run_program("/usr/bin/minisign", args);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err + r.out);
  return read_file(sig);
}

}  // namespace tamrisk::test
