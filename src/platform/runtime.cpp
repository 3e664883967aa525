#include "platform/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tamrisk::platform {
namespace {
constexpr auto kIdleLinger = std::chrono::seconds(30);
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime(std::size_t max_task_threads)
    : max_threads_(max_task_threads),
      blocking_(std::make_unique<asio::thread_pool>(std::max<std::size_t>(2, usable_processors()))) {}

Runtime::~Runtime() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
  }
  blocking_->join();
}

void Runtime::spawn(Task task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard relock(mu_);
    --threads_;
    if (threads_ == 0) {
      std::fputs("failed to spawn thread\n", stderr);
      std::terminate();
    }
  }
}

void Runtime::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, kIdleLinger, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle long enough: let the thread go
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Background task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("Background task failed\n", stderr);
    }
    task = Task();
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) drained_.notify_all();
}

void Runtime::post_blocking(Task task) {
  auto shared = std::make_shared<Task>(std::move(task));
  asio::post(*blocking_, [shared] { (*shared)(); });
}

std::size_t Runtime::task_threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace tamrisk::platform
