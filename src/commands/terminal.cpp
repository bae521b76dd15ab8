/*
 * Passes the window's terminal commands to the terminal manager. Each reads its arguments first,
 * then checks the manager, then turns the manager's result into a reply. Spawn and kill go through
 * the runtime's blocking pool and so need the runtime too; the others call the manager directly.
 */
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

}  // namespace

CommandTask terminal_spawn(AppState& state, const CommandContext&, const nlohmann::json& json) {
  using Text = std::optional<std::string>;
  auto in = CommandArgs("terminal_spawn", json).all<std::string, Text, Text>("id", "cwd", "shell");
  if (!in) co_return std::move(in).error();
  if (!state.terminals || !state.runtime) co_return Error::plain(kNoManager);
  // The closure owns the arguments and its own copy of the manager handle, because it runs on a
  // pool thread and should not reach back into the state.
  auto spawn = [m = state.terminals, in = std::move(*in)] {
    const auto& [id, cwd, shell] = in;
    // An absent cwd or shell arrives as an empty optional, leaving the choice of a default to the
    // manager.
    return m->spawn_terminal(id, cwd, shell);
  };
  co_return json_answer(co_await state.runtime->blocking(std::move(spawn)));
}

CommandTask terminal_write(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("terminal_write", json).all<std::string, std::string>("id", "data");
  if (!in) co_return std::move(in).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  auto& [id, data] = *in;
  // Called directly, without a hop through the blocking pool, so this call must stay short.
  co_return json_answer(state.terminals->write_terminal(id, data));
}

CommandTask terminal_resize(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("terminal_resize", json).all<std::string, std::uint16_t, std::uint16_t>("id", "rows", "cols");
  if (!in) co_return std::move(in).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  auto& [id, rows, cols] = *in;
  co_return json_answer(state.terminals->resize_terminal(id, rows, cols));
}

CommandTask terminal_kill(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto id = CommandArgs("terminal_kill", json).required<std::string>("id");
  if (!id) co_return std::move(id).error();
  if (!state.terminals || !state.runtime) co_return Error::plain(kNoManager);
  // The id is moved into the closure; the reply waits until kill_terminal returns on the pool.
  auto kill = [m = state.terminals, id = std::move(*id)] { return m->kill_terminal(id); };
  co_return json_answer(co_await state.runtime->blocking(std::move(kill)));
}

TextCommandTask terminal_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.terminals) co_return Error::plain(kNoManager);
  // With no terminals the answer is [], whereas a missing manager is an error. The ordered type
  // keeps each entry's keys in the order they were written, not sorted.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : state.terminals->list_terminals()) out.push_back(info);
  co_return JsonText{dump_compact(out)};
}

CommandTask terminal_ack(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("terminal_ack", json).all<std::string, std::uint64_t>("id", "units");
  if (!in) co_return std::move(in).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  auto& [id, units] = *in;
  co_return json_answer(state.terminals->acknowledge_terminal(id, units));
}

CommandTask terminal_replay(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto id = CommandArgs("terminal_replay", json).required<std::string>("id");
  if (!id) co_return std::move(id).error();
  if (!state.terminals) co_return Error::plain(kNoManager);
  auto text = state.terminals->replay_terminal(*id);
  if (!text) co_return std::move(text).error();
  // Wrapped as a JSON string, so quotes and control characters in the output are escaped. JsonText
  // would be wrong here, since terminal output is not itself JSON.
  co_return nlohmann::json(std::move(*text));
}

}  // namespace corvane::commands
