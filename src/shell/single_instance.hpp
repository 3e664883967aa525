// One running window application per application-data folder: the first start
// holds a lock file there and listens for later starts, which ask it to raise
// its window and then leave, so two processes never write the same state files.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fd.hpp"

namespace tamrisk::shell {

class SingleInstance {
 public:
  enum class Role {
    primary,      // this process holds the lock
    secondary,    // another process holds it
    unavailable,  // no lock could be made (no folder): run without one
  };

  // Takes "instance.lock" in `app_data_dir`, creating the folder when needed.
  static SingleInstance acquire(const std::filesystem::path& app_data_dir);

  // Moving is for before listen(): the listener thread refers to this object.
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const { return role_; }

  // Primary only: calls `on_raise` (on a thread of its own) whenever a later
  // start of the same user asks for the window.
  void listen(std::function<void()> on_raise);

  // Secondary only: asks the primary to raise its window; true once it has
  // answered within `timeout`.
  bool notify_primary(std::chrono::milliseconds timeout) const;

 private:
  SingleInstance(Role role, std::string socket_name, platform::UniqueFd lock, platform::UniqueFd listener);
  void serve(std::function<void()> on_raise);

  Role role_;
  std::string socket_name_;  // abstract socket name, derived from the folder
  platform::UniqueFd lock_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // eventfd that ends the listener thread
  std::thread thread_;
};

}  // namespace tamrisk::shell
