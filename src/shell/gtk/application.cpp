// The life cycle of the window application: the display and the web context,
// the windows of the context, the hooks, and the way out (exit or restart).
#include "shell/gtk/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "build_settings.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/gtk/gtk_application.hpp"
#include "shell/gtk/main_thread.hpp"

namespace tamrisk::shell::gtk {
namespace {
constexpr auto kStorageFlushWait = std::chrono::milliseconds(1500);
// How long a start waits for an instance on its way out to be gone: that way
// may wait up to two minutes for an update being installed, and a busy
// machine stretches the rest.
constexpr auto kTakeOverWait = std::chrono::minutes(3);
}  // namespace

std::shared_ptr<Window> GtkApplication::window(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::optional<std::filesystem::path> GtkApplication::app_data_dir() { return platform::app_data_dir(); }

void GtkApplication::post_to_main(std::function<void()> fn) { post(std::move(fn)); }

void GtkApplication::restart(std::optional<std::filesystem::path> executable) {
  auto exe = executable ? executable : platform::current_executable();
  const auto target = exe ? exe : std::optional<std::filesystem::path>(std::filesystem::path());
  // Once the way out has begun (the user quit, the last window closed, a
  // signal), a restart asked for meanwhile (an update that finished
  // installing) must not bring the program back: the way out goes on alone.
  if (on_main_thread()) {
    if (!finishing_) finish(0, target);
    return;
  }
  post([this, target] {
    if (!finishing_) finish(0, target);
  });
  // Like the shell's restart, this never returns to its caller on a worker.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool GtkApplication::invoke(InvokeRequest&& request) {
  return parts_.invoke && parts_.invoke(std::move(request));
}

void GtkApplication::window_destroyed(WebWindow* w) {
  std::shared_ptr<WebWindow> keep;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mu_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == w) {
        keep = *it;
        windows_.erase(it);
        break;
      }
    }
    none_left = windows_.empty();
  }
  if (keep) window_event(*keep, WindowEvent::destroyed);
  if (none_left && !tearing_down_) finish(0, std::nullopt);
}

void GtkApplication::window_event(WebWindow& w, WindowEvent e) {
  if (parts_.on_window_event) parts_.on_window_event(*this, w, e);
}

void GtkApplication::emit_impl(std::optional<std::string> label, std::string_view event, const Json& payload) {
  post([this, label = std::move(label), event = std::string(event), payload] {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
      std::lock_guard lock(windows_mu_);
      for (auto& w : windows_)
        if (!label || w->label() == *label) targets.push_back(w);
    }
    for (auto& w : targets) w->deliver(event, payload);
  });
}

