// HTTPS requests on libcurl: certificate verification always on (the system
// trust store, or only the given authorities), no proxies, HTTPS alone (also
// for redirects, which are followed only when a request allows it), a cap on
// the response body, a deadline and a cancel flag.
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
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tamrisk::platform {

// Header fields in the order received; names as sent, values without the
// surrounding white space.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);
bool has_header(const HttpHeaders& headers, std::string_view name);

struct HttpClientOptions {
  // PEM certificates that replace the system trust store (loopback stand-ins
  // in tests); the system store when absent.
  std::optional<std::string> ca_pem;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Keep finished transfers' connections open for later requests of this
  // client (and its copies); a connection idle this long is closed.
  bool pool_connections = false;
  std::chrono::seconds idle_connection_lifetime{30};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // Responses longer than this fail; an announced length is checked first.
  std::size_t max_response_bytes = std::size_t(16) << 20;
  // Whole exchange; zero for none (then bound it with `cancel`).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Redirects to HTTPS addresses followed at most this many times; with 0 a
  // redirect is answered as it came.
  int max_redirects = 0;
  // Called on the requesting thread for every piece of the body, with its
  // length and the announced total length (none when not announced).
  std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)> on_chunk;
  // Called once the final response's header block is complete; returning
  // false abandons the exchange before its body is read.
  std::function<bool(long status, const HttpHeaders& headers)> on_headers;
  // The exchange is abandoned soon after this becomes true.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

struct HttpError {
  enum class Kind { bad_url, network, tls, timeout, too_large, cancelled, redirect, other };
  HttpError() = default;
  HttpError(Kind k, std::string m) : kind(k), message(std::move(m)) {}

  Kind kind = Kind::other;
  std::string message;  // English, for standard-error lines
  // For a response cut off as too large: its status and header fields.
  long status = 0;
  HttpHeaders headers;
  // False only when the failure came before any byte of the request was sent.
  bool request_sent = true;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Runs one exchange to its end; any status code is a response. Safe to call
  // from several threads at once.
  util::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  struct Pool;

 private:
  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;  // idle transfer handles with their connections
};

// True for an absolute "https://" address with a host.
bool is_https_url(std::string_view url);

}  // namespace tamrisk::platform
