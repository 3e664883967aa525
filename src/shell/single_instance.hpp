// One running window application per application-data folder: the first start
// holds a lock file there and listens for later starts, which ask it to raise
// its window and then leave, so two processes never write the same state files.
// An instance on its way out raises nothing: a later start then waits until it
// is gone and opens the window itself.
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

  // How a secondary's start ends.
  enum class Start {
    raised,    // a live instance raised its window: this start is done
    primary,   // the other instance ended: this one now holds the lock
    gave_up,   // the other neither raised its window nor ended in time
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
  // start of the same user asks for the window; it answers whether a live
  // window was raised, and the asker learns that answer.
  void listen(std::function<bool()> on_raise);

  // Primary: from now on every later start is told that this instance is
  // ending (its way out has begun), without asking `on_raise`. Any thread.
  void refuse_raises() { refusing_.store(true); }

  // Secondary only: asks the primary to raise its window until it does; while
  // it does not (it is ending: it refuses, hangs up or stays silent), waits
  // for its lock to come free and then takes it, becoming the primary. Gives
  // up after `limit`.
  Start raise_or_take_over(std::chrono::milliseconds limit);

 private:
  enum class Answer { raised, refused, unreachable };

  SingleInstance(Role role, std::string socket_name, platform::UniqueFd lock, platform::UniqueFd listener);
  void serve(std::function<bool()> on_raise);
  Answer ask(std::chrono::milliseconds timeout) const;
  bool take_lock(std::chrono::steady_clock::time_point bind_until);

  Role role_;
  std::string socket_name_;  // abstract socket name, derived from the folder
  platform::UniqueFd lock_;  // a secondary keeps it open to take the lock later
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // eventfd that ends the listener thread
  std::atomic<bool> refusing_{false};
  std::thread thread_;
};

}  // namespace tamrisk::shell
