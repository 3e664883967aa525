// The page's bridge to the native side: the script every page gets with its
// window's token, the page's messages (command calls, listen and unlisten)
// and the events handed to its listeners.
#include <cstdio>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_application.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::shell::gtk {
namespace {

std::string random_token() {
  unsigned char bytes[16];
  FILE* f = std::fopen("/dev/urandom", "rb");
  const bool ok = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  if (f != nullptr) std::fclose(f);
  if (!ok) throw std::runtime_error("no random bytes for the bridge");
  return platform::hex_lower(bytes, sizeof bytes);
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string answer_text(bool ok, const Json& value) {
  Json a = Json::object();
  a["ok"] = ok;
  a["value"] = value;
  return a.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string WebWindow::bridge_script() {
  token_ = random_token();
  std::string script = kBridgeScript;
  script.replace(script.find("%TOKEN%"), 7, token_);
  return script;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  JSCContext* js = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  w->handle_message(message, reply, js);
  return TRUE;
}

void WebWindow::handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js) {
  // Only the page of the application's own origin, in the main frame that got
  // the token, may speak to the native side; nothing else is even parsed.
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  std::optional<Json> opened;
  std::vector<std::string> repeated;
  if (page != nullptr && is_app_uri(page)) opened = open_page_message(text, token_, &repeated);
  if (!opened) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  Json& message = *opened;
  const auto text_member = [&](const char* key) -> std::string {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = text_member("kind");
  if (kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return;
    }
    Json args = message.contains("args") ? message["args"] : Json::object();
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The answer goes back on the main thread, whichever thread answers.
    auto answer = [reply, js](Reply r) {
      auto deliver = [reply, js, r = std::move(r)] {
        reply_text(reply, js, answer_text(r.ok, r.value));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (on_main_thread())
        deliver();
      else
        post(std::move(deliver));
    };
    const std::string name = cmd->get<std::string>();
    if (!app_.invoke({name, std::move(args), answer, repeated_within(repeated, "args")})) {
      reply_text(reply, js, answer_text(false, Json(unknown_command_text(name))));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
    return;
  }
  if (kind == "listen" || kind == "unlisten") {
    const auto event = message.find("event");
    const auto id = message.find("id");
    if (event == message.end() || !event->is_string() || id == message.end() || !id->is_number_integer()) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return;
    }
    const auto page_key = message.find("page");
    if (page_key == message.end() || !page_key->is_string() || page_key->get_ref<const std::string&>().empty() ||
        page_key->get_ref<const std::string&>().size() > kMaxPageKeyBytes) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return;
    }
    const auto name = event->get<std::string>();
    if (kind == "listen")
      listeners_.listen(page_key->get<std::string>(), name, id->get<std::int64_t>());
    else
      listeners_.unlisten(page_key->get<std::string>(), name, id->get<std::int64_t>());
    reply_text(reply, js, answer_text(true, nullptr));
    return;
  }
  webkit_script_message_reply_return_error_message(reply, "malformed message");
}

void WebWindow::deliver(const std::string& event, const Json& payload) {
  if (view_ == nullptr) return;
  // ASCII-only JSON is a safe script literal.
  const auto dump = [](const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); };
  for (const auto& [page, ids] : listeners_.of(event)) {
    // The page drops what is addressed to another load than its own.
    const std::string script = "window.__TAMRISK_DELIVER__ && window.__TAMRISK_DELIVER__(" + dump(Json(page)) + "," +
                               dump(Json(ids)) + "," + dump(Json(event)) + "," + dump(payload) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace tamrisk::shell::gtk
