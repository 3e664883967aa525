// The device watch: a thread subscribed to libimobiledevice's connection
// notifications that emits "device-connection-changed" (payload null) for each
// phone added, removed or paired. One watch at most runs per application.
#pragma once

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

struct RunningWatch {
  StopSender stop;
  std::thread thread;
  std::shared_future<void> finished;  // ready once the thread has released everything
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
void run(shell::AppHandle* app, std::shared_ptr<StopChannel> stop, std::promise<bool> report,
         const LibraryLoader& load);

// The notification callback handed to libimobiledevice. `event` points at the
// library's event record, whose first field is the 32-bit event type.
void on_event(const void* event, void* user_data) noexcept;

}  // namespace tamrisk::device_watch
