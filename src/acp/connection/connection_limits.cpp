/*
 * Collects the time limits of one connection into a single struct. Values come from the configured
 * timeouts by name, fall back to built-in defaults, and give way to the environment's ready
 * setting for the two start-up waits.
 */
#include "acp/connection/connection_limits.h"

#include "acp/connection/connection_task.h"
#include "acp/startup/readiness_wait.h"
#include "acp/protocol/client.h"
#include "acp/worker/worker.h"
#include "services/endpoints/session_selection.h"

namespace corvane::acp {

ConnectionLimits ConnectionLimits::read(const Timeouts* timeouts) {
  // A null timeouts is allowed: each lookup then yields its default.
  auto get = [timeouts](const char* name, Duration dflt) { return timeouts ? timeouts->get(name, dflt) : dflt; };
  // Start-up waits have nobody waiting on a preheated session: the ready setting bounds them too.
  const std::optional<Duration> ready = ready_timeout_from_env();
  ConnectionLimits l;
  // Here and for session_setup the ready setting wins over a configured timeout as well as over
  // the default; without it the usual lookup decides.
  l.initialize = ready.value_or(get(protocol::kInitializeTimeoutName, protocol::kInitializeTimeout));
  l.session_setup = ready.value_or(get(protocol::kSessionSetupTimeoutName, protocol::kSessionSetupTimeout));
  l.replay_quiet = get(worker::kReplayQuietName, worker::kReplayQuiet);
  l.model_switch = get(services::endpoints::kLiveSwitchTimeoutName, services::endpoints::kLiveSwitchTimeout);
  l.prompt_idle = get(worker::kPromptIdleName, worker::kPromptIdle);
  l.prompt_drain = get(worker::kPromptDrainName, worker::kPromptDrain);
  l.compaction_idle = get(worker::kCompactionIdleName, worker::kCompactionIdle);
  l.task_stop = get(kTaskStopName, kTaskStop);
  l.terminate_grace = get(kAgentTerminateGraceName, kAgentTerminateGrace);
  return l;
}

}  // namespace corvane::acp
