// The command dispatcher: every call of the front end arrives here by name,
// with its arguments as one JSON object of camelCase keys. Synchronous commands
// answer on the calling thread; asynchronous ones run as tasks of the runtime.
//
// Parameters are extracted in the order the body asks for them; the first that
// cannot be extracted answers the call with the shell's error text (a JSON
// string) and the body goes no further.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/command_error.hpp"
#include "platform/runtime.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"

namespace tamrisk::app {

using shell::AppHandle;
using shell::Reply;

// A JSON value of the wrong type or shape; the text says what was expected.
struct ArgTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Converts one JSON argument to T. Subsystems specialise it for their records.
template <class T, class Enable = void>
struct ArgReader;

// Raised while extracting a parameter; `text` is the failure value's text.
struct ParamError {
  std::string text;
};

// Russian description of a JSON value's type, for the shell's error texts.
std::string json_type_name(const Json& v);

template <>
struct ArgReader<bool> {
  static bool read(const Json& v);
};
template <>
struct ArgReader<std::string> {
  static std::string read(const Json& v);
};
template <>
struct ArgReader<Json> {
  static Json read(const Json& v) { return v; }
};
template <>
struct ArgReader<double> {
  static double read(const Json& v);
};

// Integers: only JSON integers within the type's range.
std::int64_t read_integer(const Json& v, std::int64_t min, std::uint64_t max);
template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(const Json& v) {
    return static_cast<T>(read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                       static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return ArgReader<T>::read(v);
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw ArgTypeError("ожидался массив, получено: " + json_type_name(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ArgReader<T>::read(e));
    return out;
  }
};

// Records whose reading rules refuse a key given twice in one of their objects
// say so by specialising this; the page's arguments keep the last value of a
// repeated key otherwise.
template <class T>
struct refuses_repeated_keys : std::false_type {};
template <class T>
struct refuses_repeated_keys<std::optional<T>> : refuses_repeated_keys<T> {};
template <class T>
struct refuses_repeated_keys<std::vector<T>> : refuses_repeated_keys<T> {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The context of one command call: its arguments, the application, the states.
class Call {
 public:
  Call(std::string_view command, const Json& args, AppHandle& app, std::span<const std::string> repeated_keys = {})
      : command_(command), args_(args), app_(app), repeated_keys_(repeated_keys) {}

  // The argument under `key`, converted to T. An absent key is an error unless
  // T is optional; unknown keys are ignored.
  template <class T>
  T arg(std::string_view key) const {
    if constexpr (refuses_repeated_keys<T>::value) refuse_repeated(key);
    const Json* v = find(key);
    if (v == nullptr) {
      if constexpr (is_optional<T>::value) {
        return std::nullopt;
      } else {
        throw ParamError{missing_text(key)};
      }
    }
    try {
      return ArgReader<T>::read(*v);
    } catch (const ArgTypeError& e) {
      throw ParamError{malformed_text(key, e.what())};
    } catch (const nlohmann::json::exception& e) {
      throw ParamError{malformed_text(key, e.what())};
    }
  }

  // The managed state of type T; `param` names it in the error text.
  template <class T>
  std::shared_ptr<T> state(std::string_view param) const {
    auto s = app_.states().try_get<T>();
    if (!s) throw ParamError{unregistered_text(param)};
    return s;
  }

  AppHandle& app() const { return app_; }
  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  // Throws the argument error when a key was given twice inside `key` (or
  // `key` itself twice).
  void refuse_repeated(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  std::string malformed_text(std::string_view key, std::string_view detail) const;
  std::string unregistered_text(std::string_view param) const;

  std::string command_;
  const Json& args_;
  AppHandle& app_;
  std::span<const std::string> repeated_keys_;
};

enum class Runs { sync, async };

using Body = std::function<Reply(Call&)>;

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// Answers of a body.
inline Reply ok(Json value = nullptr) { return Reply::success(std::move(value)); }
inline Reply fail_with(CommandError error) { return Reply::failure(command_error_to_invoke_error(std::move(error))); }
inline Reply fail_text(std::string text) { return Reply::failure(Json(std::move(text))); }

// A CmdResult as the call's answer; `to_json` turns the value into JSON.
template <class T, class F>
Reply answer(CmdResult<T>&& r, F&& to_json) {
  if (!r) return fail_with(std::move(r).error());
  return ok(to_json(std::move(r).value()));
}
template <class T>
Reply answer(CmdResult<T>&& r) {
  return answer(std::move(r), [](T&& v) { return Json(std::move(v)); });
}

class Dispatcher {
 public:
  static constexpr std::size_t kShortestName = 9;
  static constexpr std::size_t kLongestName = 26;

  using Spawner = std::function<void(platform::Task)>;

  explicit Dispatcher(AppHandle& app, Spawner spawner = {});

  // Adds a subsystem's command table. A name registered twice, or outside the
  // length window, is a programming error and throws.
  void add(std::span<const Command> table);

  // Takes a call over and answers it (true), or releases it unanswered when no
  // command bears the name (false).
  bool invoke(shell::InvokeRequest&& request);

  bool has(std::string_view name) const;

  // The shell's text for a name that no command bears.
  static std::string not_found_text(std::string_view name);

 private:
  static void run(const Command& command, shell::InvokeRequest& request, AppHandle& app);

  AppHandle& app_;
  Spawner spawner_;
  std::unordered_map<std::string_view, Command> commands_;
};

}  // namespace tamrisk::app
