/*
 * Runs HTTPS exchanges as blocking libcurl transfers. HttpClient::send checks the address, takes a
 * handle, sets its options and lets curl call on_header, on_body and on_progress, which share one
 * Exchange on send's stack. A callback that stops the transfer first sets a flag there, because
 * curl reports just a general code, and error_for reads the flag to tell the causes apart. With
 * pooling, copies of a client share one Pool guarded by a mutex, and a handle is reset on its
 * return so that no option or pointer of one request reaches the next.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tamrisk::platform {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Strips line ends too, since curl passes header lines with theirs: a bare "\r\n" becomes empty,
// which is how on_header spots the end of a header block.
std::string_view trim_ows(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  bool overflow = false;
  bool cancelled = false;
  bool refused = false;  // by on_headers
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the stored body stays within the cap: with a cap of 10 and 8
  // bytes held, 2 more pass and 3 fail. This also covers bodies whose length was not announced.
  if (ex->response.body.size() + n > ex->request->max_response_bytes) {
    ex->overflow = true;
    return 0;  // makes curl fail with a write error
  }
  ex->response.body.append(data, n);
  if (ex->request->on_chunk) {
    // curl reports -1 for an unknown length, which leaves total empty.
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<std::uint64_t>(length);
    ex->request->on_chunk(n, total);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Each response of a redirect chain starts with its status line; only the
  // last response's fields are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    ex->response.headers.clear();
    return n;
  }
  if (trim_ows(line).empty() && ex->request->on_headers) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    // Informational 1xx responses end with a blank line as well; they are passed over here.
    if (status >= 200 && !ex->request->on_headers(status, ex->response.headers)) {
      ex->refused = true;
      return 0;  // makes curl fail with a write error
    }
    return n;
  }
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return n;  // folded or blank
  const auto colon = line.find(':');
  // Without an on_headers callback the blank line that ends the block also leaves here, as it has
  // no colon.
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl calls this during quiet
// periods too, so a cancel is noticed even when no data arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->cancel != nullptr && ex->request->cancel->load()) {
    ex->cancelled = true;
    return 1;
  }
  return 0;
}

HttpError error_for(CURLcode code, const Exchange& ex, const char* detail) {
  using K = HttpError::Kind;
  std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    // on_header and on_body both stop curl with this code; the flags in ex say which one did. With
    // neither set it falls through to Kind::other.
    case CURLE_WRITE_ERROR:
      if (ex.refused) return {K::cancelled, "response refused after its header"};
      if (ex.overflow)
        return {K::too_large, "response larger than " + std::to_string(ex.request->max_response_bytes) + " bytes"};
      break;
    case CURLE_FILESIZE_EXCEEDED:
      return {K::too_large, "announced response length exceeds " +
                                std::to_string(ex.request->max_response_bytes) + " bytes"};
    case CURLE_ABORTED_BY_CALLBACK:
      if (ex.cancelled) return {K::cancelled, "request cancelled"};
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return {K::timeout, text};
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address was checked before; only a redirect gets here.
      return {K::redirect, "redirect to a non-HTTPS address refused: " + text};
    case CURLE_TOO_MANY_REDIRECTS:
      return {K::redirect, text};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return {K::tls, text};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {K::network, text};
    default:
      break;
  }
  return {K::other, text};
}

}  // namespace

// Idle transfer handles: each keeps its own connection cache, so handing one
// back after a transfer keeps its connection warm for the next request.
struct HttpClient::Pool {
  // Limits the idle handles, not the transfers: ten sends at once may use ten handles, of which
  // eight are kept afterwards and two cleaned up.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  // Hands out the handle returned last, whose connection has had the least time to go stale. A new
  // one is created outside the lock, and may be null.
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  // The reset must come before the push: the handle still points at the finished send's Exchange
  // and error buffer, and another thread may take it as soon as the lock is released.
  void give_back(CURL* c) {
    curl_easy_reset(c);  // keeps the live connections and TLS sessions
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }
};

// The view points into `headers` and is valid only while that list is left unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name).has_value(); }

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return false;
  const char host_start = url[scheme.size()];
  return host_start != '/' && host_start != '?' && host_start != '#';
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  if (options_.pool_connections) pool_ = std::make_shared<Pool>();
}

util::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  using K = HttpError::Kind;
  if (!is_https_url(request.url)) return util::Err{HttpError{K::bad_url, "not an HTTPS address"}};
  // The length 5 is needed because the set begins with a NUL, at which a plain literal would end.
  // A NUL inside the address would cut it short in c_str() below.
  if (request.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos)
    return util::Err{HttpError{K::bad_url, "malformed address"}};

  Pool* pool = pool_.get();
  auto release = [pool](CURL* h) {
    if (pool != nullptr)
      pool->give_back(h);
    else
      curl_easy_cleanup(h);
  };
  // unique_ptr skips its deleter for null, so a failed creation never reaches release.
  std::unique_ptr<CURL, decltype(release)> handle(pool != nullptr ? pool->take() : curl_easy_init(), release);
  if (!handle) return util::Err{HttpError{K::other, "cannot create a transfer"}};
  CURL* c = handle.get();

  Exchange ex;
  ex.request = &request;
  ex.curl = c;
  char detail[CURL_ERROR_SIZE] = {0};

  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers)
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  // curl copies each header string but not the list, which therefore has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(header_list, &curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound with several threads
  // sending at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Neither the environment's proxy variables nor a default proxy apply.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options_.ca_pem) {
    // CURL_BLOB_COPY makes curl take its own copy, so the local blob may go and the const_cast
    // leads to no write.
    curl_blob blob{const_cast<char*>(options_.ca_pem->data()), options_.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // Drops the default certificate folder, which would otherwise still add authorities to the
    // given ones.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (pool != nullptr)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_lifetime.count()));
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  if (header_list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);

  // A GET with a body takes the other branch: POSTFIELDS turns the transfer into a POST, and
  // CUSTOMREQUEST puts the word GET back on the request line.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      // The explicit size lets the body contain NUL bytes. curl does not copy the data, so
      // request.body must stay unchanged during the transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // Progress callbacks are off by default; without this on_progress would not run and `cancel`
  // would go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  if (request.cancel != nullptr && request.cancel->load()) return util::Err{HttpError{K::cancelled, "request cancelled"}};
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    HttpError e = error_for(code, ex, detail);
    long sent = 0;
    // When the query itself fails, request_sent keeps its default of true, the cautious answer for
    // a caller deciding whether to repeat a request.
    if (curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK) e.request_sent = sent > 0;
    if (e.kind == K::too_large) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &e.status);
      e.headers = std::move(ex.response.headers);
    }
    return util::Err{std::move(e)};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // A member is not moved implicitly on return, so without std::move the whole body would be
  // copied.
  return std::move(ex.response);
}

}  // namespace tamrisk::platform
