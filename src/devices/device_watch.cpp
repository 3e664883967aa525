#include "devices/device_watch.hpp"

#include <cstdint>
#include <cstring>

namespace tamrisk::device_watch {
namespace {

using EventCallback = void(const void* event, void* user_data);
// libimobiledevice 1.3.1 and later.
using SubscribeFn = int(void** context, EventCallback* callback, void* user_data);
using UnsubscribeFn = int(void* context);
// libimobiledevice 1.3.0 (Debian bookworm): one subscription per process.
using LegacySubscribeFn = int(EventCallback* callback, void* user_data);
using LegacyUnsubscribeFn = int();

constexpr std::uint32_t kDeviceAdded = 1;
constexpr std::uint32_t kDevicePaired = 3;
// How long a watch left to end on its own waits for an emission under way.
constexpr std::chrono::milliseconds kCutOffWait{100};

// The older library keeps one subscription per process, and subscribing again
// replaces it (libusbmuxd drops the previous one first). Whoever subscribed
// last holds it; a watch that ends after a newer one subscribed must not
// unsubscribe, or the newer watch goes deaf. The lock also keeps one watch's
// unsubscribing from crossing another's subscribing.
struct LegacyHolder {
  std::mutex mutex;
  std::uint64_t holder = 0;  // 0: nobody
  std::uint64_t next = 0;
};
LegacyHolder& legacy_holder() {
  static LegacyHolder h;
  return h;
}

// One way to subscribe and unsubscribe, whichever names the library has.
struct Subscription {
  SubscribeFn* subscribe = nullptr;
  UnsubscribeFn* unsubscribe = nullptr;
  LegacySubscribeFn* legacy_subscribe = nullptr;
  LegacyUnsubscribeFn* legacy_unsubscribe = nullptr;
  void* context = nullptr;   // the newer library's own subscription
  std::uint64_t token = 0;   // this watch's turn as the older library's holder

  static std::optional<Subscription> resolve(const Library& lib) {
    Subscription s;
    s.subscribe = lib.resolve<SubscribeFn>("idevice_events_subscribe");
    s.unsubscribe = lib.resolve<UnsubscribeFn>("idevice_events_unsubscribe");
    if (s.subscribe && s.unsubscribe) return s;
    s = Subscription{};
    s.legacy_subscribe = lib.resolve<LegacySubscribeFn>("idevice_event_subscribe");
    s.legacy_unsubscribe = lib.resolve<LegacyUnsubscribeFn>("idevice_event_unsubscribe");
    if (s.legacy_subscribe && s.legacy_unsubscribe) return s;
    return std::nullopt;
  }
  int start(void* user_data) {
    if (subscribe) return subscribe(&context, &on_event, user_data);
    auto& h = legacy_holder();
    std::lock_guard lock(h.mutex);
    const int rc = legacy_subscribe(&on_event, user_data);
    if (rc == 0) h.holder = token = ++h.next;
    return rc;
  }
  void end() {
    if (unsubscribe) {
      unsubscribe(context);
      return;
    }
    auto& h = legacy_holder();
    std::lock_guard lock(h.mutex);
    if (h.holder != token) return;  // a newer watch replaced this subscription
    legacy_unsubscribe();
    h.holder = 0;
  }
};

}  // namespace

void StopChannel::send() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void StopChannel::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
}

StopSender::~StopSender() {
  if (channel_) channel_->send();
}

void StopSender::send() {
  if (channel_) channel_->send();
}

void EventSink::emit() noexcept {
  if (cut_.load()) return;
  std::lock_guard lock(mutex_);
  if (cut_.load() || app_ == nullptr) return;
  // The shell queues the event for its main loop and returns: waiting here
  // would block the library's thread, which unsubscribing joins.
  try {
    app_->emit("device-connection-changed", nullptr);
  } catch (...) {
    // An event that cannot be emitted is dropped; the watch goes on.
  }
}

void EventSink::cut_off(std::chrono::milliseconds wait) {
  cut_.store(true);
  std::unique_lock lock(mutex_, std::defer_lock);
  // An emission stuck inside the shell keeps the lock; nothing new starts anyway.
  if (lock.try_lock_for(wait)) app_ = nullptr;
}

void on_event(const void* event, void* user_data) noexcept {
  if (event == nullptr || user_data == nullptr) return;
  std::uint32_t type = 0;
  std::memcpy(&type, event, sizeof type);
  if (type < kDeviceAdded || type > kDevicePaired) return;
  static_cast<EventSink*>(user_data)->emit();
}

void run(std::shared_ptr<EventSink> sink, std::shared_ptr<StopChannel> stop, std::promise<bool> report,
         const LibraryLoader& load) {
  auto send_report = [&](bool value) {
    try {
      report.set_value(value);
    } catch (const std::future_error&) {
    }
  };
  auto library = load();
  if (!library) return send_report(false);
  auto subscription = Subscription::resolve(*library);
  if (!subscription) return send_report(false);

  if (subscription->start(sink.get()) != 0) return send_report(false);
  send_report(true);
  stop->wait();
  subscription->end();
  // The callback may run until unsubscribing returns; only then may the sink go.
  sink.reset();
  library.reset();
}

bool start(DeviceWatch& state, shell::AppHandle& app, const WatchOptions& options) {
  std::lock_guard lock(state.mutex);
  if (state.slot) return true;

  auto channel = std::make_shared<StopChannel>();
  StopSender sender(channel);
  std::promise<bool> report;
  auto reported = report.get_future();
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();

  auto sink = std::make_shared<EventSink>(app);
  std::thread thread([sink, channel, report = std::move(report), done = std::move(done),
                      load = options.load]() mutable {
    try {
      run(std::move(sink), std::move(channel), std::move(report), load);
    } catch (...) {
      // The report promise is gone with run's frame: start sees no report.
    }
    done.set_value();
  });

  bool running = false;
  if (reported.wait_for(options.report_wait) == std::future_status::ready) {
    try {
      running = reported.get();
    } catch (const std::future_error&) {
      running = false;  // the thread ended without a report
    }
  }
  if (!running) {
    // A thread that reports late finds the stop message waiting and
    // unsubscribes right after subscribing; what it hears meanwhile goes nowhere.
    sink->cut_off(kCutOffWait);
    sender.send();
    thread.detach();
    return false;
  }
  state.slot.emplace(RunningWatch{std::move(sender), std::move(thread), std::move(finished), std::move(sink)});
  return true;
}

DeviceWatch::~DeviceWatch() { stop(*this); }

void stop(DeviceWatch& state, std::chrono::milliseconds wait) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) return;
  RunningWatch watch = std::move(*state.slot);
  state.slot.reset();
  watch.stop.send();
  // Bounded: closing the window must never hang on the device library.
  if (watch.finished.wait_for(wait) == std::future_status::ready) {
    watch.thread.join();
  } else {
    // The thread keeps what it uses alive; the application it may outlive is
    // cut off from it.
    watch.sink->cut_off(kCutOffWait);
    watch.thread.detach();
  }
}

}  // namespace tamrisk::device_watch
