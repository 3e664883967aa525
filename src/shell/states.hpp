// Managed states: one shared instance per type, registered at start-up and
// handed to commands and hooks by type.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tamrisk::shell {

class States {
 public:
  // Registers `state` under its type. Registering a type twice is a programming
  // error and throws.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    const std::type_index key(typeid(T));
    if (!map_.emplace(key, std::shared_ptr<void>(state)).second)
      throw std::logic_error(std::string("state registered twice: ") + key.name());
    order_.push_back(key);
  }

  // The state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The state of type T; a missing state is a programming error and throws.
  template <class T>
  std::shared_ptr<T> get() const {
    auto s = try_get<T>();
    if (!s) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return s;
  }

  std::vector<std::type_index> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
  std::vector<std::type_index> order_;
};

}  // namespace tamrisk::shell
