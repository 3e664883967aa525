// The one failure shape of commands: a stable code word for the front end's
// decisions and a Russian message shown to the user unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::app {

// Said by every command that needs the program's data folder and has none.
inline constexpr std::string_view kNoDataFolderText = "Не удалось определить папку приложения.";

struct CommandError {
  std::string code;
  std::string message;

  CommandError() = default;
  CommandError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  // {"code": ..., "message": ...}, in that order.
  Json serialize() const;

  bool operator==(const CommandError&) const = default;
};

// The failure value a command call is rejected with.
Json command_error_to_invoke_error(CommandError&& error);

template <class T>
using CmdResult = util::Result<T, CommandError>;

inline util::Err<CommandError> fail(std::string code, std::string message) {
  return util::Err<CommandError>{CommandError{std::move(code), std::move(message)}};
}

}  // namespace tamrisk::app
