// The asynchronous runtime: a task pool for command bodies and background loops,
// and a pool for blocking, CPU-heavy work.
//
// Command bodies wait on child processes, the network and stop flags, so a fixed
// number of task threads could be starved by a few long installations; the task
// pool therefore grows on demand (up to a bound) and lets idle threads go. The
// blocking pool is sized to the processor count and serves CPU-bound work such
// as package verification.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace asio {
class thread_pool;
}

namespace tamrisk::platform {

// A move-only callable with no arguments.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT
  void operator()() { impl_->call(); }
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// The processors this process may run on: its CPU affinity (a container or
// `taskset` limits it), not the machine's count. At least 1.
std::size_t usable_processors();

class Runtime {
 public:
  static Runtime& get();

  explicit Runtime(std::size_t max_task_threads = 256);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the task pool; returns at once.
  void spawn(Task task);

  // Runs `f` on the blocking pool and gives its result through a future.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_blocking(Task([promise, fn = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }));
    return future;
  }

  void post_blocking(Task task);

  std::size_t task_threads() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable drained_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace tamrisk::platform
