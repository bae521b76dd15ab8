#include "app/application.h"

#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/framework_plugins.h"
#include "app_context/generated_context.h"
#include "core/runtime.h"
#include "platform/shell/assets.h"
#include "platform/shell/window_server.h"
#include "platform/window/window.h"

namespace corvane::app {


namespace {

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") cl.headless = true;
    else if (a == "--help" || a == "-h") cl.help = true;
    else if (a == "--version" || a == "-V") cl.version = true;
    // Other flags (--dev, --test) belong to the services that read them.
  }
  return cl;
}

void init_logging() {
  const char* nc = std::getenv("NO_COLOR");
  auto logger = (nc && *nc) ? spdlog::stderr_logger_mt("corvane") : spdlog::stderr_color_mt("corvane");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::warn);
  if (const char* f = std::getenv("CORVANE_LOG"); f && *f) {
    auto level = spdlog::level::from_str(f);
    // from_str answers "off" for unknown names; only an explicit "off" turns logging off.
    if (level != spdlog::level::off || std::strcmp(f, "off") == 0) spdlog::set_level(level);
  }
}

// Signalled by SIGINT/SIGTERM, or by the window closing; wakes the headless main thread.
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

}  // namespace

int run_application(int argc, char** argv) {
  CommandLine cl = parse_command_line(argc, argv);
  if (cl.help) {
    std::printf("Usage: corvane [--headless] [--dev | --test]\n");
    return 0;
  }
  if (cl.version) {
    std::printf("Corvane %s\n", CORVANE_VERSION);
    return 0;
  }
  init_logging();

  auto built = app_context::build_generated_context_on_thread(
      std::span<const shell::EmbeddedAsset>(shell::kEmbeddedAssets, shell::kEmbeddedAssetCount));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return built.error().code == app_context::kContextBuildFailed
               ? app_context::kContextBuildExitStatus
               : EXIT_FAILURE;
  }

  Runtime runtime(RuntimeOptions{});
  AppState state;
  state.context = std::make_unique<const app_context::GeneratedContext>(std::move(*built));
  shell::WindowServerOptions server_options;
  server_options.content_security_policy = *state.context->config.security.csp;
  shell::WindowServer server(runtime.io(), server_options);
  if (auto st = server.start(); !st) {
    spdlog::critical("{}", st.error().text());
    return 1;
  }

  state.runtime = &runtime;
  state.window_server = &server;
  state.plugins = std::make_unique<FrameworkPlugins>(server, runtime, *state.context);
  Dispatcher dispatcher(state, command_table());
  server.set_handler([&dispatcher](shell::IpcRequest req, shell::Responder res) {
    dispatcher.dispatch(std::move(req), std::move(res));
  });
  server.set_ready();

  ExitSignal exit_signal;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    exit_signal.raise();
    platform::quit_main_window();
  });

  bool headless = cl.headless || !platform::window_available();
  if (headless) {
    std::printf("CORVANE_URL=%s\n", server.url().c_str());
    std::fflush(stdout);
    exit_signal.wait();
  } else {
    const auto& icon = state.context->default_window_icon;
    platform::set_default_window_icon(icon.rgba, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height));
    platform::WindowOptions wo;
    wo.url = server.url();
    wo.origin = server.origin();
    if (platform::run_main_window(wo) != 0) {
      spdlog::warn("the window could not be created; running headless");
      std::printf("CORVANE_URL=%s\n", server.url().c_str());
      std::fflush(stdout);
      exit_signal.wait();
    }
  }

  // Exit clean-up: stop taking requests, then let in-flight work finish and join all threads.
  boost::system::error_code ignored;
  signals.cancel(ignored);
  server.stop();
  runtime.shutdown();
  return 0;
}

}  // namespace corvane::app
