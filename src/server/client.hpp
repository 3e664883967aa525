// The client of the maker's server: its pinned settings, the one shared
// connection pool, single JSON exchanges with their failures classified, the
// bounded retry loop whose last failure becomes a Russian command error, and
// plain file downloads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "platform/http.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::server {

// The failure of one exchange.
struct ServerError {
  // "network", "timeout", "response_too_large", "invalid_response",
  // "rejected", "untrusted_server", or the server's own "detail" text.
  std::string code;
  std::uint16_t status = 0;  // 0: no HTTP answer
  std::optional<std::uint64_t> retry_after;
};

struct ServerRequest {
  std::string method = "GET";
  std::string path;  // begins with "/", below "/api/v1"; may carry a query
  std::optional<Json> body;
  std::size_t limit = 0;  // largest answer body accepted, in bytes
  // A member that repeats a key of its object is kept beside the first under
  // a marked name (util::kRepeatedKeyMark), for readers whose records refuse
  // a key given twice; otherwise the last value stands.
  bool mark_repeated_keys = false;
};

// Where the server is and how it is trusted.
struct Settings {
  std::string base_url;  // "https://host", no trailing "/"
  std::string pin;       // the pinned JSON document
  // Certificates that replace the system trust store (loopback stand-ins).
  std::optional<std::string> ca_pem;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};
};

// The build's settings; test builds may take them from TAMRISK_TEST_SERVER_BASE_URL,
// TAMRISK_TEST_SERVER_PIN and TAMRISK_TEST_SERVER_CA_FILE.
Settings build_settings();

// The pinned signing key of the server.
struct Pin {
  std::string url;
  std::string key_id;      // 16 lowercase hexadecimal digits
  std::string public_key;  // 32 raw bytes (Ed25519)
};

// Checks the pin against itself and the base URL. A pin that is not JSON is a
// defect of the build: throws std::logic_error("embedded server pin").
util::Result<Pin, ServerError> check_pin(std::string_view pin_text, std::string_view base_url);

// base64url without padding; trailing bits must be zero.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

struct ServerContext {
  std::string base_url;
  platform::HttpClient client;
};

// How long to wait before the next attempt after `error` on attempt `attempt`
// (0 for the first), or nothing when the failure is final.
std::optional<std::chrono::milliseconds> retry_delay(const ServerError& error, std::uint64_t attempt);

// The whole seconds of a usable "Retry-After" field, if any.
std::optional<std::uint64_t> retry_after_seconds(const platform::HttpHeaders& headers);

// A server answer read as JSON, with its nesting bounded; nothing when it
// does not parse. `mark_repeated_keys`: as in ServerRequest.
std::optional<Json> parse_answer(std::string_view body, bool mark_repeated_keys = false);

// Checks a signed answer {"key_id", "payload", "signature"} against the
// pinned key of `pin_text`: the signature covers `domain` followed by the
// decoded payload. The payload's JSON value, or "untrusted_answer" with the
// reason. The signature is checked before the payload is parsed; a payload
// giving a member name twice is refused. A pin that is not JSON is a defect of
// the build: throws std::logic_error("embedded server pin").
app::CmdResult<Json> verify_envelope(const Json& envelope, std::string_view domain, std::string_view pin_text);

// The command error a final exchange failure becomes.
app::CommandError to_command_error(const ServerError& error);

// What the client needs of the rest of the program.
struct Hooks {
  std::function<std::string()> update_word;                         // "X-Zembra-Update"
  std::function<void(const platform::HttpHeaders&)> apply_policy;  // every answer's headers
  std::function<void(std::chrono::milliseconds)> sleep;             // waits between attempts
};
// Self-update's header word and policy, real sleeps.
Hooks process_hooks();

class Client {
 public:
  explicit Client(Settings settings, Hooks hooks = process_hooks());

  const Settings& settings() const { return settings_; }

  // The shared context, built on first success; a failure is not remembered.
  util::Result<std::shared_ptr<const ServerContext>, ServerError> build_context();

  // One exchange; never retries.
  util::Result<Json, ServerError> send_request(const ServerContext& context, const ServerRequest& request) const;

  // Up to three exchanges with waits between them.
  app::CmdResult<Json> request_with_retry(const ServerRequest& request);

  // GET of a file below the API root; no retry.
  app::CmdResult<std::string> fetch_file(std::string_view path, std::size_t limit);

  // Waits as the client waits between attempts (callers that try again).
  void pause(std::chrono::milliseconds d) const {
    if (hooks_.sleep) hooks_.sleep(d);
  }

  // The client every command uses (built from `build_settings` on first use).
  static std::shared_ptr<Client> process();
  // Replaces it (tests and tools pointing at a stand-in).
  static void set_process(std::shared_ptr<Client> client);

 private:
  Settings settings_;
  Hooks hooks_;
  std::atomic<std::shared_ptr<const ServerContext>> context_;
};

// The process client's operations.
app::CmdResult<Json> request_with_retry(const ServerRequest& request);
app::CmdResult<std::string> fetch_file(std::string_view path, std::size_t limit);

}  // namespace tamrisk::server
