// What both backends of the bundled client share: the command line, the way
// answers and failures are printed, the terminal prompts of the sign-in and
// the client's private data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrisk::appstore::cli {

using OJson = nlohmann::ordered_json;

// What this program answers to "--version": a copy of it met where upstream
// is sought names itself so.
inline constexpr const char* kBundledVersion = "zembra-ipatool: the application's own App Store client";

inline constexpr const char* kSignedOut =
    "failed to get account: failed to get item: The specified item could not be found in the keyring";

// Sign-in refusals as the App Store's own end: the reason follows "error=".
inline constexpr const char* kWrongPassword = "Apple failure -5000: the Apple ID or password was not accepted";
inline constexpr const char* kWrongCode = "the verification code was not accepted";
inline constexpr const char* kLoginRateLimit = "http 429: too many sign-in attempts, try again later";
inline constexpr const char* kLoginNoAnswer = "unexpected response from apple";
inline constexpr const char* kLoginLocked = "this Apple ID has been locked for security reasons";
inline constexpr const char* kLoginKeyring = "could not save the sign-in in the keyring";
inline constexpr const char* kLoginSignInFiles = "the sign-in files could not be downloaded";
inline constexpr const char* kLoginSignInFilesLimited =
    "the sign-in files could not be downloaded: apple limits these downloads for now";

struct Options {
  bool json = false;
  std::vector<std::string> words;              // command words
  std::map<std::string, std::string> flags;  // "--app-id" -> value
};
std::optional<Options> parse_options(int argc, char** argv);

// Failures are JSON lines on standard error in JSON mode ("--format json").
void set_json(bool json);
void print_line(const std::string& line);
void print_json(const OJson& v);
int fail(const std::string& message, int code = 1);
int login_failed(const std::string& reason);
int usage();

// One answer line from the terminal (echo off when `secret`), as it was typed:
// only its line end is removed, and white space at both ends only with
// `trim` (an e-mail; a password may begin or end with a space). Nothing at
// the end of input, or once `stop` says so (it is asked while no key comes).
std::optional<std::string> read_answer(const char* prompt, bool secret, bool trim = false,
                                       const std::function<bool()>& stop = {});

// A progress line the application reads: "downloading 42% (1.2/2.9 MB,
// 0.8 MB/s)"; without a total, only the bytes so far.
std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total, double seconds);

// The client's private data folder ($XDG_CACHE_HOME/zembra-ipatool/sap);
// folders of sign-in data are made and kept 0700.
std::optional<std::filesystem::path> sap_dir();
bool ensure_private_dir(const std::filesystem::path& dir);
bool write_private(const std::filesystem::path& path, const std::string& bytes);
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t max);

}  // namespace tamrisk::appstore::cli
