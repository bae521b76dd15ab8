// The time limits an agent connection reads, each under its Timeouts name with its default
// (timeout_table.h), read together in one place instead of at each wait.
//
// The connection task reads them when it creates the connection (the disposal's stop wait and
// the agent's terminate grace). The session worker reads them when it starts (its start-up
// waits) and again before each command it takes while idle, so a limit changed while a
// connection lives applies from the next turn or command on, and a turn keeps the limits it
// started with.
//
// Plain data; read() may be called from any thread.
#pragma once

#include "core/timeouts.h"

namespace corvane::acp {

struct ConnectionLimits {
  // Start-up: "acp.initialize" and "acp.session_setup" (authenticate, session/new,
  // session/load, the mode and the model override), both CORVANE_ACP_READY_TIMEOUT_SECS when
  // that is set, and "acp.replay_drain_quiet" (the quiet that ends a restored session's replay).
  Duration initialize{};
  Duration session_setup{};
  Duration replay_quiet{};
  // Turns: "acp.set_model" (a live model switch), "acp.prompt_idle" (a turn without data) and
  // "acp.prompt_drain" (the wait for a prompt's answer once the turn is lost).
  Duration model_switch{};
  Duration prompt_idle{};
  Duration prompt_drain{};
  // "acp.compaction_idle": a native compaction turn without data.
  Duration compaction_idle{};
  // The end: "acp.task_stop" (the connection task's end after Disconnect) and
  // "acp.terminate_grace" (the agent's group between the polite end and the kill).
  Duration task_stop{};
  Duration terminate_grace{};

  // Null: the defaults.
  static ConnectionLimits read(const Timeouts* timeouts);
};

}  // namespace corvane::acp
