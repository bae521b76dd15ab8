/*
 * Fills one set of limits from three sources: the ready setting of the environment, the given
 * Timeouts, and the defaults. The environment setting reaches just the two start-up limits.
 */
#include "acp/startup/connection_limits.h"

#include "acp/startup/readiness_wait.h"
#include "acp/startup/timeout_table.h"
#include "services/endpoints/session_selection.h"

namespace corvane::acp {

ConnectionLimits ConnectionLimits::read(const Timeouts* timeouts) {
  auto get = [timeouts](const char* name, Duration dflt) { return timeouts ? timeouts->get(name, dflt) : dflt; };
  // Start-up waits have nobody waiting on a preheated session: the ready setting bounds them too.
  const std::optional<Duration> ready = ready_timeout_from_env();
  ConnectionLimits l;
  // The setting wins over a stored timeout: with 30 in the environment, this limit and the next
  // are 30 seconds each, whatever the table says. An unusable setting counts as unset.
  l.initialize = ready.value_or(get(kInitializeTimeoutName, kInitializeTimeout));
  l.session_setup = ready.value_or(get(kSessionSetupTimeoutName, kSessionSetupTimeout));
  l.replay_quiet = get(kReplayQuietName, kReplayQuiet);
  l.model_switch = get(services::endpoints::kLiveSwitchTimeoutName, services::endpoints::kLiveSwitchTimeout);
  l.prompt_idle = get(kPromptIdleName, kPromptIdle);
  l.prompt_drain = get(kPromptDrainName, kPromptDrain);
  l.compaction_idle = get(kCompactionIdleName, kCompactionIdle);
  l.task_stop = get(kTaskStopName, kTaskStop);
  l.terminate_grace = get(kAgentTerminateGraceName, kAgentTerminateGrace);
  return l;
}

}  // namespace corvane::acp
