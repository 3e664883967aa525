/*
 * Finds a newer release, fetches its package and puts it in place of the installed application
 * bundle. `setup` checks the settings and builds the object; `check` then asks the endpoints for a
 * manifest and yields an `Update`, which the caller passes on to `download` and, with the
 * downloaded bytes, to `install`. Installing verifies the signature first, unpacks into a staging
 * folder beside the bundle and exchanges the two folders. Failures come back as texts in the
 * result.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/tarball.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::shell {
namespace {

namespace fs = std::filesystem;
using util::Err;

constexpr int kMaxRedirects = 5;
constexpr auto kManifestTimeout = std::chrono::seconds(60);

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The signed-version rule: exactly one "version:" field, naming `version`.
bool names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view key = "version:";
  int found = 0;
  bool match = false;
  std::size_t start = 0;
  // With `<=`, the last field is handled when `end` is the comment's size; `start` then becomes
  // size + 1 and the loop ends. For version 1.2.0, "timestamp:5 version:1.2.0" gives one hit and a
  // match, while a further "version:1.3.0" makes `found` 2 and the answer false. Doubled
  // separators just give empty fields.
  while (start <= comment.size()) {
    auto end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    const auto field = comment.substr(start, end - start);
    if (field.rfind(key, 0) == 0) {
      ++found;
      match = field.substr(key.size()) == version;
    }
    start = end + 1;
  }
  return found == 1 && match;
}

// Removes the folder on whichever way the scope is left, early error returns included. The error
// code overload keeps a failed removal from throwing out of the destructor.
struct TempFolderGuard {
  fs::path path;
  ~TempFolderGuard() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// Accepts "Foo.app", but not ".app" (nothing before the dot), "Foo.app.bak" (last extension
// counts) or a path ending in a slash, whose file name is empty.
bool is_app_bundle_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "app") == 0;
}

util::Result<Update, std::string> parse_release_manifest(std::string_view text, std::string_view target) {
  const auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return Err{std::string("manifest: not a JSON object")};
  const Json& doc = *parsed;
  // Null means the field is unusable: not a string, or required but absent or JSON null. An
  // optional field that is absent or null becomes an empty text instead, so the caller can tell it
  // from one of the wrong type.
  auto text_field = [](const Json& obj, const char* key, bool required) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return required ? std::nullopt : std::optional<std::string>("");
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Update u;
  const auto version = text_field(doc, "version", true);
  // `check_endpoint` parses this version again and dereferences the result untested, which relies
  // on this check.
  if (!version || !platform::SemVer::parse(*version)) return Err{std::string("manifest: no valid version")};
  u.version = *version;
  const auto notes = text_field(doc, "notes", false);
  const auto date = text_field(doc, "pub_date", false);
  if (!notes || !date) return Err{std::string("manifest: notes and pub_date must be texts")};
  u.notes = *notes;
  u.pub_date = *date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return Err{std::string("manifest: no platforms")};
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return Err{"manifest: no package for " + std::string(target)};
  const auto url = text_field(*entry, "url", true);
  if (!url || !platform::is_https_url(*url)) return Err{std::string("manifest: the package address is not HTTPS")};
  u.url = *url;
  // The manifest carries the signature's text wrapped in Base64. Just the wrapping is undone here;
  // `verify` parses the text itself.
  const auto sig = text_field(*entry, "signature", true);
  const auto sig_text = sig ? platform::base64_decode(*sig) : std::nullopt;
  if (!sig_text) return Err{std::string("manifest: the signature is not Base64")};
  u.signature = *sig_text;
  return u;
}

util::Result<util::Unit, std::string> swap_folders(const fs::path& a, const fs::path& b) {
  // The exchange is one atomic step, so both names exist throughout and no moment passes without a
  // bundle at its path.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return util::Unit{};
  // These three codes say that the kernel or file system lacks the exchange. Other errors, such as
  // missing permission, are reported without trying the renames below.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return Err{"cannot swap " + a.string() + " and " + b.string() + ": " + std::strerror(errno)};
  // File systems without an atomic exchange: three renames, undone on failure.
  const fs::path aside = a.parent_path() / (a.filename().string() + ".aside");
  if (::rename(b.c_str(), aside.c_str()) != 0) return Err{"cannot move " + b.string() + ": " + std::strerror(errno)};
  if (::rename(a.c_str(), b.c_str()) != 0) {
    // Saved because the rename that puts `b` back may overwrite errno before the message is built.
    const int e = errno;
    ::rename(aside.c_str(), b.c_str());
    return Err{"cannot move " + a.string() + ": " + std::strerror(e)};
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) return Err{"cannot move " + aside.string() + ": " + std::strerror(errno)};
  return util::Unit{};
}

// `http_` reads `settings_`, not the parameter, which has been moved from by then. Members are
// initialised in the order the class declares them, so `settings_` has to be declared ahead of
// `http_`.
Updater::Updater(UpdaterSettings settings, platform::MinisignPublicKey key, platform::SemVer current)
    : settings_(std::move(settings)),
      key_(std::move(key)),
      current_(std::move(current)),
      http_(platform::HttpClientOptions{settings_.ca_pem, "Zembra/" + settings_.current_version + " (" + settings_.target + ")",
                                        std::chrono::seconds(30)}) {}

util::Result<std::unique_ptr<Updater>, std::string> Updater::setup(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return Err{std::string("no update endpoint configured")};
  for (auto& e : settings.endpoints) {
    // The placeholder is filled in before the HTTPS check, so the address tested is the one later
    // requested.
    e = replace_all(e, "{{target}}", settings.target);
    if (!platform::is_https_url(e)) return Err{"update endpoint is not HTTPS: " + e};
  }
  auto current = platform::SemVer::parse(settings.current_version);
  if (!current) return Err{"running version is not a semantic version: " + settings.current_version};
  if (settings.pubkey.empty()) return Err{std::string("no update public key configured")};
  const auto key_text = platform::base64_decode(settings.pubkey);
  if (!key_text) return Err{std::string("update public key is not Base64")};
  auto key = platform::parse_minisign_public_key(*key_text);
  if (!key) return Err{"update " + key.error()};
  return std::unique_ptr<Updater>(new Updater(std::move(settings), std::move(key).value(), std::move(*current)));
}

// Has three outcomes: an error when the endpoint gave no usable answer, an empty optional when
// there is nothing newer, or the update. Status 204 counts as nothing newer.
util::Result<std::optional<Update>, std::string> Updater::check_endpoint(const std::string& url,
                                                                         const std::atomic<bool>* cancel) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.max_response_bytes = settings_.max_manifest_bytes;
  req.timeout = kManifestTimeout;
  req.max_redirects = kMaxRedirects;
  req.cancel = cancel;
  auto resp = http_.send(req);
  if (!resp) return Err{"manifest request failed: " + resp.error().message};
  if (resp->status == 204) return std::optional<Update>();
  if (resp->status != 200) return Err{"manifest request failed: HTTP " + std::to_string(resp->status)};
  auto update = parse_release_manifest(resp->body, settings_.target);
  if (!update) return Err{std::move(update).error()};
  // Equal versions count as up to date: when 1.4.0 is running, an offer of 1.4.0 or 1.3.9 gives an
  // empty optional and 1.4.1 gives an update.
  if (*platform::SemVer::parse(update->version) <= current_) return std::optional<Update>();
  return std::optional<Update>(std::move(update).value());
}

util::Result<std::optional<Update>, std::string> Updater::check(const std::atomic<bool>* cancel) {
  std::string last;
  for (const auto& url : settings_.endpoints) {
    auto r = check_endpoint(url, cancel);
    // The first endpoint that answers decides, even if it says there is no update; later ones are
    // asked after an error. If all fail, the last error is returned.
    if (r) return r;
    last = std::move(r).error();
  }
  return Err{std::move(last)};
}

// Returns the body as received, with no signature check; `install` does that before it uses the
// bytes.
util::Result<std::string, std::string> Updater::download(const Update& update, const ChunkFn& on_chunk,
                                                         const std::atomic<bool>* cancel) {
  platform::HttpRequest req;
  req.url = update.url;
  req.max_response_bytes = settings_.max_package_bytes;
  req.timeout = std::chrono::milliseconds(0);  // bounded by the caller's cancel flag
  req.max_redirects = kMaxRedirects;
  req.on_chunk = on_chunk;
  req.cancel = cancel;
  auto resp = http_.send(req);
  if (!resp) return Err{"download failed: " + resp.error().message};
  if (resp->status != 200) return Err{"download failed: HTTP " + std::to_string(resp->status)};
  return std::move(resp->body);
}

util::Result<util::Unit, std::string> Updater::verify(const Update& update, std::string_view package) {
  auto sig = platform::parse_minisign_signature(update.signature);
  if (!sig) return Err{std::move(sig).error()};
  auto comment = platform::minisign_verify(key_, *sig, package);
  if (!comment) return Err{std::move(comment).error()};
  // A valid signature shows who signed the package, not which release it is. The version in the
  // manifest is therefore compared with the one in the signed comment: a package signed as
  // "version:1.2.0" but offered as 1.3.0 is refused when the setting is on.
  if (settings_.require_signed_version && !names_version(*comment, update.version))
    return Err{"signature: the trusted comment does not name version " + update.version};
  return util::Unit{};
}

util::Result<fs::path, std::string> Updater::install(const Update& update, std::string_view package) {
  // Comes before any disk access, so a package that fails verification is not unpacked.
  if (auto v = verify(update, package); !v) return Err{std::move(v).error()};
  const fs::path& bundle = settings_.bundle;
  if (bundle.empty() || !is_app_bundle_name(bundle) || settings_.executable.empty())
    return Err{std::string("install: no application bundle to replace")};

  // The new bundle is unpacked beside the old one, so the swap is a rename on
  // one file system.
  std::string hidden(1, '.');  // appended: "." + std::string warns falsely in g++ 12 at -O3
  // For "Foo.app" the template is ".Foo.app.update-XXXXXX"; mkdtemp replaces the X's in place, so
  // `tmpl` holds the real path afterwards.
  hidden += bundle.filename().string();
  hidden += ".update-XXXXXX";
  std::string tmpl = (bundle.parent_path() / hidden).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Err{"install: cannot create a folder beside " + bundle.string() + ": " + std::strerror(errno)};
  TempFolderGuard staging{fs::path(tmpl)};

  if (auto r = platform::unpack_tar_gz(package, staging.path); !r) return Err{"install: " + r.error()};

  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging.path, ec)) top.push_back(e.path());
  // The size test comes first because `top[0]` needs an entry. symlink_status does not follow
  // links, so a link named like a bundle is refused, as is a package with a second top-level entry
  // beside the bundle.
  if (ec || top.size() != 1 || !is_app_bundle_name(top[0]) || !fs::is_directory(fs::symlink_status(top[0])))
    return Err{std::string("install: the package does not hold exactly one application bundle")};
  const fs::path fresh = top[0];
  // The new bundle must hold the program at the same relative path as the configured one, as a
  // regular file its owner may execute. Testing this before the swap leaves the installed bundle
  // untouched on failure.
  const auto exe_status = fs::status(fresh / settings_.executable, ec);
  if (ec || !fs::is_regular_file(exe_status) || (exe_status.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return Err{"install: the package holds no executable " + settings_.executable.string()};

  // The installed path keeps its name whatever the bundle in the package is called, so the path
  // returned below is built from `bundle`.
  if (auto r = swap_folders(fresh, bundle); !r) return Err{"install: " + r.error()};
  // `fresh` now names the old bundle; the guard removes it with the staging folder.
  return bundle / settings_.executable;
}

}  // namespace tamrisk::shell
