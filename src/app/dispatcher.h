// The command dispatcher: the one table of application command names and their handlers.
//
// The window server hands every request here. Names beginning "plugin:" go to the framework
// operations (framework_plugins.h); every other name is looked up, exactly and case-sensitively,
// in the command table. A known command runs as a task on the runtime (or, for the few marked
// synchronous, before dispatch returns) and answers exactly once through its responder; an
// unknown one is answered "Command NAME not found".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/shell/window_server.h"

namespace corvane::app {

struct AppState;

// What the shell supplies to a command beside its arguments.
struct CommandContext {
  std::string window_label;  // the calling window, bound by the window server
};

using CommandTask = boost::asio::awaitable<Result<nlohmann::json>>;
using CommandHandler = CommandTask (*)(AppState&, const CommandContext&, const nlohmann::json&);
using SyncCommandHandler = Result<nlohmann::json> (*)(AppState&, const CommandContext&,
                                                      const nlohmann::json&);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler = nullptr;          // asynchronous commands
  SyncCommandHandler sync_handler = nullptr;  // synchronous commands
};

// The application's command table (commands/registry.cpp).
std::span<const CommandEntry> command_table();

// Finds a command by exact name; nullptr when unknown.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppState& state, std::span<const CommandEntry> table);

  // Takes one request from the window server. Never blocks and never throws.
  void dispatch(shell::IpcRequest request, shell::Responder responder);

 private:
  AppState& state_;
  std::span<const CommandEntry> table_;
};

}  // namespace corvane::app
