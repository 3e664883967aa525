// ipatool: the App Store command-line client shipped in the bundle. It speaks
// the invocations the application makes of an App Store client and answers
// them from a local store (see store.hpp), so every account and download
// feature can be tried and tested without Apple. A client that talks to the
// real App Store takes its place as a program named "ipatool" in
// Zembra.app/tools/x86_64/bin.
//
//   ipatool [--format json|text] [--non-interactive] auth info|login|revoke
//   ipatool prepare
//   ipatool [--format json] download --app-id ID --platform iphone --output PATH [--external-version-id ID]
//   ipatool [--format json] list-versions --app-id ID --platform iphone
//   ipatool [--format json] get-version-metadata --app-id ID --external-version-id ID
//
// The store folder is $ZEMBRA_IPATOOL_STORE, by default
// $XDG_DATA_HOME/zembra-ipatool/store (file "store.json"). The sign-in is kept
// in the client's own folder $XDG_CACHE_HOME/zembra-ipatool/sap (private).
// While the store folder holds a file "hold", a download stops after its first
// progress line (ten minutes at most): a test looks at a download under way
// however busy the machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "package.hpp"
#include "platform/folders.hpp"
#include "store.hpp"
#include "upstream.hpp"
#include "upstream_run.hpp"
#include "util/atomic_file.hpp"

namespace fs = std::filesystem;
using tamrisk::appstore::Account;
using tamrisk::appstore::App;
using tamrisk::appstore::Store;
using tamrisk::appstore::Version;
using OJson = nlohmann::ordered_json;

namespace {

using namespace tamrisk::appstore::cli;

// A relative path counts as unset, just like an empty value, so the store's place cannot depend on
// the folder the program was started in.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// The first usable source wins. The client's own variable names the store folder itself, while the
// data folder and the home folder get the sub-folders added. With none of them the result is
// empty, which load_store() treats as having no local store.
std::optional<fs::path> store_dir() {
  if (auto p = env_path("ZEMBRA_IPATOOL_STORE")) return p;
  if (auto p = env_path("XDG_DATA_HOME")) return *p / "zembra-ipatool" / "store";
  if (auto home = tamrisk::platform::home_dir()) return *home / ".local" / "share" / "zembra-ipatool" / "store";
  return std::nullopt;
}

// Three outcomes for main(): not present hands the command to the upstream client, present with an
// error ends the run with that error, and present with an empty error means `store` can be used.
struct Loaded {
  bool present = false;  // a store folder with "store.json": the local store serves
  Store store;
  std::string error;
};

// Only a missing file means "no local store". An unreadable or damaged one still counts as
// present, so the command stops with a message instead of going to the real App Store.
Loaded load_store() {
  auto dir = store_dir();
  if (!dir) return {};
  std::string bytes;
  const auto file = *dir / "store.json";
  if (auto ec = tamrisk::util::read_file(file, bytes, tamrisk::appstore::kMaxStoreBytes + 1)) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return {true, {}, "cannot read the local store " + file.string() + ": " + ec.message()};
  }
  auto parsed = tamrisk::appstore::parse_store(bytes);
  if (!parsed.store) return {true, {}, "the local store " + file.string() + " is damaged: " + parsed.error};
  return {true, std::move(*parsed.store), {}};
}

// The signed-in account, or null.
const Account* signed_in(const Store& store) {
  auto sap = sap_dir();
  if (!sap) return nullptr;
  auto text = read_text(*sap / "account.json", 65536);
  if (!text) return nullptr;
  // With exceptions off, broken JSON gives a discarded value that is not an object, so a damaged
  // file reads as signed out.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object() || !v.contains("email") || !v["email"].is_string()) return nullptr;
  // The file holds only the e-mail, so the account must still be in the store: one taken out of it
  // is signed out as well.
  return store.find_account(v["email"].get<std::string>());
}

