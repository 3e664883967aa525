#include "fakes/maker_server/maker_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/crypto.hpp"

namespace tamrisk::test {
namespace {

constexpr std::string_view kApiRoot = "/api/v1";

std::string base64url(std::string_view bytes) { return server::base64url_encode(bytes); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void send_answer(const CannedAnswer& a, httplib::Response& res) {
  res.status = a.status;
  add_header_fields(res, a.headers);
  if (!a.chunked) {
    res.set_content(a.body, "application/json");
    return;
  }
  auto body = std::make_shared<std::string>(a.body);
  res.set_chunked_content_provider("application/json", [body](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
    return sink.write(body->data() + offset, n);
  });
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!platform::random_bytes(reinterpret_cast<std::uint8_t*>(out.data()), n))
    throw std::runtime_error("the stand-in has no random bytes");
  return out;
}

platform::X25519Key key_of(std::string_view bytes) {
  platform::X25519Key k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

std::string text_of(const platform::X25519Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

server::Hooks quiet_hooks() {
  server::Hooks h;
  h.update_word = [] { return std::string("on"); };
  h.apply_policy = [](const platform::HttpHeaders&) {};
  h.sleep = [](std::chrono::milliseconds) {};
  return h;
}

void serve_store_lookup(httplib::Server& server, std::set<std::string> absent) {
  server.Get("/lookup", [absent = std::move(absent)](const httplib::Request& req, httplib::Response& res) {
    Json results = Json::array();
    std::istringstream ids(req.get_param_value("id"));
    for (std::string id; std::getline(ids, id, ',');) {
      if (id.empty() || id.size() > 19 || id.find_first_not_of("0123456789") != std::string::npos || absent.count(id)) continue;
      results.push_back({{"wrapperType", "software"}, {"trackId", std::stoull(id)}, {"trackName", "App " + id}});
    }
    res.set_content(Json{{"resultCount", results.size()}, {"results", results}}.dump(), "text/javascript; charset=utf-8");
  });
}

ResolveTamper resolve_tamper_named(std::string_view name) {
  static const std::pair<std::string_view, ResolveTamper> names[] = {
      {"none", ResolveTamper::none},
      {"payload_byte", ResolveTamper::payload_byte},
      {"signature", ResolveTamper::signature},
      {"key_id", ResolveTamper::key_id},
      {"client_key", ResolveTamper::client_key},
      {"aad", ResolveTamper::aad},
      {"truncated_tag", ResolveTamper::truncated_tag},
      {"zero_server_key", ResolveTamper::zero_server_key},
      {"unknown_key", ResolveTamper::unknown_key},
      {"duplicate_member", ResolveTamper::duplicate_member},
      {"bad_store_id", ResolveTamper::bad_store_id},
  };
  for (const auto& [n, t] : names)
    if (n == name) return t;
  throw std::invalid_argument("unknown resolve tamper " + std::string(name));
}

MakerServer::MakerServer(const TestCertificates& certs) : ca_pem_(certs.ca_pem()), stand_in_(certs) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make the stand-in's signing key");
  std::size_t len = 32;
  public_key_.resize(32);
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key_.data()), &len);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  private_key_pem_.assign(data, static_cast<std::size_t>(n));

