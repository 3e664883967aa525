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
  Kind kind = Kind::other;
  std::string message;  // English, for standard-error lines
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Runs one exchange to its end; any status code is a response.
  util::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

// True for an absolute "https://" address with a host.
bool is_https_url(std::string_view url);

}  // namespace tamrisk::platform
