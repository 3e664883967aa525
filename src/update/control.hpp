// The self-update managed state: the downloaded update waiting for
// installation, and the flags that keep installations and transfers apart.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/updater.hpp"

namespace tamrisk::app_update {

// The self-updater's record and the package bytes exactly as downloaded.
struct PendingUpdate {
  shell::Update update;
  std::string bytes;
};

class UpdateControl {
 public:
  // A transfer is running in the front end; written only by `app_update_busy`.
  std::atomic<bool> busy{false};
  // An installation is under way; taken by test-and-set.
  std::atomic<bool> installing{false};

  std::mutex pending_mutex;
  std::shared_ptr<PendingUpdate> pending;  // guarded by pending_mutex
};

// Work that writes into the bundle (the sign-in preparation): paused while an
// installation swaps the bundle and resumed when the installation fails. Its
// owner registers it as a state; without one nothing pauses.
struct BundleWriter {
  std::function<void()> pause;
  std::function<void()> resume;
};

}  // namespace tamrisk::app_update
