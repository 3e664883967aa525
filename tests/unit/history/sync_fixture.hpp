// A history fixture with the maker's server stand-in, a client of it that
// does not sleep between attempts, and makers of journal runs and attempts.
#pragma once

#include <cstdio>

#include "fakes/maker_server/maker_server.hpp"
#include "history/sync.hpp"
#include "server/client.hpp"
#include "unit/history/history_fixture.hpp"

namespace tamrisk::history::test_support {

inline Uuid nth_id(std::size_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", n, n);
  return *parse_uuid(text);
}

// A valid journal run, `n` telling it apart.
inline Run sample_run(std::size_t n, std::optional<std::string> kind = std::nullopt) {
  Run r;
  r.id = nth_id(n);
  r.started_at = 1700000000000 + n * 1000;
  r.finished_at = r.started_at + 500;
  r.outcome = "ok";
  r.device = {"iPhone14,2", "", ""};
  r.items = {Item{}};
  r.items[0].bundle_id = "com.example.app" + std::to_string(n);
  r.items[0].name = "Приложение " + std::to_string(n);
  r.items[0].status = "installed";
  r.kind = std::move(kind);
  return r;
}

inline server::Hooks quiet_hooks() {
  server::Hooks h;
  h.sleep = [](std::chrono::milliseconds) {};
  return h;
}

class SyncFixture : public HistoryFixture {
 protected:
  SyncFixture() {
    control_->now = [this] { return clock_ms_; };
  }

  CmdResult<Unit> pass() { return sync_once(app_, *control_, SyncTarget{client_, system_root_.path()}); }
  // The requests to exactly this path (below the API root).
  std::vector<test::RecordedRequest> to(const std::string& path) {
    std::vector<test::RecordedRequest> out;
    for (auto& r : maker_.requests(path))
      if (r.target == "/api/v1" + path) out.push_back(r);
    return out;
  }
  void journal(const std::vector<history::Run>& runs) {
    fs::create_directories(history());
    ASSERT_TRUE(append_run(journal_file(), runs));
  }

  test::MakerServer maker_;
  server::Client client_{maker_.settings(), quiet_hooks()};
  test::TempFolder system_root_;
  std::uint64_t clock_ms_ = 1700000000000;
};

}  // namespace tamrisk::history::test_support
