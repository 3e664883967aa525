/*
 * Builds a ZIP package for one app record at one version. write_package first writes a temporary
 * filler file beside the target, then renders two property lists in memory and adds all three to
 * the archive. libzip reads that data and writes the result only when the archive is closed, so
 * the filler and both texts have to outlast the close. Failures come back as error texts, an empty
 * one meaning success.
 */
#include "package.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/plist.hpp"

namespace tamrisk::appstore {
namespace {

using platform::PlistPtr;

void set_string(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// Builds the value from the left: "407" goes 4, 40, 407. Nothing is checked here; read_app in
// store.cpp has already refused ids holding anything but digits.
std::uint64_t decimal(const std::string& digits) {
  std::uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');  // ids are at most 20 digits
  return v;
}

std::string info_plist(const App& app, const Version& version) {
  PlistPtr dict(plist_new_dict());
  set_string(dict.get(), "CFBundleIdentifier", app.bundle_id);
  set_string(dict.get(), "CFBundleShortVersionString", version.display);
  set_string(dict.get(), "CFBundleVersion", version.display);
  set_string(dict.get(), "CFBundleName", app.name);
  // Must equal the name under which write_package stores the filler in the app folder; both take
  // it from bundle_folder_name.
  set_string(dict.get(), "CFBundleExecutable", bundle_folder_name(app));
  return platform::plist_to_xml_text(dict.get());
}

std::string metadata_plist(const App& app, const Version& version, const Account& account) {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "itemId", plist_new_uint(decimal(app.id)));
  set_string(dict.get(), "itemName", app.name);
  set_string(dict.get(), "softwareVersionBundleId", app.bundle_id);
  set_string(dict.get(), "bundleShortVersionString", version.display);
  plist_dict_set_item(dict.get(), "softwareVersionExternalIdentifier", plist_new_uint(decimal(version.external_id)));
  plist_t ids = plist_new_array();
  for (const auto& v : app.versions) plist_array_append_item(ids, plist_new_uint(decimal(v.external_id)));
  plist_dict_set_item(dict.get(), "softwareVersionExternalIdentifiers", ids);
  set_string(dict.get(), "appleId", account.email);
  return platform::plist_to_xml_text(dict.get());
}

// The filler stands in for the executable; its bytes vary so that nothing
// along the way can shrink it.
std::string write_filler(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create the package's executable";
  std::vector<unsigned char> chunk(65536);
  // The fixed seed gives the same bytes for the same size on each run. It must not be zero: shifts
  // and XORs would keep it zero.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t left = size;
  while (left > 0) {
    // For 100000 bytes the rounds are 65536 and 34464; a size of 0 leaves an empty file.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    for (std::size_t i = 0; i < n; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      chunk[i] = static_cast<unsigned char>(state);
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, chunk.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return "cannot write the package's executable";
      }
      done += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  ::close(fd);
  return {};
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

bool add_bytes(zip_t* z, const std::string& name, const std::string& bytes) {
  zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (!src) return false;
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
    // to free.
    zip_source_free(src);
    return false;
  }
  return zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) == 0;
}

}  // namespace

// "My App 2!" becomes "MyApp2", so no slash or dot from the name reaches the archive path. A name
// without ASCII letters or digits becomes "App".
std::string bundle_folder_name(const App& app) {
  std::string out;
  for (char c : app.name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  if (out.empty()) out = "App";
  return out;
}

std::string write_package(const std::filesystem::path& path, const App& app, const Version& version,
                          const Account& account) {
  const std::filesystem::path filler = path.string() + ".bin";
  if (auto err = write_filler(filler, app.fill_bytes); !err.empty()) return err;
  // Removes the filler on each return from here on. Declared before the archive handle, it is
  // destroyed after it.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_filler{filler};

  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!z) return "cannot create the package";
  // libzip reads the buffers when the archive is closed: they must live until then.
  const std::string folder = "Payload/" + bundle_folder_name(app) + ".app/";
  const std::string info = info_plist(app, version);
  const std::string meta = metadata_plist(app, version, account);
  if (zip_dir_add(z.get(), "Payload/", ZIP_FL_ENC_UTF_8) < 0 || zip_dir_add(z.get(), folder.c_str(), ZIP_FL_ENC_UTF_8) < 0 ||
      !add_bytes(z.get(), folder + "Info.plist", info) || !add_bytes(z.get(), "iTunesMetadata.plist", meta))
    return "cannot fill the package";
  zip_source_t* exe = zip_source_file(z.get(), filler.c_str(), 0, -1);
  if (!exe) return "cannot fill the package";
  const zip_int64_t idx = zip_file_add(z.get(), (folder + bundle_folder_name(app)).c_str(), exe, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(exe);
    return "cannot fill the package";
  }
  // Stored uncompressed, the filler takes up its full fill_bytes in the package.
  zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  if (zip_close(z.get()) != 0) return "cannot write the package";
  // A successful zip_close has already freed the handle, so ZipCloser must not discard it again;
  // after a failed close it still has to.
  z.release();
  return {};
}

}  // namespace tamrisk::appstore
