#include "account/keyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstring>
#include <future>
#include <memory>

#include "util/text.hpp"

namespace tamrisk::keyboard {
namespace {

constexpr std::size_t kNameBuffer = 1024;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct KeyboardFree {
  void operator()(XkbDescPtr k) const { XkbFreeKeyboard(k, 0, True); }
};

}  // namespace

std::optional<std::string> current_input_source_name() {
  // A connection of its own per call: nothing is kept between calls, and
  // without an X server (a Wayland session alone) there is simply no name.
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(display.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
  std::unique_ptr<XkbDescRec, KeyboardFree> desc(XkbAllocKeyboard());
  if (!desc) return std::nullopt;
  if (XkbGetNames(display.get(), XkbGroupNamesMask, desc.get()) != Success || desc->names == nullptr)
    return std::nullopt;
  const unsigned group = state.group;
  if (group >= XkbNumKbdGroups) return std::nullopt;
  const Atom atom = desc->names->groups[group];
  if (atom == None) return std::nullopt;
  char* raw = XGetAtomName(display.get(), atom);
  if (raw == nullptr) return std::nullopt;
  const std::size_t length = ::strnlen(raw, kNameBuffer);
  std::optional<std::string> name;
  if (length < kNameBuffer) {
    std::string text(raw, length);
    if (util::is_valid_utf8(text)) name = std::move(text);
  }
  XFree(raw);
  return name;
}

const std::vector<app::Command>& keyboard_commands() {
  static const std::vector<app::Command> table = {
      {"keyboard_layout", app::Runs::async,
       [](app::Call& c) {
         auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
         auto future = answer->get_future();
         try {
           c.app().post_to_main([answer] {
             try {
               answer->set_value(current_input_source_name());
             } catch (...) {
               // The receiving side is gone, or already answered: dropped.
             }
           });
         } catch (...) {
           return app::ok(nullptr);
         }
         try {
           return app::ok(json_or_null(future.get()));
         } catch (const std::future_error&) {
           return app::ok(nullptr);  // the job was dropped without answering
         }
       }},
  };
  return table;
}

}  // namespace tamrisk::keyboard
