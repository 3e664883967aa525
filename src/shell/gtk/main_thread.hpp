// The GTK main thread: only it touches GTK or WebKit. Other threads hand work
// to it here.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace tamrisk::shell::gtk {

// A worker waits this long for the main thread to run a window request; past
// it (the loop is gone at exit) the request counts as failed.
inline constexpr auto kMainCallWait = std::chrono::seconds(5);

// Marks the calling thread as the main thread.
void set_main_thread();
bool on_main_thread();

// Posts `fn` to the GTK main loop; safe from any thread.
void post(std::function<void()> fn);

// Runs `fn` on the main thread and gives its result; `fallback` when the main
// thread does not get to it in time.
template <class R, class F>
R call_on_main(F&& fn, R fallback) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
  if (future.wait_for(kMainCallWait) != std::future_status::ready) return fallback;
  return future.get();
}

}  // namespace tamrisk::shell::gtk
