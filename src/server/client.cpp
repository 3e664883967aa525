#include "server/client.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "build_settings.hpp"
#include "platform/crypto.hpp"
#include "update/update.hpp"
#include "util/atomic_file.hpp"
#include "util/json_reader.hpp"
#include "util/unicode.hpp"

namespace tamrisk::server {
namespace {

using app::CommandError;

constexpr std::string_view kApiRoot = "/api/v1";
constexpr std::string_view kPlatform = "linux";
// Deeper answers are refused: nothing the server sends nests this far.
constexpr std::size_t kMaxNesting = 64;

constexpr std::string_view kTimeoutText = "Сервер не ответил вовремя.";
constexpr std::string_view kBadAnswerText = "Сервер вернул некорректный ответ.";
constexpr std::string_view kUntrustedText =
    "Адрес сервера в этой сборке не прошёл проверку. Нужна исправленная версия программы.";
constexpr std::string_view kRateLimitedText = "Сервер ограничил частоту запросов. Повторите через минуту.";
constexpr std::string_view kRefusedText = "Сервер отклонил операцию.";
constexpr std::string_view kUnavailableText = "Сервер недоступен.";
constexpr std::string_view kFileMissingText = "Файл на сервере не найден.";
constexpr std::string_view kFileTooLargeText = "Сервер вернул слишком большой файл.";

ServerError untrusted() { return ServerError{"untrusted_server", 0, std::nullopt}; }

// Settings that test builds may take from the environment; shipped builds
// never read these variables.
std::optional<std::string> test_setting(const char* name) {
  if constexpr (build::kTestBuild) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return std::string(v);
  }
  return std::nullopt;
}

platform::HttpHeaders default_headers() { return {{"x-zembra-platform", std::string(kPlatform)}}; }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) {
  return status > 0 && status <= 0xFFFF ? static_cast<std::uint16_t>(status) : std::uint16_t{0};
}

ServerError transport_error(const platform::HttpError& e) {
  using K = platform::HttpError::Kind;
  if (e.kind == K::timeout) return ServerError{"timeout", 0, std::nullopt};
  if (e.kind == K::bad_url) return untrusted();
  return ServerError{"network", 0, std::nullopt};
}

// The process's client; never destroyed, since tasks may still run at exit.
struct ProcessClient {
  std::mutex mu;
  std::shared_ptr<Client> client;
};
ProcessClient& process_client() {
  static auto* cell = new ProcessClient();
  return *cell;
}

}  // namespace

Settings build_settings() {
  Settings s;
  s.base_url = test_setting("TAMRISK_TEST_SERVER_BASE_URL").value_or(build::kServerBaseUrl);
  s.pin = test_setting("TAMRISK_TEST_SERVER_PIN").value_or(build::kServerPin);
  if (auto ca = test_setting("TAMRISK_TEST_SERVER_CA_FILE")) {
    std::string pem;
    if (!util::read_file(*ca, pem, 1 << 20)) s.ca_pem = std::move(pem);
  }
  return s;
}

util::Result<Pin, ServerError> check_pin(std::string_view pin_text, std::string_view base_url) {
  const Json pin = Json::parse(pin_text, nullptr, false);
  if (pin.is_discarded()) throw std::logic_error("embedded server pin");
  // Only HTTPS servers are trusted, whatever the pin says.
  if (!platform::is_https_url(base_url) || base_url.substr(0, 8) != "https://") return util::Err{untrusted()};
  if (!pin.is_object()) return util::Err{untrusted()};
  const auto url = pin.find("url");
  if (url == pin.end() || !url->is_string()) return util::Err{untrusted()};
  const auto key_text = pin.find("public_key");
  if (key_text == pin.end() || !key_text->is_string()) return util::Err{untrusted()};
  auto key = base64url_decode(key_text->get_ref<const std::string&>());
  if (!key) return util::Err{untrusted()};
  if (url->get_ref<const std::string&>() != base_url) return util::Err{untrusted()};
  const auto algorithm = pin.find("algorithm");
  if (algorithm == pin.end() || *algorithm != "Ed25519") return util::Err{untrusted()};
  if (key->size() != 32) return util::Err{untrusted()};
  const auto key_id = pin.find("key_id");
  const std::string expected_id = platform::sha256_hex(*key).substr(0, 16);
  if (key_id == pin.end() || !key_id->is_string() || key_id->get_ref<const std::string&>() != expected_id)
    return util::Err{untrusted()};
  return Pin{std::string(base_url), expected_id, std::move(*key)};
}

