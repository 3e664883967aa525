// Test helpers for the bundled App Store client: a temporary store folder with
// the client's own data folder beside it, and a terminal session that answers
// the sign-in's prompts.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace tamrisk::test {

// The client program built into the bundle's tools folder.
fs::path ipatool_path();
// Runs it to its end; a short run as the program makes them ("--format"
// "json" "--non-interactive" first).
RunResult client(std::vector<std::string> args, bool short_run = true);
// The last line of the text that is JSON (null when none is).
Json last_json_line(const std::string& text);

// A store folder and a cache folder, both private to the test. While the
// object lives, ZEMBRA_IPATOOL_STORE and XDG_CACHE_HOME point at them in this
// process, so the program's own runs of the client use them too.
class AppStoreFolder {
 public:
  AppStoreFolder();
  fs::path store() const { return root_ / "store"; }
  fs::path cache() const { return root_ / "cache"; }
  fs::path sap() const { return cache() / "zembra-ipatool" / "sap"; }
  const fs::path& root() const { return root_.path(); }

  // Writes store.json.
  void write(const Json& store) const;
  // While held, a download stops after its first progress line.
  void hold_downloads(bool held) const;
  // The entries that give a child process these folders.
  std::vector<std::string> env() const;
  // Signs `email` in through the client's own "auth login" (as a person would).
  void sign_in(const std::string& email, const std::string& password,
               const std::optional<std::string>& code = std::nullopt) const;

  // One account and one application that most tests start from.
  static Json account(const std::string& email = "anna@example.com");
  static Json app(const std::string& id = "123", const std::string& bundle_id = "com.example.app");

 private:
  TempFolder root_;
  EnvOverride store_env_;
  EnvOverride cache_env_;
};

// The bundled client's own "auth login" under a terminal, answered as a
// person would (the code when one is given); throws when a prompt does not
// come. `sign_in_through_client` throws when the sign-in fails too.
struct SignInRun {
  int exit_code = -1;
  std::string output;
};
SignInRun run_sign_in(const std::string& email, const std::string& password,
                      const std::optional<std::string>& code = std::nullopt);
void sign_in_through_client(const std::string& email, const std::string& password,
                            const std::optional<std::string>& code = std::nullopt);

// The sign-in refusals that both backends end with the same reason: the
// accounts anna@example.com (password "secret", code "123456"),
// locked@example.com and limited@example.com ("secret"; locked, rate-limited)
// and no nobody@example.com. `phrase` is sought, lower-cased, after the last
// "error=" of the output.
struct SignInRefusal {
  std::string email, password;
  std::optional<std::string> code;
  std::string phrase;
};
const std::vector<SignInRefusal>& sign_in_refusals();
// The output from its last "error=" on, lower-cased (empty without one).
std::string failure_reason(const std::string& output);

// The stand-in of the upstream App Store client (tests/fakes/upstream) with
// its App Store folder, and the bundled client's data folder beside it, all
// private to the test. While the object lives, this process's environment
// points the bundled client at them (and away from any local store), so the
// program's own runs use them too.
class FakeUpstream {
 public:
  FakeUpstream();
  fs::path program() const { return root_ / "bin" / "ipatool"; }
  fs::path apple() const { return root_ / "apple"; }
  fs::path cache() const { return root_ / "cache"; }
  fs::path sap() const { return cache() / "zembra-ipatool" / "sap"; }
  // Upstream's state folder (today's upstream: $XDG_STATE_HOME/ipatool of the
  // home the bundled client gives it) and the file keyring's account in it.
  fs::path state() const { return sap() / "upstream" / ".local" / "state" / "ipatool"; }
  fs::path keyring() const { return state() / "account"; }
  // Upstream's cache (the home the bundled client gives it) and the signing
  // runtime it installs there once its first preparation is done.
  fs::path upstream_cache() const { return sap() / "upstream" / ".cache" / "ipatool"; }
  fs::path runtime_library() const {
    return upstream_cache() / "unicorn" / "2.1.4" / "ddb196ec82b52e502c18e4a34478bf7b9f61c83c2ebaa95c74d8ded45a95da9c" /
           "libunicorn.so.2";
  }
  const fs::path& root() const { return root_.path(); }

  void account(const std::string& email, const std::string& password,
               const std::optional<std::string>& code = std::nullopt, const std::string& failure = "") const;
  // An application with versions {external id, version}, the last the
  // current one, and its package (as the bundled client makes them).
  void app(const std::string& id, const std::string& bundle_id,
           const std::vector<std::pair<std::string, std::string>>& versions = {{"845", "1.0"}, {"846", "1.1"}},
           std::uint64_t fill_bytes = 200000) const;
  // A file of the App Store folder (failure, delay, licensed, version, ...).
  void set(const fs::path& file, const std::string& text) const;
  // Every call's arguments, a line each.
  std::string calls() const;
  // The process ids a list of the stand-in holds ("children.pids",
  // "dbus-daemons"), a line each; none without the list.
  std::vector<int> pids(const std::string& list) const;
  // Whether a process the stand-in left (it sleeps) still runs: on a busy
  // machine its number is soon given to another process, which neither
  // counts nor may be killed.
  static bool left_running(int pid);
  // The entries that give a child process these folders.
  std::vector<std::string> env() const;
  // Signs in through the bundled client's own "auth login" (as a person would).
  void sign_in(const std::string& email, const std::string& password,
               const std::optional<std::string>& code = std::nullopt) const;

 private:
  TempFolder root_;
  EnvOverride upstream_env_;
  EnvOverride apple_env_;
  EnvOverride cache_env_;
  EnvOverride store_env_;
};

// The command-line tool in a bundle of its own under `root`, with the bundled
// client in its tools folder, so the tool lookup finds the client as it would
// beside the application.
Bundle invoke_bundle_with_client(const fs::path& root);
// The same for the window program.
Bundle app_bundle_with_client(const fs::path& root);

// A program on the slave side of a pseudo-terminal.
class PtySession {
 public:
  PtySession(const fs::path& program, const std::vector<std::string>& args);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until the output (since the start) contains `needle`; false when
  // the program ends or the time passes first.
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(300));
  // Writes `line` and a line feed.
  void send(const std::string& line);
  // Sends the program the hang-up signal, as the application ends a sign-in.
  void hang_up();
  // Waits for the end; the exit code, or -1 for a signal.
  int finish(std::chrono::seconds limit = std::chrono::seconds(300));
  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms);
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
};

}  // namespace tamrisk::test
