// The command dispatcher: the one table of application command names and their handlers.
//
// The window server hands every request here. Names beginning "plugin:" go to the framework
// operations (framework_plugins.h); every other name is looked up, exactly and case-sensitively
// (nothing trimmed, no prefixes), in the command table. An unknown name is answered
// "Command NAME not found". A known command answers exactly once through its responder:
//   - a task command runs as a task on the runtime; dispatch returns at once;
//   - a sync command runs and answers before dispatch returns, on the window server's
//     network thread, except that one marked `blocking` (it waits on a process or the session
//     bus) runs on the blocking pool, so that thread never waits on it.
// A handler that throws is answered "internal error: ..." and the process goes on.
//
// A task command may instead answer with its result already written as JSON text
// (`text_handler`): the answer's frame carries that text unchanged, so a large result is
// written once, by the handler, instead of being built as a value and written again here. The
// text must be what the value would give (shell::json_frame_text) and is trusted to be one JSON
// value.
//
// Handlers read their arguments with CommandArgs (command_args.h), which gives the shell's
// error texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/context/command_args.h"
#include "core/error.h"
#include "platform/shell/window_server.h"

namespace corvane::services {
class Database;
}

namespace corvane::commands {

struct AppState;

// What the shell supplies to a command beside its arguments.
struct CommandContext {
  std::string window_label;  // the calling window, bound by the window server
};

using CommandTask = boost::asio::awaitable<Result<nlohmann::json>>;
using CommandHandler = CommandTask (*)(AppState&, const CommandContext&, const nlohmann::json&);
using SyncCommandHandler = Result<nlohmann::json> (*)(AppState&, const CommandContext&,
                                                      const nlohmann::json&);
// A result already written as JSON text (one JSON value).
struct JsonText {
  std::string text;
};
using TextCommandTask = boost::asio::awaitable<Result<JsonText>>;
using TextCommandHandler = TextCommandTask (*)(AppState&, const CommandContext&,
                                               const nlohmann::json&);

enum class RunMode { task, sync };

struct CommandEntry {
  std::string_view name;
  CommandHandler handler = nullptr;           // task commands
  SyncCommandHandler sync_handler = nullptr;  // sync commands
  bool blocking = false;                      // sync commands that may wait (see above)
  TextCommandHandler text_handler = nullptr;  // task commands answering JSON text

  RunMode mode() const { return sync_handler ? RunMode::sync : RunMode::task; }
};

// One feature's commands, registered in its folder (commands/<feature>/commands.h).
struct CommandFeature {
  std::string_view name;
  std::span<const CommandEntry> (*commands)() = nullptr;
  // Commands only development and test runs (--dev, --test) have; none when null.
  std::span<const CommandEntry> (*development_commands)() = nullptr;
};

// The application's features (commands/registry/registry.cpp).
std::span<const CommandFeature> command_features();

// The features' commands as one table in name order, with their development commands when
// `development`. A name registered twice, in one feature or in two, is an error naming it.
Result<std::vector<CommandEntry>> join_commands(std::span<const CommandFeature> features,
                                                bool development);

// The application's command table: every feature's commands, joined once at first use. A
// table that does not join ends the program with the reason.
std::span<const CommandEntry> command_table();
// The same with the commands of development and test runs (--dev, --test).
std::span<const CommandEntry> development_command_table();

// Finds a command by exact name; nullptr when unknown. Names outside 8 to 37 bytes are never
// compared.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// The database a command needs, or the error "database is not open" when there is none (a
// state whose set-up opened none). Commands check it after their arguments, before the first
// database job.
Result<std::shared_ptr<services::Database>> require_db(
    const std::shared_ptr<services::Database>& db);
Result<std::shared_ptr<services::Database>> require_db(const AppState& state);

// A database command's arguments and the database they are for; the arguments are checked
// first.
template <class T>
struct DbCommand {
  T args;
  std::shared_ptr<services::Database> db;
};

// `from` is the AppState or the database itself.
template <class T, class From>
Result<DbCommand<T>> with_db(const From& from, Result<T> args) {
  if (!args) return std::move(args).error();
  auto db = require_db(from);
  if (!db) return std::move(db).error();
  return DbCommand<T>{std::move(*args), std::move(*db)};
}

// The one argument `key` (CommandArgs::get).
template <class T>
Result<DbCommand<T>> read_db_command(const AppState& state, std::string_view command,
                                     const nlohmann::json& json, std::string_view key) {
  return with_db(state, CommandArgs(command, json).get<T>(key));
}

// Several arguments (CommandArgs::all) and then the database, as one tuple:
//   auto& [id, title, db] = *call;
template <class... T, class... Keys>
  requires(sizeof...(T) > 1)
Result<std::tuple<T..., std::shared_ptr<services::Database>>> read_db_command(const AppState& state,
                                                                              std::string_view command,
                                                                              const nlohmann::json& json,
                                                                              const Keys&... keys) {
  auto call = with_db(state, CommandArgs(command, json).all<T...>(keys...));
  if (!call) return std::move(call).error();
  return std::tuple_cat(std::move(call->args), std::make_tuple(std::move(call->db)));
}

// A step's result as a command's answer: the value's to_json(), null for a Status.
template <class T>
Result<nlohmann::json> json_answer(Result<T> r) {
  if (!r) return std::move(r).error();
  if constexpr (std::is_void_v<T>)
    return nlohmann::json(nullptr);
  else
    return r->to_json();
}

class Dispatcher {
 public:
  Dispatcher(AppState& state, std::span<const CommandEntry> table);

  // Takes one request from the window server. Never blocks on a task command and never
  // throws.
  void dispatch(shell::IpcRequest request, shell::Responder responder);

 private:
  AppState& state_;
  std::span<const CommandEntry> table_;
};

}  // namespace corvane::commands