// The store's `auth_info` value picks a staged behaviour before the sign-in is looked at, so these
// cases work the same signed in or out. Any other value falls through to the normal answer.
int auth_info(const Store& store) {
  if (store.auth_info == "silent") return 0;
  if (store.auth_info == "hang") {
    // 3600 sleeps of one second: the command stays silent for about an hour, then exits with 1.
    for (int i = 0; i < 3600; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 1;
  }
  if (store.auth_info == "flood") {
    const std::string line(1023, 'x');
    // 1024 lines of 1023 characters and a line end make exactly 1 MiB. If standard output is a
    // pipe that nobody drains, the writes block, and the line on standard error comes only after
    // the flush.
    for (int i = 0; i < 1024; ++i) std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::fputs("flood done\n", stderr);
    return 0;
  }
  if (store.auth_info == "keychain") return fail("failed to get account: keychain is locked");
  const Account* a = signed_in(store);
  if (a == nullptr) return fail(kSignedOut);
  OJson out;
  out["directoryServicesIdentifier"] = a->dsid;
  out["email"] = a->email;
  out["name"] = a->name;
  // The key is written even without a storefront, as null, so the answer has the same shape for
  // each account.
  out["storeFront"] = a->storefront ? OJson(*a->storefront) : OJson(nullptr);
  out["success"] = true;
  print_json(out);
  return 0;
}

// Removing a file that does not exist sets no error, so revoking while signed out succeeds too.
// Only the sign-in goes: the files prepare() keeps in the same folder stay.
int auth_revoke(const Store& store) {
  if (store.revoke_fails) return fail("failed to revoke credentials: keychain is locked");
  if (auto sap = sap_dir()) {
    std::error_code ec;
    fs::remove(*sap / "account.json", ec);
    if (ec) return fail("failed to revoke credentials: " + ec.message());
  }
  print_json(OJson{{"success", true}});
  return 0;
}

// Both answers are read before the account is looked up, so an unknown e-mail and a wrong password
// look the same: same prompts, same refusal. The order of the checks matters: "rate_limit" and
// "no_answer" strike whatever the password, "locked" only once it matched. Nothing is saved until
// every check has passed.
int auth_login(const Store& store) {
  auto email = read_answer("Enter Apple ID: ", false, true);
  if (!email) return login_failed("no Apple ID given");
  auto password = read_answer("Enter password: ", true);
  if (!password) return login_failed("no password given");
  const Account* a = store.find_account(*email);
  if (a != nullptr && a->login_failure == "rate_limit")
    return login_failed(kLoginRateLimit);
  if (a != nullptr && a->login_failure == "no_answer") return login_failed(kLoginNoAnswer);
  if (a == nullptr || a->password != *password)
    return login_failed(kWrongPassword);
  if (a->login_failure == "locked") return login_failed(kLoginLocked);
  if (a->code) {
    // The code is read with echo on and without trimming, so a space typed after it makes it a
    // wrong code.
    auto code = read_answer("Enter 2FA code: ", false);
    if (!code) return login_failed("no verification code given");
    if (*code != *a->code) return login_failed(kWrongCode);
  }
  // The sign-in is just this file with the e-mail, which signed_in() reads back in later runs; the
  // password is not written.
  auto sap = sap_dir();
  if (!sap || !ensure_private_dir(*sap) ||
      !write_private(*sap / "account.json", OJson{{"email", a->email}}.dump() + "\n"))
    return login_failed(kLoginKeyring);
  print_line("success=true");
  return 0;
}

// Fails the first `prepare_failures` runs, then succeeds. The count lives in a file because each
// attempt is a new process: with 2 failures asked for, the runs find 0, 1 and 2, and the third
// passes. Success does not reset it. Errors here are JSON on standard output, in either format,
// not lines from fail().
int prepare(const Store& store) {
  auto sap = sap_dir();
  if (!sap || !ensure_private_dir(*sap)) {
    print_json(OJson{{"error", "disk"}});
    return 1;
  }
  const auto counter = *sap / "prepare-attempts";
  std::uint64_t attempts = 0;
  // A missing counter file, or one that does not start with a number, counts as 0 attempts.
  if (auto t = read_text(counter, 64)) attempts = std::strtoull(t->c_str(), nullptr, 10);
  const std::uint64_t total = store.prepare_total;
  print_json(OJson{{"done", 0}, {"total", total}});
  if (attempts < store.prepare_failures) {
    write_private(counter, std::to_string(attempts + 1));
    print_json(OJson{{"error", store.prepare_error}});
    return 1;
  }
  // Multiplying before dividing makes the last step land on the total exactly: a total of 10 gives
  // 2, 5, 7, 10.
  for (int step = 1; step <= 4; ++step) print_json(OJson{{"done", total * step / 4}, {"total", total}});
  // The marker is written before "ready" is printed, so a run that cannot store it ends in an
  // error instead.
  if (!write_private(*sap / "prepared", "1\n")) {
    print_json(OJson{{"error", "disk"}});
    return 1;
  }
  print_json(OJson{{"ready", true}});
  return 0;
}

// Checks shared by the commands that ask about one application.
struct Target {
  // Both pointers are set in any Target that find_target() returns.
  const Account* account = nullptr;
  const App* app = nullptr;
};

// `code` is set only when the result is empty, and callers return it as the exit status: 2 for a
// bad command line, 1 for the rest. The order decides which message wins: signed out is reported
// before a missing --app-id. --platform may be left out.
std::optional<Target> find_target(const Store& store, const Options& o, int& code) {
  const Account* a = signed_in(store);
  if (a == nullptr) {
    code = fail("not logged in: sign in with \"auth login\" first");
    return std::nullopt;
  }
  auto id = o.flags.find("--app-id");
  if (id == o.flags.end()) {
    code = fail("--app-id is required", 2);
    return std::nullopt;
  }
  if (auto p = o.flags.find("--platform"); p != o.flags.end() && p->second != "iphone") {
    code = fail("unsupported platform \"" + p->second + "\"", 2);
    return std::nullopt;
  }
  const App* app = store.find_app(id->second);
  if (app == nullptr) {
    code = fail("item not found");
    return std::nullopt;
  }
  if (!tamrisk::appstore::has_licence(*app, a->email)) {
    code = fail("license required: this app has not been purchased with this account");
    return std::nullopt;
  }
  // Of the app's staged failures only this one is common to the callers; they handle values such
  // as "network" themselves, at the point where each should strike.
  if (app->failure == "rate_limit") {
    code = fail("too many requests (http 429)");
    return std::nullopt;
  }
  return Target{a, app};
}

// Without the flag the last version in the list is taken, which needs a list that is not empty.
// Null means that the id asked for is not there.
const Version* find_version(const App& app, const Options& o) {
  auto it = o.flags.find("--external-version-id");
  if (it == o.flags.end()) return &app.versions.back();
  // Ids are compared as text, so leading zeros are dropped first: "00123" finds "123", and "000"
  // becomes "0", as one digit is always kept. The view points into `o.flags`.
  std::string_view want = it->second;
  while (want.size() > 1 && want.front() == '0') want.remove_prefix(1);
  for (const auto& v : app.versions)
    if (v.external_id == want) return &v;
  return nullptr;
}

// Ids are printed in store order, so the last one is what download() takes when no version is
// named.
int list_versions(const Store& store, const Options& o) {
  int code = 0;
  auto t = find_target(store, o, code);
  if (!t) return code;
  if (t->app->failure == "network") return fail("network error: connection reset by peer");
  OJson ids = OJson::array();
  for (const auto& v : t->app->versions) ids.push_back(v.external_id);
  print_json(OJson{{"bundleID", t->app->bundle_id}, {"externalVersionIdentifiers", ids}, {"success", true}});
  return 0;
}

int version_metadata(const Store& store, const Options& o) {
  // Checked here because find_version() would otherwise quietly answer for the last version.
  if (!o.flags.contains("--external-version-id")) return fail("--external-version-id is required", 2);
  int code = 0;
  auto t = find_target(store, o, code);
  if (!t) return code;
  if (t->app->failure == "network") return fail("network error: connection reset by peer");
  const Version* v = find_version(*t->app, o);
  if (v == nullptr) return fail("this version is no longer available");
  print_json(OJson{{"displayVersion", v->display}, {"externalVersionID", v->external_id}, {"success", true}});
  return 0;
}

void hold_while_asked() {
  const auto dir = store_dir();
  if (!dir) return;
  std::error_code ec;
  // 6000 waits of 100 ms make the ten minutes. If the check itself fails, the file counts as
  // absent and the wait ends.
  for (int i = 0; i < 6000 && fs::exists(*dir / "hold", ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The package is first built in a temporary folder, then copied to the output in pieces to act as
// a transfer. The output path is not opened before the package is complete, so a refusal or a
// failed build leaves an existing file as it was. Later failures leave a partial file behind.
int download(const Store& store, const Options& o) {
  auto out_it = o.flags.find("--output");
  if (out_it == o.flags.end() || out_it->second.empty()) return fail("--output is required", 2);
  int code = 0;
  auto t = find_target(store, o, code);
  if (!t) return code;
  const App& app = *t->app;
  // These refusals come before the version lookup, so they win over a version that does not exist.
  if (app.failure == "unavailable") return fail("the item is temporarily unavailable");
  if (app.failure == "delisted") return fail("platform version lookup returned no results");
  if (app.failure == "not_available") return fail("the item is not available in this storefront");
  const Version* version = find_version(app, o);
  if (version == nullptr) return fail("this version is no longer available");

  auto tmp = tamrisk::platform::TempDir::create("ipatool");
  if (!tmp) return fail("cannot create a temporary folder");
  const auto built = tmp->path() / "package.ipa";
  if (auto err = tamrisk::appstore::write_package(built, app, *version, *t->account); !err.empty())
    return fail(err);

  const int in = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_it->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return fail("cannot write the output file " + out_it->second);
  }
  struct stat st {};
  ::fstat(in, &st);
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // A dropped connection comes half way through.
  const std::uint64_t stop_at = app.failure == "network" ? total / 2 : total;
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> chunk(65536);
  std::uint64_t done = 0;
  // Starts at -1 so that the first piece prints a line even when it is still at 0%.
  int last_percent = -1;
  while (done < stop_at) {
    // Capped so that the copy ends exactly at `stop_at`: a package of 100,000 bytes goes as 65,536
    // and 34,464, but as a single piece of 50,000 when the network is to fail.
    const ssize_t n = ::read(in, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), stop_at - done)));
    if (n <= 0) break;
    // write() may take only part of the piece, so it repeats from where it got to; an interrupted
    // call is retried at the same place.
    for (ssize_t w = 0; w < n;) {
      const ssize_t k = ::write(out, chunk.data() + w, static_cast<std::size_t>(n - w));
      if (k < 0) {
        if (errno == EINTR) continue;
        ::close(in);
        ::close(out);
        return fail("cannot write the output file: " + std::string(std::strerror(errno)));
      }
      w += k;
    }
    done += static_cast<std::uint64_t>(n);
    // The delay applies to each piece, so a bigger package takes longer: 160 pieces at 50 ms add 8
    // seconds.
    if (app.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(app.delay_ms));
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    // One line per new whole percent: small packages skip values, such as 65% then 100%, and large
    // ones copy several pieces between lines.
    if (percent != last_percent) {
      const bool first = last_percent < 0;
      last_percent = percent;
      print_line(progress_line(done, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
      if (first) hold_while_asked();
    }
  }
  ::close(in);
  // Success is reported only once the data has been synced to the file.
  const bool synced = ::fsync(out) == 0;
  ::close(out);
  // Must come before the size check: a staged drop also leaves `done` short and would be reported
  // as a write error.
  if (app.failure == "network") return fail("network error: connection reset by peer");
  if (done != total || !synced) return fail("cannot write the output file " + out_it->second);
  if (o.json) print_json(OJson{{"output", out_it->second}, {"success", true}});
  else print_line("success=true");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tamrisk::appstore::upstream::note_starter();
  // Answered before the options are parsed, since parse_options() would take "--version" for a
  // flag that lacks its value. It counts only as the sole argument.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    print_line(kBundledVersion);
    return 0;
  }
  auto options = parse_options(argc, argv);
  // The output format is not set yet, so this usage message is plain text even with "--format
  // json".
  if (!options || options->words.empty()) return usage();
  set_json(options->json);
  const auto& w = options->words;
  auto loaded = load_store();
  // Without a local store, the App Store itself serves through an installed
  // upstream client (or the answers say that none is set up).
  if (!loaded.present) return tamrisk::appstore::upstream::serve(*options);
  if (!loaded.error.empty()) {
    // Whoever runs "prepare" reads its errors as JSON on standard output, so a bad store is
    // reported there too.
    if (w[0] == "prepare") {
      print_json(OJson{{"error", loaded.error}});
      return 1;
    }
    return fail(loaded.error);
  }
  const Store& store = loaded.store;
  // Word counts must match exactly: an unknown or extra word falls through to the usage message
  // and exit status 2.
  if (w[0] == "auth" && w.size() == 2) {
    if (w[1] == "info") return auth_info(store);
    if (w[1] == "login") return auth_login(store);
    if (w[1] == "revoke") return auth_revoke(store);
  }
  if (w.size() == 1) {
    if (w[0] == "prepare") return prepare(store);
    if (w[0] == "download") return download(store, *options);
    if (w[0] == "list-versions") return list_versions(store, *options);
    if (w[0] == "get-version-metadata") return version_metadata(store, *options);
  }
  return usage();
}
