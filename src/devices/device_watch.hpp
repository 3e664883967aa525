// The device watch: a thread subscribed to libimobiledevice's connection
// notifications that emits "device-connection-changed" (payload null) for each
// phone added, removed or paired. One watch at most runs per application.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "devices/library_loader.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::device_watch {

inline constexpr std::chrono::milliseconds kReportWait{3'000};
// How long closing the window waits for the watch thread before leaving it.
inline constexpr std::chrono::milliseconds kStopWait{2'000};

// Stop channel: woken by a stop message or when every sender is gone.
class StopChannel {
 public:
  void send();
  // Waits for a stop message (or the loss of the sender).
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The sending end; dropping it wakes the receiver as a stop message would.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender();
  void send();

 private:
  std::shared_ptr<StopChannel> channel_;
};

// What the notification callback reaches: the application, for as long as the
// watch is wanted. A watch thread left to end on its own (stop gave up waiting
// for it, or start answered false) is cut off first, so a late notification
// touches nothing that may be gone by then. Shared by the watch thread and the
// state; the callback gets a plain pointer that the thread keeps alive until
// it has unsubscribed.
class EventSink {
 public:
  explicit EventSink(shell::AppHandle& app) : app_(&app) {}
  // Emits "device-connection-changed" unless cut off; a failure is dropped.
  void emit() noexcept;
  // No emission starts after this; one under way is waited for up to `wait`
  // (the shell only queues an event, so that wait is short).
  void cut_off(std::chrono::milliseconds wait);

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> cut_{false};
  shell::AppHandle* app_;  // null once cut off
};

struct RunningWatch {
  StopSender stop;
  std::thread thread;
  std::shared_future<void> finished;  // ready once the thread has released everything
  std::shared_ptr<EventSink> sink;
};

// The managed state: one slot, empty or holding the running watch.
class DeviceWatch {
 public:
  DeviceWatch() = default;
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  // A watch still running when the state goes away (an application torn down
  // without its window hook) is stopped like the hook would.
  ~DeviceWatch();

  std::mutex mutex;
  std::optional<RunningWatch> slot;
};

using LibraryLoader = std::function<std::optional<Library>()>;

struct WatchOptions {
  LibraryLoader load = [] { return load_library(kImobiledevice); };
  std::chrono::milliseconds report_wait = kReportWait;
};

// Starts the watch unless one runs. True when a watch runs after the call.
// Throws when the thread cannot be started.
bool start(DeviceWatch& state, shell::AppHandle& app, const WatchOptions& options = {});

// Stops a running watch: sends the stop message and waits for the thread up to
// `wait`, then lets it finish on its own. With no watch it does nothing.
void stop(DeviceWatch& state, std::chrono::milliseconds wait = kStopWait);

// Body of the watch thread; `report` receives exactly one boolean.
void run(std::shared_ptr<EventSink> sink, std::shared_ptr<StopChannel> stop, std::promise<bool> report,
         const LibraryLoader& load);

// The notification callback handed to libimobiledevice. `event` points at the
// library's event record, whose first field is the 32-bit event type;
// `user_data` is the watch's EventSink.
void on_event(const void* event, void* user_data) noexcept;

}  // namespace tamrisk::device_watch
