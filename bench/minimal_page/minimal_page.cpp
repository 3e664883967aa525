// The yardstick of the window benchmarks: the least a WebKitGTK 4.1 program
// does to show a static page, a small one built in or, with
// MINIMAL_PAGE_FILE=<path>, the page in that file. It is started the same way
// as the real program (by WebKitWebDriver, with "--automation").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Zembra</title><style>"
    "body{margin:0;font-family:sans-serif;display:grid;grid-template-columns:272px 1fr;min-height:100vh;"
    "background:#F2F5FA;color:#111A2E}aside{background:#FAFBFE;border-right:1px solid #DCE3EE;padding:16px}"
    "main{padding:35px 44px}</style></head><body><aside>Перенос<br>Библиотека<br>История</aside>"
    "<main><h1>Zembra</h1><p>Подготавливаем приложение…</p></main></body></html>";

WebKitWebView* g_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "minimal-page");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;

  WebKitWebContext* context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zembra");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (const char* file = std::getenv("MINIMAL_PAGE_FILE")) {
    gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
    webkit_web_view_load_uri(g_view, uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(g_view, kPage, "http://localhost/");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