  catalog_ = sample_catalog(2, std::string(64, 'a'));
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  stand_in_.server().Get(".*", handler);
  stand_in_.server().Post(".*", handler);
  stand_in_.server().Put(".*", handler);
  stand_in_.start();
}

std::string MakerServer::base_url() const { return stand_in_.url(""); }

std::string MakerServer::pin() const {
  Json pin = Json::object();
  pin["algorithm"] = "Ed25519";
  pin["key_id"] = platform::sha256_hex(public_key_).substr(0, 16);
  pin["public_key"] = base64url(public_key_);
  pin["protocol"] = "zembra.catalog.v1";
  pin["url"] = base_url();
  return pin.dump();
}

std::string MakerServer::sign(std::string_view message) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_key_pem_.data(), static_cast<int>(private_key_pem_.size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("the stand-in cannot sign");
  return sig;
}

Json MakerServer::signed_envelope(const Json& payload, std::string_view domain) const {
  const std::string bytes = payload.dump();
  return Json{{"key_id", platform::sha256_hex(public_key_).substr(0, 16)},
              {"payload", base64url(bytes)},
              {"signature", base64url(sign(std::string(domain) + bytes))}};
}

server::Settings MakerServer::settings() const {
  server::Settings s;
  s.base_url = base_url();
  s.pin = pin();
  s.ca_pem = ca_pem_;
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(10);
  return s;
}

void MakerServer::set_catalog(Json catalog) {
  std::lock_guard lock(mu_);
  catalog_ = std::move(catalog);
}

void MakerServer::set_resolution(const std::string& key, const std::string& bundle_id,
                                 const std::string& app_store_id) {
  std::lock_guard lock(mu_);
  resolutions_[key] = {bundle_id, app_store_id};
}

void MakerServer::clear_resolutions() {
  std::lock_guard lock(mu_);
  resolutions_.clear();
}

void MakerServer::resolve_sample_catalog(std::size_t count) {
  const Json catalog = sample_catalog(count, std::string(64, '0'));
  for (std::size_t i = 0; i < count; ++i)
    set_resolution(catalog["apps"][i]["key"], "com.example.app" + std::to_string(i), "100" + std::to_string(i));
}

void MakerServer::set_resolve_tamper(ResolveTamper tamper) {
  std::lock_guard lock(mu_);
  tamper_ = tamper;
}

void MakerServer::set_resolve_clock_offset(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  clock_offset_ = seconds;
}

std::optional<Json> MakerServer::resolve_answer(const std::string& body) const {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request["client_key"].is_string() || !request["keys"].is_array()) return std::nullopt;
  const auto client_public = server::base64url_decode(request["client_key"].get<std::string>());
  if (!client_public || client_public->size() != 32) return std::nullopt;

  Json apps = Json::array();
  for (const auto& k : request["keys"]) {
    if (!k.is_string()) return std::nullopt;
    const auto found = resolutions_.find(k.get<std::string>());
    if (found == resolutions_.end()) continue;
    apps.push_back(Json{{"key", found->first}, {"bundle_id", found->second.first}, {"app_store_id", found->second.second}});
  }
  if (tamper_ == ResolveTamper::unknown_key)
    apps.push_back(Json{{"key", "ffffffff-ffff-4fff-8fff-ffffffffffff"}, {"bundle_id", "com.example.other"}, {"app_store_id", "77"}});
  if (tamper_ == ResolveTamper::bad_store_id && !apps.empty()) apps.back()["app_store_id"] = "0123";
  std::string plain = Json{{"apps", apps}}.dump();
  if (tamper_ == ResolveTamper::duplicate_member) plain = "{\"apps\":" + apps.dump() + ",\"apps\":[]}";

  // The one-time key of the server and the key both sides derive.
  const platform::X25519Key server_secret = key_of(random_bytes(32));
  const std::string server_public = text_of(*platform::x25519_public(server_secret));
  const std::string sealed_to = tamper_ == ResolveTamper::client_key
                                    ? text_of(*platform::x25519_public(key_of(random_bytes(32))))
                                    : *client_public;
  std::string key(32, '\0');
  std::string server_key_text = base64url(server_public);
  if (tamper_ == ResolveTamper::zero_server_key) {
    server_key_text = base64url(std::string(32, '\0'));
  } else {
    const auto shared = platform::x25519_shared(server_secret, sealed_to);
    key = platform::hkdf_sha256(sealed_to + server_public, text_of(*shared), "zembra.catalog.resolve.v1", 32);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto issued_at = static_cast<std::uint64_t>(now.count() + clock_offset_);
  const std::string client_key = request["client_key"].get<std::string>();
  std::string aad = "{\"client_key\":\"" + client_key + "\",\"issued_at\":" + std::to_string(issued_at) +
                    ",\"protocol\":\"zembra.catalog.v1\",\"server_key\":\"" + server_key_text + "\"}";
  if (tamper_ == ResolveTamper::aad) aad += " ";
  const std::string nonce = random_bytes(12);
  std::string sealed = platform::chacha20_poly1305_seal(key, nonce, aad, plain);
  if (tamper_ == ResolveTamper::truncated_tag) sealed.pop_back();

  const Json payload = {{"issued_at", issued_at},      {"protocol", "zembra.catalog.v1"},
                        {"client_key", client_key},    {"server_key", server_key_text},
                        {"nonce", base64url(nonce)},   {"sealed", base64url(sealed)}};
  Json envelope = signed_envelope(payload, std::string_view("zembra.catalog.v1\0", 18));
  if (tamper_ == ResolveTamper::key_id) envelope["key_id"] = "0000000000000000";
  if (tamper_ == ResolveTamper::signature) {
    std::string sig = *server::base64url_decode(envelope["signature"].get<std::string>());
    sig.pop_back();
    envelope["signature"] = base64url(sig);
  }
  if (tamper_ == ResolveTamper::payload_byte) {
    std::string bytes = *server::base64url_decode(envelope["payload"].get<std::string>());
    bytes[bytes.size() / 2] ^= 0x01;
    envelope["payload"] = base64url(bytes);
  }
  return envelope;
}

void MakerServer::set_need_icons(std::optional<std::vector<std::string>> ids) {
  std::lock_guard lock(mu_);
  need_icons_ = std::move(ids);
}

std::string MakerServer::add_icon(const std::string& png) {
  const std::string name = platform::sha256_hex(png);
  std::lock_guard lock(mu_);
  icons_[name] = png;
  return name;
}

std::map<std::string, std::string> MakerServer::uploaded_icons() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

std::vector<Json> MakerServer::history_runs() const {
  std::lock_guard lock(mu_);
  return history_runs_;
}

std::vector<Json> MakerServer::history_attempts() const {
  std::lock_guard lock(mu_);
  return history_attempts_;
}

std::vector<Json> MakerServer::computer_infos() const {
  std::lock_guard lock(mu_);
  return computer_infos_;
}

void MakerServer::add_history_run(Json run) {
  std::lock_guard lock(mu_);
  history_runs_.push_back(std::move(run));
}

void MakerServer::add_history_attempt(Json attempt) {
  std::lock_guard lock(mu_);
  history_attempts_.push_back(std::move(attempt));
}

std::optional<std::uint64_t> MakerServer::number_of(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto found = numbers_.find(id);
  if (found == numbers_.end()) return std::nullopt;
  return found->second;
}

void MakerServer::queue(const std::string& prefix, CannedAnswer answer, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) queued_.emplace_back(prefix, answer);
}

