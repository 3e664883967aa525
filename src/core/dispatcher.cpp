#include "core/dispatcher.hpp"

#include <cmath>
#include <exception>

#include "util/json_reader.hpp"

namespace tamrisk::app {

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "логическое значение";
    case Json::value_t::string: return "строка";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "целое число";
    case Json::value_t::number_float: return "дробное число";
    case Json::value_t::array: return "массив";
    case Json::value_t::object: return "объект";
    default: return "значение неизвестного типа";
  }
}

bool ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) throw ArgTypeError("ожидалось логическое значение, получено: " + json_type_name(v));
  return v.get<bool>();
}

std::string ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) throw ArgTypeError("ожидалась строка, получено: " + json_type_name(v));
  return v.get<std::string>();
}

double ArgReader<double>::read(const Json& v) {
  if (!v.is_number()) throw ArgTypeError("ожидалось число, получено: " + json_type_name(v));
  return v.get<double>();
}

std::int64_t read_integer(const Json& v, std::int64_t min, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) throw ArgTypeError("число вне допустимого диапазона");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || (i > 0 && static_cast<std::uint64_t>(i) > max))
      throw ArgTypeError("число вне допустимого диапазона");
    return i;
  }
  throw ArgTypeError("ожидалось целое число, получено: " + json_type_name(v));
}

const Json* Call::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Call::refuse_repeated(std::string_view key) const {
  const std::string at = util::json_pointer_of_member(key);
  for (const auto& pointer : repeated_keys_) {
    if (pointer.compare(0, at.size(), at) != 0 || (pointer.size() > at.size() && pointer[at.size()] != '/')) continue;
    // The repeated member's own name, as the page wrote it.
    std::string name = pointer.substr(pointer.rfind('/') + 1);
    for (std::size_t i = name.find('~'); i != std::string::npos && i + 1 < name.size(); i = name.find('~', i + 1))
      name.replace(i, 2, name[i + 1] == '1' ? "/" : "~");
    throw ParamError{malformed_text(key, "поле " + name + " указано дважды")};
  }
}

std::string Call::missing_text(std::string_view key) const {
  return "Команда " + command_ + ": не передан обязательный аргумент " + std::string(key);
}

std::string Call::malformed_text(std::string_view key, std::string_view detail) const {
  return "Команда " + command_ + ": неверный аргумент " + std::string(key) + ": " + std::string(detail);
}

std::string Call::unregistered_text(std::string_view param) const {
  return "Команда " + command_ + ": состояние " + std::string(param) + " не зарегистрировано";
}

Dispatcher::Dispatcher(AppHandle& app, Spawner spawner) : app_(app), spawner_(std::move(spawner)) {
  if (!spawner_) spawner_ = [](platform::Task t) { platform::Runtime::get().spawn(std::move(t)); };
}

void Dispatcher::add(std::span<const Command> table) {
  for (const auto& c : table) {
    if (c.name.size() < kShortestName || c.name.size() > kLongestName)
      throw std::logic_error("command name outside the length window: " + std::string(c.name));
    if (!commands_.emplace(c.name, c).second)
      throw std::logic_error("command registered twice: " + std::string(c.name));
  }
}

bool Dispatcher::has(std::string_view name) const { return commands_.count(name) != 0; }

std::string Dispatcher::not_found_text(std::string_view name) { return shell::unknown_command_text(name); }

void Dispatcher::run(const Command& command, shell::InvokeRequest& request, AppHandle& app) {
  Reply reply;
  try {
    Call call(command.name, request.args, app, request.repeated_keys);
    reply = command.body(call);
  } catch (const ParamError& e) {
    reply = Reply::failure(Json(e.text));
  } catch (const std::exception& e) {
    // A fault in a body still answers the call, so the page never waits forever.
    reply = Reply::failure(Json("Внутренняя ошибка команды " + std::string(command.name) + ": " + e.what()));
  } catch (...) {
    reply = Reply::failure(Json("Внутренняя ошибка команды " + std::string(command.name)));
  }
  if (request.respond) request.respond(std::move(reply));
}

bool Dispatcher::invoke(shell::InvokeRequest&& request) {
  const std::size_t len = request.name.size();
  if (len < kShortestName || len > kLongestName) return false;
  auto it = commands_.find(request.name);
  if (it == commands_.end()) return false;
  if (it->second.runs == Runs::sync) {
    run(it->second, request, app_);
  } else {
    spawner_([command = it->second, req = std::move(request), &app = app_]() mutable { run(command, req, app); });
  }
  return true;
}

}  // namespace tamrisk::app
