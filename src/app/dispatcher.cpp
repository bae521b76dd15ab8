#include "app/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "app/app_state.h"
#include "app/framework_plugins.h"
#include "core/runtime.h"

namespace corvane::app {

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // Names are 8 to 37 bytes; anything else cannot match and is not compared.
  if (name.size() < 8 || name.size() > 37) return nullptr;
  for (const auto& entry : table)
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  return nullptr;
}

Dispatcher::Dispatcher(AppState& state, std::span<const CommandEntry> table)
    : state_(state), table_(table) {}

namespace {

// Runs one asynchronous command; the request and responder live in the coroutine frame, so the
// responder answers even if the command fails in an unexpected way.
boost::asio::awaitable<void> run_command(AppState& state, CommandHandler handler,
                                         shell::IpcRequest request, shell::Responder responder) {
  CommandContext ctx{request.window_label};
  try {
    Result<nlohmann::json> result = co_await handler(state, ctx, request.args);
    responder.answer(result);
  } catch (const std::exception& e) {
    spdlog::error("command {} failed unexpectedly: {}", request.cmd, e.what());
    responder.fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace

void Dispatcher::dispatch(shell::IpcRequest request, shell::Responder responder) {
  if (request.cmd.starts_with("plugin:")) {
    state_.plugins->invoke(std::move(request), std::move(responder));
    return;
  }
  const CommandEntry* entry = find_command(table_, request.cmd);
  if (!entry) {
    responder.fail(fmt::format("Command {} not found", request.cmd));
    return;
  }
  if (entry->sync_handler) {
    CommandContext ctx{request.window_label};
    try {
      responder.answer(entry->sync_handler(state_, ctx, request.args));
    } catch (const std::exception& e) {
      responder.fail(fmt::format("internal error: {}", e.what()));
    }
    return;
  }
  boost::asio::co_spawn(state_.runtime->executor(),
                        run_command(state_, entry->handler, std::move(request),
                                    std::move(responder)),
                        boost::asio::detached);
}

}  // namespace corvane::app
