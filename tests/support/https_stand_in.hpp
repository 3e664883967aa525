// Loopback HTTPS stand-ins for the servers the program talks to: a test
// certificate authority made at test time, and a cpp-httplib server on a free
// port of 127.0.0.1 that presents a certificate issued by it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tamrisk::test {

// Adds header fields to an answer as a server would send them: in the order
// listed, a repeated name once per value, white space around a value kept.
// cpp-httplib's set_header cannot: newer releases (Debian trixie's 0.18)
// drop a value with white space at either end and, until upstream went back
// to an ordered list, keep the fields in an unordered map that sends a
// repeated name's values in reverse with libstdc++.
void add_header_fields(httplib::Response& res, const std::vector<std::pair<std::string, std::string>>& fields);

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM; hand it to the component under test
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
  std::filesystem::path server_key;
  std::string ca_pem() const;

  // One set per test program, made with the openssl tool on first use.
  static const TestCertificates& shared();
  // A fresh, unrelated authority with its own server certificate, in `dir`.
  static TestCertificates make(const std::filesystem::path& dir);
};

class HttpsStandIn {
 public:
  explicit HttpsStandIn(const TestCertificates& certs = TestCertificates::shared());
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  // Register handlers here before `start`.
  httplib::Server& server() { return *server_; }
  void start();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tamrisk::test
