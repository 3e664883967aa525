// An application without windows: managed states, events handed to a sink,
// and the standard folders. Used by the command-line test tool.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "shell/app_handle.hpp"

namespace tamrisk::shell {

class HeadlessApp : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view label, std::string_view event, const Json& payload)>;

  explicit HeadlessApp(EventSink sink) : sink_(std::move(sink)) {}

  States& states() override { return states_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  std::optional<std::filesystem::path> app_data_dir() override;
  void post_to_main(std::function<void()> fn) override;
  // Replaces the process with `executable` (or the running one), same arguments.
  void restart(std::optional<std::filesystem::path> executable) override;

 private:
  // The sink outlives the states: a state's background thread may still emit
  // while the states are torn down.
  EventSink sink_;
  States states_;
  std::mutex main_mutex_;  // stands in for the main thread: one posted job at a time
};

}  // namespace tamrisk::shell
