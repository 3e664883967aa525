// A loopback stand-in of the maker's server: HTTPS with a test authority, a
// signing key made for the run (and the pin that names it), the catalog, the
// signed and sealed key resolve, the sightings, the icon uploads and the icon
// files, the computer descriptions and the history (uploads, numbers, paged
// lists) under "/api/v1". Tests can
// queue canned answers (failures, delays, Retry-After, oversized chunked
// bodies) and headers sent with every answer (the update policy).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/server.hpp"
#include "support/https_stand_in.hpp"
#include "util/json.hpp"

namespace tamrisk::test {

struct CannedAnswer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  CannedAnswer(int status_ = 200, std::string body_ = {}, Headers headers_ = {},
               std::chrono::milliseconds delay_ = {}, bool chunked_ = false)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), delay(delay_), chunked(chunked_) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before answering
  bool chunked = false;                // sent without a length, in pieces
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  int remote_port = 0;                         // tells connections apart
};

// Ways the stand-in spoils its resolve answers.
enum class ResolveTamper {
  none,
  payload_byte,   // one byte of the signed payload changed after signing
  signature,      // the signature cut to 63 bytes
  key_id,         // another key id
  client_key,     // sealed to another client key
  aad,            // sealed under other additional data
  truncated_tag,  // the tag's last byte cut off
  zero_server_key,
  unknown_key,    // an application under a key the request did not name
  duplicate_member,  // the plaintext's "apps" given twice
  bad_store_id,   // an App Store ID with a leading zero
};
ResolveTamper resolve_tamper_named(std::string_view name);  // throws for an unknown name

// Client hooks that send the "on" update word, ignore the policy headers and
// skip the waits between attempts.
server::Hooks quiet_hooks();

// Apple's lookup service ("/lookup?id=A,B&country=..") on `server`: every
// App Store ID is found except those in `absent`.
void serve_store_lookup(httplib::Server& server, std::set<std::string> absent);

class MakerServer {
 public:
  explicit MakerServer(const TestCertificates& certs = TestCertificates::shared());
  MakerServer(const MakerServer&) = delete;
  MakerServer& operator=(const MakerServer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // The pin document naming this server's signing key and base URL.
  std::string pin() const;
  const std::string& public_key() const { return public_key_; }  // 32 raw bytes
  const std::string& private_key_pem() const { return private_key_pem_; }
  // The Ed25519 signature of `message` by this server's key (64 bytes).
  std::string sign(std::string_view message) const;
  // A signed answer {"key_id", "payload", "signature"}: the payload's compact
  // JSON in base64url, signed after `domain`.
  Json signed_envelope(const Json& payload, std::string_view domain) const;
  // Client settings that trust this server, with short time-outs for tests.
  server::Settings settings() const;

  // The catalog served at "/catalog": an object with "revision", "groups" and
  // "apps". A request whose since equals the revision gets "unchanged".
  void set_catalog(Json catalog);
  // What "/catalog/resolve" answers for a catalog key; keys without one are
  // left out of the answer.
  void set_resolution(const std::string& key, const std::string& bundle_id, const std::string& app_store_id);
  void clear_resolutions();
  // Resolutions for every application of a `sample_catalog`: com.example.appN, 100N.
  void resolve_sample_catalog(std::size_t count);
  void set_resolve_tamper(ResolveTamper tamper);
  // Seconds added to the issue time of resolve answers.
  void set_resolve_clock_offset(std::int64_t seconds);

  // Bundle ids the sightings answer asks icons for (all reported ones when unset).
  void set_need_icons(std::optional<std::vector<std::string>> ids);
  // An icon file served under its SHA-256 name; returns the name.
  std::string add_icon(const std::string& png);
  // Icons uploaded so far, by bundle id (decoded PNG bytes).
  std::map<std::string, std::string> uploaded_icons() const;

  // The history the server holds, as received (later uploads of an id replace
  // earlier ones), and the computer descriptions sent to it.
  std::vector<Json> history_runs() const;
  std::vector<Json> history_attempts() const;
  std::vector<Json> computer_infos() const;
  // Entries the list answers serve, placed as if uploaded.
  void add_history_run(Json run);
  void add_history_attempt(Json attempt);
  // The transfer number the server gave an attempt id (numbers start at 1).
  std::optional<std::uint64_t> number_of(const std::string& id) const;

  // The next `times` requests whose target starts with `prefix` (after
  // "/api/v1") get `answer` in place of the normal one.
  void queue(const std::string& prefix, CannedAnswer answer, int times = 1);
  // Header fields added to every answer.
  void set_extra_headers(std::vector<std::pair<std::string, std::string>> headers);

  std::vector<RecordedRequest> requests() const;
  // Requests whose target (after "/api/v1") starts with `prefix`.
  std::vector<RecordedRequest> requests(const std::string& prefix) const;

  // Stops answering; the port is closed.
  void stop();

  // The catalog key of the i-th sample application.
  static std::string sample_key(std::size_t i);
  // A catalog answer with `count` valid applications.
  static Json sample_catalog(std::size_t count, const std::string& revision);
  // A small valid PNG (signature, then `filler`).
  static std::string sample_png(const std::string& filler);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer_normally(const RecordedRequest& r, const httplib::Request& req, httplib::Response& res);
  // The signed envelope for one resolve request body; nothing for a bad body.
  std::optional<Json> resolve_answer(const std::string& body) const;

  std::string public_key_;
  std::string private_key_pem_;
  std::string ca_pem_;
  mutable std::mutex mu_;
  Json catalog_;
  std::optional<std::vector<std::string>> need_icons_;
  std::map<std::string, std::pair<std::string, std::string>> resolutions_;
  ResolveTamper tamper_ = ResolveTamper::none;
  std::int64_t clock_offset_ = 0;
  std::map<std::string, std::string> icons_;     // name -> bytes
  std::map<std::string, std::string> uploaded_;  // bundle id -> bytes
  std::vector<Json> history_runs_;
  std::vector<Json> history_attempts_;
  std::vector<Json> computer_infos_;
  std::map<std::string, std::uint64_t> numbers_;
  std::vector<std::pair<std::string, CannedAnswer>> queued_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopped_{false};
  HttpsStandIn stand_in_;  // last: stops before the state it reads goes
};

}  // namespace tamrisk::test