void MakerServer::set_extra_headers(std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mu_);
  extra_headers_ = std::move(headers);
}

std::vector<RecordedRequest> MakerServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> MakerServer::requests(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.target.rfind(std::string(kApiRoot) + prefix, 0) == 0) out.push_back(r);
  return out;
}

void MakerServer::stop() {
  stopped_ = true;
  stand_in_.server().stop();
}

void MakerServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (stopped_) {
    // A connection kept alive from before the stop: break it off mid-answer,
    // as a server that went away would.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  RecordedRequest r{req.method, req.target, req.body, {}, req.remote_port};
  for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
  std::optional<CannedAnswer> canned;
  std::vector<std::pair<std::string, std::string>> extra;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    extra = extra_headers_;
    const std::string below = r.target.rfind(kApiRoot, 0) == 0 ? r.target.substr(kApiRoot.size()) : r.target;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (below.rfind(it->first, 0) == 0) {
        canned = std::move(it->second);
        queued_.erase(it);
        break;
      }
    }
  }
  add_header_fields(res, extra);
  if (canned) {
    if (canned->delay.count() > 0) std::this_thread::sleep_for(canned->delay);
    send_answer(*canned, res);
    return;
  }
  answer_normally(r, req, res);
}

void MakerServer::answer_normally(const RecordedRequest& r, const httplib::Request& req, httplib::Response& res) {
  auto json = [&res](int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  const std::string path = req.path.rfind(kApiRoot, 0) == 0 ? req.path.substr(kApiRoot.size()) : "";
  std::lock_guard lock(mu_);
  if (req.method == "GET" && path == "/catalog") {
    const std::string since = req.has_param("since") ? req.get_param_value("since") : "";
    if (catalog_.is_object() && catalog_.value("revision", "") == since && !since.empty())
      return json(200, Json{{"revision", since}, {"unchanged", true}});
    return json(200, catalog_);
  }
  if (req.method == "POST" && path == "/catalog/resolve") {
    auto answer = resolve_answer(r.body);
    if (!answer) return json(422, Json{{"detail", "invalid_request"}});
    return json(200, *answer);
  }
  if (req.method == "POST" && path == "/catalog/sightings") {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("apps")) return json(422, Json{{"detail", "invalid_request"}});
    Json need = Json::array();
    if (need_icons_) {
      for (const auto& id : *need_icons_) need.push_back(id);
    } else {
      for (const auto& app : body["apps"]) need.push_back(app.value("bundle_id", ""));
    }
    return json(200, Json{{"need_icons", need}});
  }
  if (req.method == "POST" && path == "/catalog/icons") {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("icons") || body["icons"].size() > 2)
      return json(422, Json{{"detail", "invalid_request"}});
    Json accepted = Json::array();
    for (const auto& icon : body["icons"]) {
      const auto png = platform::base64_decode(icon.value("png", ""));
      if (!png) continue;
      const std::string id = icon.value("bundle_id", "");
      uploaded_[id] = *png;
      icons_[platform::sha256_hex(*png)] = *png;
      accepted.push_back(id);
    }
    return json(200, Json{{"accepted", accepted}});
  }
  if (req.method == "POST" && path == "/computer/info") {
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return json(422, Json{{"detail", "invalid_request"}});
    computer_infos_.push_back(body);
    return json(200, Json{{"ok", true}});
  }
  // Uploads: an id sent again replaces what the server held of it.
  auto store = [](std::vector<Json>& into, const Json& entry) {
    for (auto& held : into)
      if (held.value("id", "") == entry.value("id", "")) {
        held = entry;
        return;
      }
    into.push_back(entry);
  };
  if (req.method == "POST" && (path == "/history/runs" || path == "/history/attempts")) {
    const bool runs = path == "/history/runs";
    const Json body = Json::parse(r.body, nullptr, false);
    const char* key = runs ? "runs" : "attempts";
    if (!body.is_object() || !body.contains(key) || !body[key].is_array() || body[key].size() > 20)
      return json(422, Json{{"detail", "invalid_request"}});
    if (runs) {
      for (const auto& e : body[key]) store(history_runs_, e);
      return json(200, Json{{"ok", true}});
    }
    Json numbers = Json::object();
    for (const auto& e : body[key]) {
      store(history_attempts_, e);
      const std::string id = e.value("id", "");
      auto [it, added] = numbers_.try_emplace(id, numbers_.size() + 1);
      numbers[id] = it->second;
    }
    return json(200, Json{{"numbers", numbers}});
  }
  // Lists: pages of "limit" entries; the cursor is the index of the next one.
  if (req.method == "POST" && (path == "/history/runs/list" || path == "/history/attempts/list")) {
    const bool runs = path == "/history/runs/list";
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("limit") || !body["limit"].is_number_unsigned())
      return json(422, Json{{"detail", "invalid_request"}});
    // Attempts still in progress (no finish yet) are not listed.
    std::vector<Json> all;
    for (const auto& e : runs ? history_runs_ : history_attempts_)
      if (runs || e.contains("finished_at")) all.push_back(e);
    std::size_t start = 0;
    if (body.contains("before") && body["before"].is_string()) start = std::stoul(body["before"].get<std::string>());
    const std::size_t end = std::min(all.size(), start + body["limit"].get<std::size_t>());
    Json page = Json::array();
    for (std::size_t i = start; i < end; ++i) {
      Json e = all[i];
      // The server lists an attempt's target model on its own.
      if (!runs && e.contains("target") && e["target"].is_object()) e["target_model"] = e["target"].value("model", "");
      page.push_back(std::move(e));
    }
    return json(200, Json{{runs ? "runs" : "attempts", page},
                          {"next", end < all.size() ? Json(std::to_string(end)) : Json(nullptr)}});
  }
  constexpr std::string_view kIcons = "/catalog/icons/";
  if (req.method == "GET" && path.rfind(kIcons, 0) == 0 && path.size() == kIcons.size() + 64 + 4) {
    const auto found = icons_.find(path.substr(kIcons.size(), 64));
    if (found != icons_.end() && path.ends_with(".png")) {
      res.status = 200;
      res.set_content(found->second, "image/png");
      return;
    }
  }
  json(404, Json{{"detail", "not_found"}});
}

std::string MakerServer::sample_key(std::size_t i) {
  char key[64];
  std::snprintf(key, sizeof key, "%08zx-0000-4000-8000-%012zx", i, i);
  return key;
}

Json MakerServer::sample_catalog(std::size_t count, const std::string& revision) {
  Json apps = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = sample_key(i);
    const std::string bundle = "com.example.app" + std::to_string(i);
    apps.push_back(Json{{"key", key},
                        {"name", "Приложение " + std::to_string(i)},
                        {"tag", i % 3 == 0 ? Json("новое") : Json(nullptr)},
                        {"version", "1." + std::to_string(i % 10)},
                        {"group", i % 2 == 0 ? "Игры" : "Работа"},
                        {"keywords", "пример приложение номер " + std::to_string(i) + " для проверки каталога"},
                        {"icon_sha256", platform::sha256_hex("icon " + std::to_string(i))},
                        {"match", platform::sha256_hex(std::string("zembra.catalog.match.v1") + '\0' + bundle)}});
  }
  return Json{{"revision", revision}, {"groups", Json::array({"Игры", "Работа"})}, {"apps", std::move(apps)}};
}

std::string MakerServer::sample_png(const std::string& filler) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + filler;
}

}  // namespace tamrisk::test