std::optional<std::chrono::milliseconds> retry_delay(const ServerError& error, std::uint64_t attempt) {
  const bool retryable = (error.status == 0 && error.code == "network") || error.status == 429 ||
                         (error.status >= 500 && error.status <= 599);
  if (!retryable || attempt >= 2) return std::nullopt;
  if (error.retry_after) return std::chrono::seconds(std::min<std::uint64_t>(*error.retry_after, 5));
  return std::chrono::milliseconds(attempt == 0 ? 500 : 1500);
}

std::optional<std::uint64_t> retry_after_seconds(const platform::HttpHeaders& headers) {
  const auto value = platform::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  std::string_view v = util::trim_white_space(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Json> parse_answer(std::string_view body, bool mark_repeated_keys) {
  auto v = util::parse_json(body, {.mark_repeated_keys = mark_repeated_keys, .max_depth = kMaxNesting});
  if (!v) return std::nullopt;
  return std::move(*v);
}

CommandError to_command_error(const ServerError& e) {
  auto err = [](std::string_view code, std::string_view text) { return CommandError(std::string(code), std::string(text)); };
  // A refusal is told by its status alone, whatever its body (one over the
  // answer limit among them): callers send again in another form on it.
  if (e.status == 422) return err("refused", kRefusedText);
  if (e.code == "timeout") return err("server", kTimeoutText);
  if (e.code == "invalid_response" || e.code == "response_too_large") return err("server", kBadAnswerText);
  if (e.code == "untrusted_server") return err("server", kUntrustedText);
  if (e.status == 429) return err("server", kRateLimitedText);
  if (e.status >= 1 && e.status <= 499) return err("server", kRefusedText);
  return err("server", kUnavailableText);
}

Hooks process_hooks() {
  Hooks h;
  h.update_word = [] { return app_update::update_header_value(); };
  h.apply_policy = [](const platform::HttpHeaders& headers) { app_update::apply_server_update_policy(headers); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

Client::Client(Settings settings, Hooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

util::Result<std::shared_ptr<const ServerContext>, ServerError> Client::build_context() {
  if (auto ready = context_.load()) return ready;
  auto pin = check_pin(settings_.pin, settings_.base_url);
  if (!pin) return util::Err{std::move(pin).error()};
  platform::HttpClientOptions options;
  options.ca_pem = settings_.ca_pem;
  options.user_agent = "Tamrisk/" TAMRISK_VERSION;
  options.connect_timeout = settings_.connect_timeout;
  options.pool_connections = true;
  options.idle_connection_lifetime = std::chrono::seconds(30);
  std::shared_ptr<const ServerContext> fresh =
      std::make_shared<ServerContext>(ServerContext{pin->url, platform::HttpClient(std::move(options))});
  // The first context published stays; a concurrently built one is dropped.
  std::shared_ptr<const ServerContext> expected;
  if (!context_.compare_exchange_strong(expected, fresh)) return expected;
  return fresh;
}

util::Result<Json, ServerError> Client::send_request(const ServerContext& context,
                                                      const ServerRequest& request) const {
  platform::HttpRequest http;
  http.method = request.method;
  http.url = context.base_url + std::string(kApiRoot) + request.path;
  http.headers = default_headers();
  http.headers.emplace_back("X-Zembra-Update", hooks_.update_word ? hooks_.update_word() : std::string("on"));
  if (request.body) {
    http.body = request.body->dump(-1, ' ', false, Json::error_handler_t::replace);
    http.headers.emplace_back("Content-Type", "application/json");
  }
  http.max_response_bytes = request.limit;
  http.timeout = settings_.request_timeout;

  auto sent = context.client.send(http);
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind != platform::HttpError::Kind::too_large) return util::Err{transport_error(e)};
    if (hooks_.apply_policy) hooks_.apply_policy(e.headers);
    return util::Err{ServerError{"response_too_large", status16(e.status), retry_after_seconds(e.headers)}};
  }
  const auto& response = sent.value();
  if (hooks_.apply_policy) hooks_.apply_policy(response.headers);
  const auto retry_after = retry_after_seconds(response.headers);
  const auto status = status16(response.status);
  auto value = parse_answer(response.body, request.mark_repeated_keys);
  if (is_success(response.status)) {
    if (!value) return util::Err{ServerError{"invalid_response", status, std::nullopt}};
    return std::move(*value);
  }
  std::string code = "rejected";
  if (value && value->is_object()) {
    const auto detail = value->find("detail");
    if (detail != value->end() && detail->is_string()) code = detail->get<std::string>();
  }
  return util::Err{ServerError{std::move(code), status, retry_after}};
}

app::CmdResult<Json> Client::request_with_retry(const ServerRequest& request) {
  auto context = build_context();
  if (!context) return util::Err{to_command_error(context.error())};
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto answer = send_request(*context.value(), request);
    if (answer) return std::move(answer).value();
    // Every request, whatever its method, is retried by the same rule.
    const ServerError& error = answer.error();
    const auto delay = retry_delay(error, attempt);
    if (!delay) return util::Err{to_command_error(error)};
    if (hooks_.sleep && delay->count() > 0) hooks_.sleep(*delay);
  }
}

app::CmdResult<std::string> Client::fetch_file(std::string_view path, std::size_t limit) {
  auto context = build_context();
  if (!context) return util::Err{to_command_error(context.error())};
  platform::HttpRequest http;
  http.url = context.value()->base_url + std::string(kApiRoot) + std::string(path);
  http.headers = default_headers();
  http.max_response_bytes = limit;
  http.timeout = settings_.request_timeout;
  auto unavailable = [] { return app::fail("server", std::string(kUnavailableText)); };
  // Headers are looked at before the body: a failed status never reads it.
  std::optional<long> refused_status;
  bool headers_seen = false;
  http.on_headers = [&](long status, const platform::HttpHeaders& headers) {
    headers_seen = true;
    if (hooks_.apply_policy) hooks_.apply_policy(headers);
    if (!is_success(status)) refused_status = status;
    return is_success(status);
  };
  auto sent = context.value()->client.send(http);
  if (refused_status) return app::fail("server", std::string(kFileMissingText));
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == platform::HttpError::Kind::too_large) {
      if (!headers_seen && hooks_.apply_policy) hooks_.apply_policy(e.headers);
      return app::fail("server", std::string(kFileTooLargeText));
    }
    return unavailable();
  }
  if (!is_success(sent->status)) return app::fail("server", std::string(kFileMissingText));
  return std::move(sent->body);
}

std::shared_ptr<Client> Client::process() {
  auto& cell = process_client();
  std::lock_guard lock(cell.mu);
  if (!cell.client) cell.client = std::make_shared<Client>(build_settings());
  return cell.client;
}

void Client::set_process(std::shared_ptr<Client> client) {
  auto& cell = process_client();
  std::lock_guard lock(cell.mu);
  cell.client = std::move(client);
}

app::CmdResult<Json> request_with_retry(const ServerRequest& request) {
  return Client::process()->request_with_retry(request);
}

app::CmdResult<std::string> fetch_file(std::string_view path, std::size_t limit) {
  return Client::process()->fetch_file(path, limit);
}

}  // namespace tamrisk::server
