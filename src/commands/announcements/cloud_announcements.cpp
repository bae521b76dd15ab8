#include "commands/announcements/cloud_announcements.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/event_sink.h"
#include "services/cloud_announcements/announcement_watch.h"

namespace corvane::commands {

namespace ann = services::cloud_announcements;

CommandTask cloud_announcement_start(AppState& state, const CommandContext& ctx, const nlohmann::json& json) {
  auto reattach = CommandArgs("cloud_announcement_start", json).optional<bool>("reattach");
  if (!reattach) co_return std::move(reattach).error();
  if (ctx.window_label != kMainWindowLabel) co_return Error::plain(std::string(ann::kNotMainStart));
  ann::AnnouncementWatchDeps deps;
  deps.runtime = state.runtime;
  deps.http = state.runtime ? &state.http() : nullptr;
  deps.sink = state.events.get();
  deps.timeouts = state.timeouts;
  auto g = co_await state.announcements->start(std::move(deps), ctx.window_label, state.app_data_dir,
                                               reattach->value_or(false));
  if (!g) co_return std::move(g).error();
  co_return nlohmann::json(*g);
}

CommandTask cloud_announcement_stop(AppState& state, const CommandContext& ctx, const nlohmann::json&) {
  Status stopped = co_await state.announcements->stop(ctx.window_label);
  if (!stopped) co_return std::move(stopped).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
