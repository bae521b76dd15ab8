#include "app/launch_tasks.h"

#include <cstdio>

#include "app/app_state.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::app {
namespace {

Task<void> launch_runtime_packages(AppState& state) {
  Status ready = co_await state.sidecar->ensure_ready(*state.runtime, *state.events);
  if (ready) co_return;
  std::fprintf(stderr, "[Sidecar] ensure_ready failed: %s\n", ready.error().text().c_str());
  std::fflush(stderr);
  state.sidecar->record_error(*state.events, ready.error());
}

}  // namespace

LaunchTasks start_launch_tasks(AppState& state) {
  LaunchTasks tasks;
  tasks.handles.push_back(spawn(state.runtime->executor(), launch_runtime_packages(state)));
  return tasks;
}

void stop_launch_tasks(AppState& state, LaunchTasks& tasks, std::chrono::milliseconds wait) {
  for (auto& h : tasks.handles) h.abort();
  const auto deadline = SteadyClock::now() + wait;
  for (auto& h : tasks.handles) {
    auto left = std::max<Duration>(deadline - SteadyClock::now(), Duration::zero());
    Status joined = state.runtime->block_on(timeout(left, h.join()));
    if (!joined && joined.error().message == kDeadlineElapsed)
      log_target(kShellTarget)->warn("A launch task did not stop within {} ms", wait.count());
  }
  tasks.handles.clear();
}

}  // namespace corvane::app
