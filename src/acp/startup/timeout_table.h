// The agent client's named waits: every "acp.*" Timeouts name with its default, one row each,
// read by all of acp (tests shorten a wait by its name through Timeouts).
//
// A wait is read where it is waited for, at each wait, unless ConnectionLimits
// (connection_limits.h) reads it once for a connection or a command. The names are part of the
// settings a test or an operator may give: keep every string as it is.
//
// Two waits of the agent are named below acp, where the endpoints read them: "acp.set_model"
// (services/endpoints/session_selection.h) and "acp.extension_request" for the endpoints'
// context requests (services/endpoints/context_capacity.h). "acp.stop_send" belongs to the stop
// command (commands/chat_control.h).
#pragma once

#include <chrono>

namespace corvane::acp {

// ---- the protocol client: each request's answer ----------------------------------------------
inline constexpr const char* kInitializeTimeoutName = "acp.initialize";  inline constexpr std::chrono::seconds kInitializeTimeout{60};
inline constexpr const char* kSessionSetupTimeoutName = "acp.session_setup";  inline constexpr std::chrono::seconds kSessionSetupTimeout{60};
inline constexpr const char* kSessionCloseTimeoutName = "acp.session_close";  inline constexpr std::chrono::milliseconds kSessionCloseTimeout{1500};
inline constexpr const char* kExtensionTimeoutName = "acp.extension_request";  inline constexpr std::chrono::seconds kExtensionTimeout{8};
// How long a closed connection goes on writing to an agent that does not read.
inline constexpr const char* kCloseDrainTimeoutName = "acp.close_drain";  inline constexpr std::chrono::seconds kCloseDrainTimeout{2};

// ---- the session worker: turns ---------------------------------------------------------------
inline constexpr const char* kPromptIdleName = "acp.prompt_idle";  inline constexpr std::chrono::seconds kPromptIdle{900};
inline constexpr const char* kPromptDrainName = "acp.prompt_drain";  inline constexpr std::chrono::seconds kPromptDrain{300};
// A native compaction turn without any message from the agent for this long has failed.
inline constexpr const char* kCompactionIdleName = "acp.compaction_idle";  inline constexpr std::chrono::seconds kCompactionIdle{900};
inline constexpr const char* kReplayQuietName = "acp.replay_drain_quiet";  inline constexpr std::chrono::milliseconds kReplayQuiet{150};

// ---- one connection's life -------------------------------------------------------------------
inline constexpr const char* kTaskStopName = "acp.task_stop";  inline constexpr std::chrono::seconds kTaskStop{2};
inline constexpr const char* kAgentTerminateGraceName = "acp.terminate_grace";  inline constexpr std::chrono::seconds kAgentTerminateGrace{2};
inline constexpr const char* kExitDisposeName = "acp.exit_dispose";  inline constexpr std::chrono::seconds kExitDispose{10};
inline constexpr const char* kHistoryWaitName = "acp.history_wait";  inline constexpr std::chrono::seconds kHistoryWaitDefault{5};
inline constexpr const char* kHistoryPollName = "acp.history_poll";  inline constexpr std::chrono::milliseconds kHistoryPollDefault{10};
inline constexpr const char* kMockWordName = "acp.mock_word";  inline constexpr std::chrono::milliseconds kMockWordDefault{30};

// ---- start-up --------------------------------------------------------------------------------
inline constexpr const char* kReadyTimeoutName = "acp.ready";  inline constexpr std::chrono::seconds kReadyTimeoutDefault{60};
inline constexpr const char* kReadyPollName = "acp.ready_poll";  inline constexpr std::chrono::milliseconds kReadyPollDefault{100};
// The stall window of a starting connection's resource work.
inline constexpr const char* kResourceStallName = "acp.resource_stall";  inline constexpr std::chrono::seconds kResourceStallDefault{120};
inline constexpr const char* kPreparationTickName = "acp.preparation_tick";  inline constexpr std::chrono::seconds kPreparationTickDefault{1};

// ---- the pool: switches and released runtimes ------------------------------------------------
inline constexpr const char* kReloadSwitchName = "acp.reload_switch";  inline constexpr std::chrono::seconds kReloadSwitch{210};
inline constexpr const char* kReloadPrepareName = "acp.reload_prepare";  inline constexpr std::chrono::seconds kReloadPrepare{120};
// How long a released or revoked runtime may take to stop.
inline constexpr const char* kReleasedExitName = "acp.released_exit";  inline constexpr std::chrono::seconds kReleasedExit{15};

}  // namespace corvane::acp
