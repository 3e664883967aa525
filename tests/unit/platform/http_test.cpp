#include <gtest/gtest.h>

#include <thread>

#include "platform/http.hpp"
#include "support/https_stand_in.hpp"
#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

using K = HttpError::Kind;

class Http : public ::testing::Test {
 protected:
  Http() {
    auto& s = stand_in_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      test::add_header_fields(res, {{"X-Twice", "first"}, {"X-Twice", "second"}, {"X-Spaced", "  padded value\t"}});
      res.set_content("hello", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Token") + ":" + req.body, "text/plain");
    });
    s.Get("/to-hello", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(stand_in_.url("/hello"));
    });
    s.Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(stand_in_.port()) + "/hello");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 100000) {
          sink.done();
          return true;
        }
        const std::string piece(10000, 'y');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.write("z", 1);
      });
    });
    stand_in_.start();
  }

  static HttpClient client_trusting(std::optional<std::string> ca_pem) {
    HttpClientOptions o;
    o.ca_pem = std::move(ca_pem);
    return HttpClient(o);
  }
  HttpClient client() const { return client_trusting(test::TestCertificates::shared().ca_pem()); }

  test::HttpsStandIn stand_in_;
};

TEST_F(Http, AnswersStatusBodyAndHeadersInOrder) {
  HttpRequest req;
  req.url = stand_in_.url("/hello");
  auto r = client().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(find_header(r->headers, "x-twice"), "first");
  EXPECT_EQ(find_header(r->headers, "X-SPACED"), "padded value");
  EXPECT_FALSE(has_header(r->headers, "x-absent"));

  HttpRequest post;
  post.method = "POST";
  post.url = stand_in_.url("/echo");
  post.headers = {{"X-Token", "t1"}, {"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  r = client().send(post);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(t1:{"a":1})");
}

TEST_F(Http, TrustsOnlyTheGivenAuthorityOrTheSystemStore) {
  test::TempFolder other_dir;
  const auto other = test::TestCertificates::make(other_dir.path());
  HttpRequest req;
  req.url = stand_in_.url("/hello");
  for (const auto& c : {client_trusting(std::nullopt), client_trusting(other.ca_pem())}) {
    auto r = c.send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::tls) << r.error().message;
  }
}

TEST_F(Http, FollowsRedirectsOnlyWhenAllowedAndOnlyToHttps) {
  HttpRequest req;
  req.url = stand_in_.url("/to-hello");
  auto r = client().send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);  // not followed by default
  req.max_redirects = 3;
  r = client().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(has_header(r->headers, "location"));  // only the last response's fields

  req.url = stand_in_.url("/to-plain");
  r = client().send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::redirect) << r.error().message;
}

TEST_F(Http, RefusesAddressesThatAreNotHttps) {
  for (const std::string url : {"http://127.0.0.1/x", "ftp://x/y", "https:///x", "https://", "/relative",
                                "https://a b/", "HTTPS://127.0.0.1:1/\r\nX: y"}) {
    HttpRequest req;
    req.url = url;
    auto r = client().send(req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, K::bad_url) << url;
  }
}

TEST_F(Http, CapsTheBodyWithOrWithoutAnnouncedLength) {
  for (const char* path : {"/big", "/big-chunked"}) {
    HttpRequest req;
    req.url = stand_in_.url(path);
    req.max_response_bytes = 99999;
    std::size_t seen = 0;
    req.on_chunk = [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; };
    auto r = client().send(req);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, K::too_large) << path << ": " << r.error().message;
    EXPECT_LE(seen, 99999u) << path;
    req.max_response_bytes = 100000;
    r = client().send(req);
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(r->body.size(), 100000u);
  }
}

TEST_F(Http, ReportsChunksWithTheAnnouncedTotal) {
  for (auto [path, announced] : {std::pair{"/big", true}, std::pair{"/big-chunked", false}}) {
    HttpRequest req;
    req.url = stand_in_.url(path);
    std::uint64_t sum = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    req.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
      sum += n;
      totals.push_back(total);
    };
    ASSERT_TRUE(client().send(req));
    EXPECT_EQ(sum, 100000u);
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, announced ? std::optional<std::uint64_t>(100000) : std::nullopt) << path;
  }
}

TEST_F(Http, CancelFlagAndDeadlineEndAnEndlessBody) {
  std::atomic<bool> cancel{false};
  HttpRequest req;
  req.url = stand_in_.url("/slow");
  req.timeout = std::chrono::milliseconds(0);
  req.cancel = &cancel;
  req.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { cancel = true; };
  auto r = client().send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::cancelled);

  HttpRequest timed;
  timed.url = stand_in_.url("/slow");
  timed.timeout = std::chrono::milliseconds(300);
  r = client().send(timed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::timeout) << r.error().message;
}

TEST_F(Http, IgnoresProxySettingsOfTheEnvironment) {
  test::EnvOverride a("https_proxy", "http://127.0.0.1:9");
  test::EnvOverride b("HTTPS_PROXY", "http://127.0.0.1:9");
  test::EnvOverride c("ALL_PROXY", "http://127.0.0.1:9");
  HttpRequest req;
  req.url = stand_in_.url("/hello");
  auto r = client().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");
}

}  // namespace
}  // namespace tamrisk::platform
