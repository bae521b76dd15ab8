// The runtime preparation of a normal launch: the runtime snapshot of the one starting session
// is captured (capture_runtime_snapshot, under the starting connection's context, so its
// progress shows resources meanwhile) and the session's entry of it becomes what the launch
// hands the agent: endpoint, model and session `_meta`, the working folder and MCP servers of
// its runtime view, the runtime summary for traces and the capability ids it exposes.
//
// History: a given history id is classified first; a blank one is refused with
// kHistoryIdMissing before anything is read, any other is restored as given. Without one the
// launch decides from the stored session (see connection_task.h).
//
// Errors: the capture's texts pass unchanged (a failed target fails the launch with its text).
// Threads: prepare runs on the io_context; the capability scan reads the view folders on the
// blocking pool. No pool lock is taken.
#pragma once

#include <memory>
#include <string>

#include "acp/connection/connection_task.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "core/error.h"

namespace corvane::acp {

// The preparer over `services` (PreparationServices::for_app in the application).
std::shared_ptr<RuntimePreparer> snapshot_runtime_preparer(PreparationServices services);

// What the launch hands the agent from an already captured configuration (a frozen one, or the
// capture above): the session's entry applied, its share of the configuration, the history as
// classified (blank: kHistoryIdMissing; known: restored as given), the capability ids its
// views expose and the skills and MCP servers they offer (scanned on the blocking pool when
// `runtime` is given), beside the preparation's own figures in `measurements` (its time and
// end, none for a configuration prepared elsewhere).
Task<Result<PreparedLaunch>> launch_from_runtime_config(services::endpoints::AgentRuntimeConfig config,
                                                        std::string session_id, HistoryRequest history,
                                                        Runtime* runtime,
                                                        services::PhaseMeasurements measurements = {});

// The session's share of a captured configuration, without history and capability ids. A
// configuration without an entry for the session gives no runtime entry (the launch's fallbacks
// decide).
PreparedLaunch prepared_launch_from_config(const services::endpoints::AgentRuntimeConfig& config,
                                           const std::string& session_id);

}  // namespace corvane::acp
