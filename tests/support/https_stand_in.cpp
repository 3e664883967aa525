#include "support/https_stand_in.hpp"

#include <stdexcept>

#include "support/test_support.hpp"

namespace tamrisk::test {

namespace {

void openssl(const std::vector<std::string>& args) {
  auto r = run_program("/usr/bin/openssl", args, {}, "", 60);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

void add_header_fields(httplib::Response& res, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    // Entries go out as "name: value" lines unchecked; a repeated name's
    // later values become lines of their own inside its first entry, which
    // keeps them in order whatever the map does.
    const auto same = res.headers.find(name);
    if (same != res.headers.end())
      same->second += "\r\n" + name + ": " + value;
    else
      res.headers.emplace(name, value);
  }
}

std::string TestCertificates::ca_pem() const { return read_file(ca_cert); }

TestCertificates TestCertificates::make(const fs::path& dir) {
  fs::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string csr = (dir / "server.csr").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
           "-out", c.ca_cert.string(), "-days", "2", "-subj", "/CN=tamrisk test authority", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           c.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  openssl({"x509", "-req", "-in", csr, "-CA", c.ca_cert.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
           c.server_cert.string(), "-days", "2", "-copy_extensions", "copy"});
  return c;
}

const TestCertificates& TestCertificates::shared() {
  // Made once and kept until the test program ends.
  static TempFolder folder;
  static const TestCertificates certs = make(folder.path() / "certs");
  return certs;
}

HttpsStandIn::HttpsStandIn(const TestCertificates& certs)
    : server_(std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("the HTTPS stand-in cannot load its certificate");
}

void HttpsStandIn::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the HTTPS stand-in cannot bind");
  // The socket listens from here on, so clients may connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsStandIn::~HttpsStandIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsStandIn::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tamrisk::test
