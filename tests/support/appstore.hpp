// Test helpers for the bundled App Store client: a temporary store folder with
// the client's own data folder beside it, and a terminal session that answers
// the sign-in's prompts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace tamrisk::test {

// The client program built into the bundle's tools folder.
fs::path ipatool_path();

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
  bool wait_for(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20));
  // Writes `line` and a line feed.
  void send(const std::string& line);
  // Waits for the end; the exit code, or -1 for a signal.
  int finish(std::chrono::seconds limit = std::chrono::seconds(20));
  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms);
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
};

}  // namespace tamrisk::test
