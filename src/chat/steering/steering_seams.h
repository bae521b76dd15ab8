// The steering store as the session worker and the agent's acknowledgements reach it: the claim
// of an input just before it is sent, its acknowledgement, and the input the agent gave back.
// Each publishes what it changed (trace rows and "chat://steering"; "chat://queue" for an input
// back in the queue) after its transaction committed, never after a failure.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/events/notification_handler.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services

namespace corvane::chat::steering {

struct SteeringServices {
  std::shared_ptr<services::Database> db;
  EventSink* events = nullptr;
  std::shared_ptr<services::TraceStore> trace;
};

// The worker's claim: the input marked dispatching (its stored draft), none while it may not go
// yet, or the store's error.
Task<Result<std::optional<nlohmann::json>>> claim_steering(SteeringServices s, services::run_store::RunLease lease,
                                                           std::string input_id);

// The acknowledgement of a steering input: none when the id is none of the run's steering inputs.
Task<Result<std::optional<acp::events::SteeringSettlement>>> acknowledge_steering(
    SteeringServices s, std::string session_id, services::run_store::RunEventContext context, std::string input_id);

// An input the agent left to the client goes back to the head of the session's queue.
Task<Status> return_steering(SteeringServices s, std::string session_id, services::run_store::RunLease lease,
                             std::string input_id);

// Publishes one run's steering view after an operation that wrote the input `changed`: the
// trace rows of that input and "chat://steering" with the whole view.
void publish_steering_view(const SteeringServices& s, const services::run_store::SteeringView& view,
                           std::string_view changed);
// The same with the view's JSON text already written (dump_compact of its serialize()); the
// answer is that text, for the caller's own answer.
std::string publish_steering_view(const SteeringServices& s, const services::run_store::SteeringView& view,
                                  std::string_view changed, std::string view_text);

}  // namespace corvane::chat::steering
