// The framework operations a page may invoke as "plugin:AREA|COMMAND".
//
// Every such request first goes to the capability authority of the generated context, with
// the calling window's label (bound by the window server, never taken from the page) and our
// own origin (a page of any other origin never reaches /ipc). A refused request answers the
// authority's text, e.g. "plugin:window|show not allowed. Permissions associated with this
// command: core:window:allow-show", and nothing runs.
//
// What runs once admitted (the operations the front end uses):
//   app      name, version
//   event    emit: to every page, never to in-process listeners (a page cannot stand in for
//            the native side); listen and unlisten are acknowledged (every page receives
//            every event)
//   path     resolve_directory: home, appData, config, cache, download
//   window   set_title, show, minimize, unminimize, maximize, unmaximize, set_focus, close on
//            the GTK window; acknowledged without effect when headless
//   dialog   open, save: the desktop's file chooser (null when cancelled); without a window
//            (headless) the error "DIALOG_UNAVAILABLE: …", so that the page offers its own way
//   opener   open_url: http, https and mailto only
// A desktop notification has one road, the application's `notification_show` command; the
// list refuses every "plugin:notification|" operation and none is offered here.
// Some of these are not granted by the main window's capability list and so stay refused;
// they are here so that granting them is a change of the list alone. An admitted name with no
// operation answers "Command NAME not found", as for an unknown command.
//
// Threading: call() and invoke() never block; work that can (the Downloads lookup, a dialog)
// runs on the blocking pool or the GTK thread and answers from there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/shell/window_server.h"

namespace corvane {
class Runtime;
}
namespace corvane::app_context {
struct GeneratedContext;
}

namespace corvane::commands {

class DialogGrants;

class FrameworkPlugins {
 public:
  // Receives the answer exactly once, on any thread.
  using Reply = std::function<void(Result<nlohmann::json>)>;

  // All three must outlive this object.
  FrameworkPlugins(shell::WindowServer& server, Runtime& runtime,
                   const app_context::GeneratedContext& context, DialogGrants& grants);

  // Answers one "plugin:" request through the window server's responder.
  void invoke(shell::IpcRequest request, shell::Responder responder);
  // The same, answering through `reply`.
  void call(const shell::IpcRequest& request, Reply reply);

 private:
  void run(const shell::IpcRequest& request, Reply& reply);

  shell::WindowServer& server_;
  Runtime& runtime_;
  const app_context::GeneratedContext& context_;
  DialogGrants& grants_;
  std::atomic<std::uint64_t> next_listener_id_{1};
};

}  // namespace corvane::commands
