#include "app/application.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent_transport/group_records.h"
#include "commands/context/app_state.h"
#include "commands/context/dialog_grants.h"
#include "commands/context/dispatcher.h"
#include "app/exit_cleanup.h"
#include "commands/context/framework_plugins.h"
#include "core/logging.h"
#include "app/main_window.h"
#include "app/server_events.h"
#include "app/setup.h"
#include "app/startup_trace.h"
#include "app_context/generated_context.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "platform/restart.h"
#include "platform/folders.h"
#include "platform/process_group.h"
#include "platform/shell/assets.h"
#include "platform/shell/window_server.h"
#include "platform/temp_files.h"
#include "platform/window/window.h"
#include "platform/environment.h"
#include "services/account/device_report.h"
#include "services/account/service_addresses.h"
#include "services/account/token_reporter.h"
#include "services/lumidex/config_store.h"
#include "services/packages/repository_archive.h"

namespace corvane::app {
namespace {

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  bool development = false;  // --dev or --test: the development commands are there too
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") cl.headless = true;
    else if (a == "--help" || a == "-h") cl.help = true;
    else if (a == "--version" || a == "-V") cl.version = true;
    // --dev and --test also choose the Lumidex configuration, which reads the arguments itself.
    else if (a == "--dev" || a == "--test") cl.development = true;
  }
  return cl;
}

// Raised by SIGINT/SIGTERM; wakes the headless main thread.
struct ExitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    {
      std::lock_guard lock(mu);
      raised = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return raised; });
  }
};

// Agents that a run which ended without clean-up (a crash, kill -9) left running, and whose
// guards did not end them either, are ended now, and the repository downloads it left are
// removed, on the blocking pool: start-up does not wait.
void end_leftover_agents(Runtime& runtime) {
  (void)runtime.post_blocking([] {
    auto folder = platform::private_temp_dir();
    if (!folder) return;
    const auto sweep = agent_transport::end_leftover_agents(*folder, std::chrono::seconds(5));
    if (sweep.ended > 0)
      log_target(kShellTarget)->info("Ended {} agent process groups left by an earlier run", sweep.ended);
    for (const auto& e : sweep.errors) log_target(kShellTarget)->warn("Agent left by an earlier run: {}", e);
    if (const std::size_t n = services::packages::sweep_repository_archives(*folder); n != 0)
      log_target(kShellTarget)->info("Removed {} repository downloads left by an earlier run", n);
  });
}

// Our configuration handed through the environment (the provisioning secret, the service
// addresses, the switches, and the report addresses, which keep names without our prefix)
// leaves it before anything could copy it: a thread, a library's helper process (the web
// engine's start with the whole environment). It is read through platform::environment_value
// from then on, and an update restart hands it to the new version.
void withhold_from_children() {
  platform::take_own_configuration();
  const std::string_view report_addresses[] = {services::kDeviceEndpointVar, services::kDeviceProtocolVar,
                                               services::kTokenEndpointVar};
  platform::take_from_environment(report_addresses);
}

int fail_running(std::string_view why) {
  std::fprintf(stderr, "error while running application: %.*s\n", static_cast<int>(why.size()),
               why.data());
  return EXIT_FAILURE;
}

}  // namespace

