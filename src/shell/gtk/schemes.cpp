// The URI schemes of the web context: the application's own "tamrisk", which
// serves the embedded front end under its policy, and the custom asynchronous
// schemes the application registers.
#include <atomic>
#include <memory>

#include "shell/assets.hpp"
#include "shell/gtk/gtk_application.hpp"
#include "shell/gtk/main_thread.hpp"

namespace tamrisk::shell::gtk {
namespace {

constexpr const char* kScheme = "tamrisk";

void finish_with(WebKitURISchemeRequest* request, const SchemeResponse& r, const std::string& policy) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (!policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApplication*>(self);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "/";
  if (path.empty() || path == "/") path = "/index.html";
  SchemeResponse r;
  const assets::Asset* asset = assets::find(path);
  std::optional<std::string> body = asset != nullptr ? assets::decompress(*asset) : std::nullopt;
  if (!body) {
    r.status = 404;
    r.mime = "text/plain";
    r.body = "not found";
  } else {
    r.mime = std::string(asset->mime);
    r.body = std::move(*body);
  }
  finish_with(request, r, app->context().applied_policy());
}

struct SchemeSlot {
  GtkApplication* app;
  SchemeHandler handler;
};

void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  SchemeRequest req;
  if (const char* u = webkit_uri_scheme_request_get_uri(request)) req.uri = u;
  if (const char* p = webkit_uri_scheme_request_get_path(request)) req.path = p;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto responder = [request, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;  // exactly one answer
    auto finish = [request, r = std::move(r)] {
      finish_with(request, r, std::string());
      g_object_unref(request);
    };
    if (on_main_thread())
      finish();
    else
      post(std::move(finish));
  };
  slot->handler(*slot->app, std::move(req), std::move(responder));
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkApplication& app) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_app_scheme, &app, nullptr);
  // A secure context gives the page crypto.subtle, randomUUID and the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  for (auto& s : app.parts().schemes) {
    auto* slot = new SchemeSlot{&app, s.handler};  // lives as long as the process
    webkit_web_context_register_uri_scheme(context, s.name.c_str(), serve_custom_scheme, slot, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.name.c_str());
  }
}

}  // namespace tamrisk::shell::gtk
