#include "commands/terminal.h"

#include <memory>

#include "commands/context/app_state.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "services/terminal/terminal_manager.h"

namespace corvane::commands {
namespace {

using services::terminal::TerminalManager;

// Set-up creates the manager before commands can run; only a partial state (a test) lacks it.
constexpr const char* kNoManager = "Terminal manager is not available";

Result<nlohmann::json> done(const Status& s) {
  if (!s) return s.error();
  return nlohmann::json(nullptr);
}

}  // namespace

CommandTask terminal_spawn(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_spawn", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto cwd = args.optional<std::string>("cwd");
  if (!cwd) co_return std::move(cwd).error();
  auto shell = args.optional<std::string>("shell");
  if (!shell) co_return std::move(shell).error();
  if (!state.terminals || !state.runtime) co_return Error::plain(kNoManager);
  auto spawn = [m = state.terminals, id = std::move(*id), cwd = std::move(*cwd),
                shell = std::move(*shell)] { return m->spawn_terminal(id, cwd, shell); };
  co_return done(co_await state.runtime->blocking(std::move(spawn)));
}

CommandTask terminal_write(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_write", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto data = args.required<std::string>("data");
  if (!data) co_return std::move(data).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  co_return done(state.terminals->write_terminal(*id, *data));
}

CommandTask terminal_resize(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_resize", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto rows = args.required<std::uint16_t>("rows");
  if (!rows) co_return std::move(rows).error();
  auto cols = args.required<std::uint16_t>("cols");
  if (!cols) co_return std::move(cols).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  co_return done(state.terminals->resize_terminal(*id, *rows, *cols));
}

CommandTask terminal_kill(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_kill", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  if (!state.terminals || !state.runtime) co_return Error::plain(kNoManager);
  auto kill = [m = state.terminals, id = std::move(*id)] { return m->kill_terminal(id); };
  co_return done(co_await state.runtime->blocking(std::move(kill)));
}

TextCommandTask terminal_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.terminals) co_return Error::plain(kNoManager);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : state.terminals->list_terminals()) out.push_back(info);
  co_return JsonText{dump_compact(out)};
}

CommandTask terminal_ack(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_ack", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto units = args.required<std::uint64_t>("units");
  if (!units) co_return std::move(units).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  co_return done(state.terminals->acknowledge_terminal(*id, *units));
}

CommandTask terminal_replay(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("terminal_replay", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  auto text = state.terminals->replay_terminal(*id);
  if (!text) co_return std::move(text).error();
  co_return nlohmann::json(std::move(*text));
}

}  // namespace corvane::commands
