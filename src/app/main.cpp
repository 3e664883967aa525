// tamrisk: the window program, or one of its child modes. The window program
// is assembled here on the window shell: the managed states, the custom
// schemes, the hooks, the command dispatcher and the application context.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/assembly.hpp"
#include "app/entry.hpp"
#include "app/hooks.hpp"
#include "app/shell_commands.hpp"
#include "build_settings.hpp"
#include "core/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/application.hpp"

namespace {

using namespace tamrisk;

// The context is built on a thread of its own with an 8 MiB stack.
shell::Context build_context() {
  struct ContextJob {
    std::optional<shell::Context> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->context = shell::generate_context(shell::assets::script_hashes());
        } catch (const std::exception& e) {
          j->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) app::panic_exit(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "%s\n", job.failure.c_str());
    app::panic_exit("the generated application context panicked during its creation");
  }
  return std::move(*job.context);
}

int run_window_application() {
  shell::gtk::Builder builder;
  app::register_states(builder.states());
  for (auto& scheme : app::uri_schemes()) builder.register_uri_scheme(std::move(scheme));
  app::Dispatcher dispatcher(builder.handle());
  app::register_commands(dispatcher);
  if constexpr (build::kTestBuild) dispatcher.add(app::shell_test_commands());
  builder.setup(hooks::setup)
      .on_window_event(hooks::on_window_event)
      .invoke_handler([&dispatcher](shell::InvokeRequest&& request) { return dispatcher.invoke(std::move(request)); })
      .context(build_context());
  return builder.run(hooks::on_run_event);
}

}  // namespace

int main(int argc, char** argv) {
  return app::run_entry(argc, argv, app::child_modes(), [] { return run_window_application(); });
}
