// A windowless application that keeps every event it is asked to emit.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_app.hpp"

namespace tamrisk::test {

class EventLog {
 public:
  EventLog()
      : app_([this](std::string_view, std::string_view event, const Json& payload) {
          std::lock_guard lock(mutex_);
          events_.push_back({std::string(event), payload});
        }) {}

  shell::HeadlessApp& app() { return app_; }

  struct Event {
    std::string name;
    Json payload;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // "phase" or "phase NN" for each installation-progress event, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "installation-progress") continue;
      std::string s = e.payload["phase"].get<std::string>();
      if (!e.payload["percent"].is_null()) s += " " + std::to_string(e.payload["percent"].get<int>());
      out.push_back(s);
    }
    return out;
  }

  // Waits (at most a few seconds) until `n` events have arrived.
  bool wait_for(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  shell::HeadlessApp app_;
};

}  // namespace tamrisk::test