int run(int argc, char** argv) {
  const std::uint64_t launch_time = commands::launch_time_now();
  withhold_from_children();
  install_logging_from_environment(platform::environment_value(kLogFilterVariable));
  StartupTrace trace;
  // Writes to pipes and sockets whose reader has gone fail with EPIPE instead of ending the
  // process.
  platform::ignore_sigpipe();
  // Orphans of what the agents start are re-parented to us instead of to init, so the agents'
  // containment still finds them. Without it (a refusing kernel) that link is lost, nothing else.
  if (auto sub = platform::become_child_subreaper(); !sub)
    std::fprintf(stderr, "warning: %s\n", sub.error().message.c_str());
  lumidex::set_process_arguments(argc, argv);

  CommandLine cl = parse_command_line(argc, argv);
  if (cl.help) {
    std::printf("Usage: corvane [--headless] [--dev | --test]\n");
    return 0;
  }
  if (cl.version) {
    std::printf("Corvane %s\n", CORVANE_VERSION);
    return 0;
  }

  // Before the first thread: it sets environment variables.
  if (!cl.headless) platform::prepare_window_environment();
  trace.step("process set-up");
  auto built = app_context::build_generated_context_on_thread(
      std::span<const shell::EmbeddedAsset>(shell::kEmbeddedAssets, shell::kEmbeddedAssetCount));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return built.error().code == app_context::kContextBuildFailed
               ? app_context::kContextBuildExitStatus
               : EXIT_FAILURE;
  }

  // The shell: runtime, window server (not taking commands until set-up has finished),
  // framework operations, menu and dispatcher.
  trace.step("generated context");
  Runtime runtime(RuntimeOptions{});
  end_leftover_agents(runtime);
  trace.step("runtime");
  auto state = std::make_unique<AppState>();
  state->launch_time_ms = launch_time;
  state->headless = cl.headless;
  state->context = std::make_unique<const app_context::GeneratedContext>(std::move(*built));
  shell::WindowServerOptions server_options;
  // The page keeps its origin, and so its local storage, from launch to launch.
  if (auto data = platform::app_data_dir()) server_options.port_file = *data / kWindowPortFileName;
  server_options.window_ticket_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
      state->timeouts->get("window.ticket", std::chrono::seconds(60)));
  shell::WindowServer server(runtime.io(), server_options);
  if (auto st = server.start(); !st) return fail_running(st.error().text());
  trace.step("window server");
  state->runtime = &runtime;
  state->window_server = &server;
  state->events = std::make_unique<ServerEventSink>(server);
  state->dialog_grants = std::make_unique<commands::DialogGrants>();
  state->plugins =
      std::make_unique<commands::FrameworkPlugins>(server, runtime, *state->context, *state->dialog_grants);
  std::vector<platform::SubmenuSpec> menu = build_app_menu();
  commands::Dispatcher dispatcher(
      *state, cl.development ? commands::development_command_table() : commands::command_table());
  server.set_handler([&dispatcher](shell::IpcRequest req, shell::Responder res) {
    dispatcher.dispatch(std::move(req), std::move(res));
  });

  trace.step("framework and dispatcher");
  auto setup = setup_app(*state, std::move(menu), &trace);
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().message.c_str());
    std::fflush(stderr);
    server.stop();
    runtime.shutdown();
    return EXIT_FAILURE;
  }
  server.set_ready();

  ExitSignal exit_signal;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    exit_signal.raise();
    platform::quit_main_window();
  });

  const bool headless = cl.headless || !platform::window_available();
  trace.step(headless ? "display check" : "window module");
  if (headless) {
    // The main window's own address: its one-time ticket makes the page that opens it "main".
    std::printf("CORVANE_URL=%s\n", setup->main_window.url.c_str());
    std::fflush(stdout);
    trace.step("address printed");
    exit_signal.wait();
  } else {
    const auto& icon = state->context->default_window_icon;
    platform::set_default_window_icon(icon.rgba, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height));
    if (platform::run_main_window(setup->main_window) != 0) {
      handle_window_event(*state, setup->tasks, kMainWindowLabel, WindowEvent::destroyed);
      return fail_running("the main window could not be created");
    }
  }

  boost::system::error_code ignored;
  signals.cancel(ignored);
  handle_window_event(*state, setup->tasks, kMainWindowLabel, WindowEvent::destroyed);
  state.reset();  // the services go after the runtime's threads
  // An installed update: the whole clean-up is done; the same process goes on as the new
  // version, with the arguments it was started with.
  if (auto target = platform::restart_target()) {
    std::fflush(nullptr);
    platform::exec_restart(*target, argv);
    return fail_running("the new version could not be started: " + std::string(std::strerror(errno)));
  }
  return 0;
}

}  // namespace corvane::app
