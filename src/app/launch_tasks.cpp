#include "app/launch_tasks.h"

#include <cstdio>

#include "commands/context/app_state.h"
#include "commands/chat_send.h"
#include "commands/extension_state.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/auth/auth_state.h"
#include "services/account/device_service.h"
#include "services/account/token_reporter.h"
#include "services/db/database.h"
#include "services/experts/expert_view.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/project_skills.h"
#include "chat/gateway/bridge.h"
#include "platform/shell/window_server.h"
#include "chat/gateway/client.h"
#include "chat/gateway/handler.h"
#include "services/gateway/gateway_service.h"
#include "services/gateway/gateway_settings.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::app {
namespace {

Task<void> launch_resource_setup(AppState& state) {
  if (!state.project_skills) co_return;
  // Before the first discovery, so nothing reads the folders while they move; it logs its own
  // failures and never stops the start.
  if (state.runtime) {
    Status moved = co_await state.runtime->blocking([]() -> Status {
      services::extensions::migrate_legacy_extension_dirs();
      return {};
    });
    if (!moved) log_target("extensions")->warn("Legacy extension directory migration not run error={}", moved.error().text());
  }
  auto found = co_await commands::run_resource_refresh(state, false);
  if (!found)
    log_target("extensions")->warn("Initial resource discovery failed error={}", found.error().text());
}

// Staging folders of expert views that an interrupted preparation left; published views stay.
Task<void> launch_expert_view_cleanup(AppState& state) {
  if (!state.runtime) co_return;
  auto claude_dir = services::extensions::app_claude_dir();
  if (!claude_dir) co_return;
  Status cleaned = co_await state.runtime->blocking(
      [dir = *claude_dir] { return services::experts::remove_stale_expert_staging(dir); });
  if (!cleaned) log_target("experts")->warn("Expert view staging cleanup failed error={}", cleaned.error().text());
}

Task<void> launch_device_report(AppState& state) {
  if (!state.device_service) co_return;
  co_await state.device_service->send_report(state.db, state.auth,
                                             services::DeviceReportTrigger::startup);
}

// One pass: nothing (no count, no sign-in lock, no request) unless rows wait.
Task<void> upload_pending_token_usage(AppState& state) {
  if (!state.db || !state.auth || !state.token_reporter) co_return;
  auto pending = co_await state.db->count_pending_token_usage();
  if (!pending || *pending == 0) co_return;
  // The lock is held only while the snapshot is copied, never during the upload.
  services::AuthStatus signed_in = co_await state.auth->snapshot(services::unix_now_seconds());
  co_await state.token_reporter->flush_if_idle(std::move(signed_in), state.db);
}

Task<void> token_usage_upload_loop(AppState& state) {
  Interval ticks(state.timeouts->get("token_usage.upload_period", kTokenUsageUploadPeriod),
                 MissedTickPolicy::Burst);
  for (;;) {
    co_await upload_pending_token_usage(state);
    co_await ticks.tick();
  }
}

Task<bool> pool_busy(std::shared_ptr<acp::AcpPool> pool) {
  if (!pool) co_return false;
  co_return co_await acp::any_work(std::move(pool));
}

Task<void> launch_gateway(AppState& state) {
  if (!state.gateway) co_return;
  // Only this task starts the client; a refusal means it was started already and nothing more
  // is started here.
  auto outbound = state.gateway->spawn();
  if (!outbound) {
    log_target("gateway")->warn("{}", outbound.error().text());
    co_return;
  }
  if (state.db) {
    auto stored = co_await state.db->get_setting(std::string(services::gateway::kRemoteAccessKey));
    if (stored && services::gateway::remote_access_on(*stored)) {
      // Turned on with an address that this start no longer has: off until there is one.
      if (Status usable = services::gateway::relay_address_usable(); usable)
        state.gateway->set_remote_access(true);
      else
        log_target("gateway")->warn("Remote access stays off: {}", usable.error().text());
    }
  }
  chat::gateway::GatewayClientDeps deps;
  deps.service = state.gateway;
  deps.data_dir = state.app_data_dir;
  deps.db = state.db;
  deps.events = state.events.get();
  deps.is_busy = [pool = state.acp_pool] { return pool_busy(pool); };
  chat::gateway::FrameHandlerDeps frame_deps{state.db, state.events.get(), state.gateway->outbound(),
                                              std::make_shared<services::gateway::FrameAuthenticator>(), state.gateway,
                                              commands::dispatch_services(state)};
  deps.handle_text = [frames = std::move(frame_deps)](std::string text) {
    return chat::gateway::handle_gateway_message(frames, std::move(text));
  };
  deps.timeouts = state.timeouts;
  if (state.timeouts) {
    // The reconnect waits follow the same scale as every other named wait.
    deps.sleeper = [scale = state.timeouts->scale()](services::gateway::Nanos d) {
      return services::gateway::real_sleep(std::chrono::duration_cast<services::gateway::Nanos>(d * scale));
    };
  }
  state.gateway->keep_client(
      spawn(state.runtime->executor(), chat::gateway::run_gateway_client(std::move(deps), std::move(*outbound))));
  state.gateway->spawn_event_bridge();
  // The bridge runs inside every agent event's emission; it never waits there.
  if (state.window_server)
    state.window_server->listen_text(std::string(chat::gateway::kAgentEventName),
                                     [gateway = state.gateway, ex = state.runtime->executor()](std::string_view,
                                                                                              std::string_view payload) {
                                       chat::gateway::bridge_agent_event(gateway, ex, payload);
                                     });
}

Task<void> launch_runtime_packages(AppState& state) {
  if (!state.sidecar) co_return;
  Status ready = co_await state.sidecar->ensure_ready(*state.runtime, *state.events);
  if (ready) co_return;
  std::fprintf(stderr, "[Sidecar] ensure_ready failed: %s\n", ready.error().text().c_str());
  std::fflush(stderr);
  state.sidecar->record_error(*state.events, ready.error());
}

}  // namespace

LaunchTasks start_launch_tasks(AppState& state) {
  LaunchTasks tasks;
  auto ex = state.runtime->executor();
  tasks.handles.push_back(spawn(ex, launch_resource_setup(state)));
  tasks.handles.push_back(spawn(ex, launch_device_report(state)));
  tasks.handles.push_back(spawn(ex, token_usage_upload_loop(state)));
  tasks.handles.push_back(spawn(ex, launch_gateway(state)));
  tasks.handles.push_back(spawn(ex, launch_runtime_packages(state)));
  tasks.handles.push_back(spawn(ex, launch_expert_view_cleanup(state)));
  return tasks;
}

void stop_launch_tasks(AppState& state, LaunchTasks& tasks, std::chrono::milliseconds wait) {
  for (auto& h : tasks.handles) h.abort();
  const auto deadline = SteadyClock::now() + wait;
  for (auto& h : tasks.handles) {
    auto left = std::max<Duration>(deadline - SteadyClock::now(), Duration::zero());
    Status joined = state.runtime->block_on(timeout(left, h.join()));
    if (!joined && joined.error().is(kDeadlineReason))
      log_target(kShellTarget)->warn("A launch task did not stop within {} ms", wait.count());
  }
  tasks.handles.clear();
}

}  // namespace corvane::app