void GtkApplication::create_web_context(bool automation) {
  WebKitWebsiteDataManager* data = nullptr;
  const auto dir = platform::app_data_dir();
  const auto cache = platform::cache_dir();
  if (dir) {
    // The page keeps its preferences in local storage: keep it in the app's folder.
    const auto web_dir = *dir / "webview";
    const auto cache_dir = cache ? *cache / std::string(platform::kAppIdentifier) / "webview" : web_dir / "cache";
    data = webkit_website_data_manager_new("base-data-directory", web_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(web_context_, *this);
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "tamrisk");
                       webkit_application_info_set_version(info, 0, 14, 43);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto w = static_cast<GtkApplication*>(self)->window("main");
                                          return w ? static_cast<WebWindow*>(w.get())->view() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
}

// WebKit's storage process commits local storage a moment after a page writes
// it and drops what is pending when the application vanishes: close the pages
// and the web context, then give it a bounded moment to finish, so a preference
// changed just before quitting is kept.
void GtkApplication::close_web_views() {
  if (tearing_down_) return;
  tearing_down_ = true;
  std::vector<std::shared_ptr<WebWindow>> open;
  {
    std::lock_guard lock(windows_mu_);
    open = windows_;
  }
  for (auto& w : open)
    if (w->widget() != nullptr) gtk_widget_destroy(w->widget());
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  // There is no signal for "committed"; its delay is about a second.
  const auto end = std::chrono::steady_clock::now() + kStorageFlushWait;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void GtkApplication::finish(int code, std::optional<std::filesystem::path> restart_with) {
  if (!finishing_) {
    finishing_ = true;
    // A start from now on waits for this process to be gone instead of
    // handing over to a window that is about to close.
    if (instance_ != nullptr) instance_->refuse_raises();
    if (parts_.on_run_event) {
      parts_.on_run_event(*this, RunEvent::exit_requested);
      parts_.on_run_event(*this, RunEvent::exit);
    }
  }
  close_web_views();
  std::fflush(stdout);
  std::fflush(stderr);
  // Tool runs still under way belong to threads that are not unwound here.
  platform::end_children();
  if (restart_with && !restart_with->empty()) {
    std::vector<std::string> args = platform::command_line();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(restart_with->c_str(), argv.data());
    std::fprintf(stderr, "Restart failed: %s\n", std::strerror(errno));
  }
  // Background tasks may still run: end here rather than in static destructors.
  std::_Exit(code);
}

int GtkApplication::run() {
  // One instance per data folder: a second start raises the first one's
  // window, or, when that one is on its way out, opens the window once it is gone.
  std::optional<SingleInstance> instance;
  if (const auto data_dir = platform::app_data_dir()) instance.emplace(SingleInstance::acquire(*data_dir));
  if (instance && instance->role() == SingleInstance::Role::secondary) {
    switch (instance->raise_or_take_over(kTakeOverWait)) {
      case SingleInstance::Start::raised:
        return 0;
      case SingleInstance::Start::primary:
        break;
      case SingleInstance::Start::gave_up:
        // The user sees this line in a terminal or a desktop's error log: in Russian.
        std::fprintf(stderr, "Не удалось запустить Zembra: программа уже запущена, но не открывает окно и не "
                             "завершается. Закройте её и запустите снова.\n");
        return 1;
    }
  }
  run_loop(instance);
}

void GtkApplication::run_loop(std::optional<SingleInstance>& instance) {
  // Build: the display and the web context.
  if (!gtk_init_check(nullptr, nullptr)) {
    // The user sees this line in a terminal or a desktop's error log: in Russian.
    const char* display = std::getenv("DISPLAY");
    platform::panic_exit(display != nullptr && *display != '\0'
                             ? std::string("Не удалось запустить Zembra: экран ") + display +
                                   " недоступен. Запустите программу в сеансе рабочего стола."
                             : std::string("Не удалось запустить Zembra: нет графического экрана (переменная DISPLAY "
                                           "не задана). Запустите программу в сеансе рабочего стола."));
  }
  automation_ = build::kTestBuild && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr &&
                [] {
                  for (const auto& a : platform::command_line())
                    if (a == "--automation") return true;
                  return false;
                }();
  create_web_context(automation_);

  if (instance) {
    instance_ = &*instance;
    // Answered from the main loop, which also begins the way out: a start
    // that asks after that waits for this process to end instead.
    instance->listen([this] {
      return call_on_main<bool>(
          [this] {
            if (finishing_) return false;
            // A window not made yet is shown by setup.
            if (auto w = window("main")) w->show();
            return true;
          },
          false);
    });
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkApplication*>(self)->finish(0, std::nullopt);
        },
        this);

  // Once the loop runs: the windows of the context (hidden), then setup, then ready.
  post([this] {
    for (const auto& config : parts_.context.windows) {
      if (!config.create) continue;
      auto w = std::make_shared<WebWindow>(*this, config);
      {
        std::lock_guard lock(windows_mu_);
        windows_.push_back(w);
      }
      w->create(web_context_, automation_);
    }
    if (parts_.setup) parts_.setup(*this);
    if (parts_.on_run_event) parts_.on_run_event(*this, RunEvent::ready);
  });
  gtk_main();
  finish(0, std::nullopt);
}

// --- the builder ---

Builder::Builder() : app_(std::make_unique<GtkApplication>()) { set_main_thread(); }

// The application lives until the process ends; only a start that left the
// data folder to another instance gets here.
Builder::~Builder() = default;

States& Builder::states() { return app_->states(); }
AppHandle& Builder::handle() { return *app_; }

Builder& Builder::invoke_handler(InvokeHandler handler) {
  app_->parts().invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  app_->parts().setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  app_->parts().on_window_event = std::move(hook);
  return *this;
}

Builder& Builder::register_uri_scheme(UriScheme scheme) {
  app_->parts().schemes.push_back(std::move(scheme));
  return *this;
}

Builder& Builder::context(Context context) {
  app_->parts().context = std::move(context);
  return *this;
}

int Builder::run(RunEventHook on_run_event) {
  app_->parts().on_run_event = std::move(on_run_event);
  return app_->run();
}

}  // namespace tamrisk::shell::gtk
