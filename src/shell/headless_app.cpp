/*
 * Hands events to the caller's sink and runs posted jobs on the calling thread under one mutex, in
 * place of a main loop. A restart swaps the process image for a new one.
 */
#include "shell/headless_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace tamrisk::shell {

void HeadlessApp::emit(std::string_view event, const Json& payload) {
  if (sink_) sink_("", event, payload);
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (sink_) sink_(label, event, payload);
}

std::optional<std::filesystem::path> HeadlessApp::app_data_dir() { return platform::app_data_dir(); }

void HeadlessApp::post_to_main(std::function<void()> fn) {
  // The lock is not recursive, so `fn` must not post another job itself.
  std::lock_guard lock(main_mutex_);
  fn();
}

void HeadlessApp::restart(std::optional<std::filesystem::path> executable) {
  auto exe = executable ? executable : platform::current_executable();
  // Neither execv nor _Exit writes out stdio buffers, so pending output is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::end_children();
  if (!exe) std::_Exit(0);
  std::vector<std::string> args = platform::command_line();
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe->c_str(), argv.data());
  // Reached when execv fails, since on success it does not return.
  std::_Exit(0);
}

}  // namespace tamrisk::shell
