// tamrisk-invoke: calls the command dispatcher in-process, without a window.
//
//   tamrisk-invoke NAME [JSON-ARGS]
//     prints the answer as compact JSON on one line; exit 0 for a result,
//     1 for a failure value, 2 for a name that no command bears.
//   tamrisk-invoke -
//     reads "NAME JSON-ARGS" lines from standard input and prints one line
//     {"id":N,"ok":...,"value":...} per answer (N counts input lines from 1).
//     A line that starts with "&" does not wait for its answer before the next
//     line is read; at the end of input every outstanding answer is awaited.
//     A line "!quit" ends the tool at once as the window program's exit does
//     (its exit hooks, then every child ended), awaiting no answer.
//
// Events are written to standard error as {"event":...,"payload":...} lines.
// With TAMRISK_INVOKE_SELF_UPDATE=1 self-update starts as in the window program,
// with TAMRISK_INVOKE_PREPARE=1 the sign-in preparation (stopped at the end).
// The child-mode switch works as in the window program, so commands that start
// the running executable in a child mode work here too.
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "app/assembly.hpp"
#include "account/login_prepare.hpp"
#include "app/entry.hpp"
#include "app/hooks.hpp"
#include "core/dispatcher.hpp"
#include "platform/process.hpp"
#include "shell/headless_app.hpp"
#include "update/update.hpp"
#include "util/json_reader.hpp"

namespace {

using tamrisk::Json;
namespace shell = tamrisk::shell;
namespace app = tamrisk::app;

std::mutex g_out_mutex;

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_line(FILE* f, const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  tamrisk::platform::end_children();
  std::_Exit(code);  // detached background work must not outlive us in static destructors
}

bool parse_args(const std::string& text, Json& out, std::vector<std::string>& repeated) {
  auto parsed = tamrisk::util::parse_json(text, {.repeated_keys = &repeated});
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

int single(app::Dispatcher& dispatcher, const std::string& name, const std::string& args_text) {
  Json args;
  std::vector<std::string> repeated;
  if (!parse_args(args_text, args, repeated)) {
    std::fprintf(stderr, "tamrisk-invoke: the arguments are not JSON\n");
    return 64;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  shell::Reply reply;
  const bool taken = dispatcher.invoke({name, std::move(args), [&](shell::Reply r) {
                                          std::lock_guard lock(mu);
                                          reply = std::move(r);
                                          done = true;
                                          cv.notify_all();
                                        },
                                        std::move(repeated)});
  if (!taken) {
    write_line(stdout, dump(Json(app::Dispatcher::not_found_text(name))));
    return 2;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  write_line(stdout, dump(reply.value));
  return reply.ok ? 0 : 1;
}

// Set by a "!quit" line.
bool g_quit = false;

int script(app::Dispatcher& dispatcher) {
  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  std::string line;
  int id = 0;
  while (std::getline(std::cin, line)) {
    ++id;
    if (line.empty()) continue;
    if (line == "!quit") {
      g_quit = true;
      return 0;
    }
    bool wait = true;
    if (line[0] == '&') {
      wait = false;
      line.erase(0, 1);
    }
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    Json args = Json::object();
    std::vector<std::string> repeated;
    if (space != std::string::npos && !parse_args(line.substr(space + 1), args, repeated)) {
      write_line(stdout, dump(Json{{"id", id}, {"ok", false}, {"value", "tamrisk-invoke: bad JSON"}}));
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    auto answered_flag = std::make_shared<bool>(false);
    const bool taken = dispatcher.invoke({name, std::move(args), [&, id, answered_flag](shell::Reply r) {
                                            write_line(stdout, dump(Json{{"id", id}, {"ok", r.ok}, {"value", r.value}}));
                                            std::lock_guard lock(mu);
                                            *answered_flag = true;
                                            --outstanding;
                                            cv.notify_all();
                                          },
                                          std::move(repeated)});
    if (!taken) {
      write_line(stdout, dump(Json{{"id", id}, {"ok", false}, {"unknown", true},
                                   {"value", app::Dispatcher::not_found_text(name)}}));
      std::lock_guard lock(mu);
      --outstanding;
      continue;
    }
    if (wait) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return *answered_flag; });
    }
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding == 0; });
  return 0;
}

int invoke_main() {
  const auto& args = app::command_line();
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr, "usage: tamrisk-invoke NAME [JSON-ARGS] | tamrisk-invoke -\n");
    return 64;
  }
  shell::HeadlessApp application([](std::string_view label, std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    if (!label.empty()) line["target"] = label;
    line["payload"] = payload;
    write_line(stderr, dump(line));
  });
  app::register_states(application.states());
  app::Dispatcher dispatcher(application);
  app::register_commands(dispatcher);
  // Self-update runs only when asked for, so that tests never reach the real endpoint.
  if (const char* v = std::getenv("TAMRISK_INVOKE_SELF_UPDATE"); v != nullptr && std::string(v) == "1")
    tamrisk::app_update::init(application);

  const bool prepare = [] {
    const char* v = std::getenv("TAMRISK_INVOKE_PREPARE");
    return v != nullptr && std::string(v) == "1";
  }();
  if (prepare) tamrisk::hooks::start_sign_in_preparation(application);

  const int code = args[1] == "-" ? script(dispatcher) : single(dispatcher, args[1], args.size() == 3 ? args[2] : "{}");
  if (g_quit) {
    tamrisk::hooks::on_run_event(application, shell::RunEvent::exit_requested);
    tamrisk::hooks::on_run_event(application, shell::RunEvent::exit);
    return code;
  }
  if (prepare) application.states().get<tamrisk::login_prepare::PrepareControl>()->stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  finish(app::run_entry(argc, argv, app::child_modes(), [] { return invoke_main(); }));
}
