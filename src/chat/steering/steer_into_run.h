// Sending an input into the turn that is running in a session: a new input, or a pending queued
// input taken over. The request is checked against the run the caller names and against the
// session's live runtime, stored as a pending steering input under the session's queue-write
// registration, announced, and handed to the runtime's worker. When the hand-over cannot be made
// the input is settled as not sent (cancelled, the queue paused "steering_not_sent") before the
// call returns, so an input is never left pending without anyone to send it.
//
// The queue-write registration taken on the way is given back however the call ends, also when
// its task is destroyed before it finished (the release is then run on the pool's executor).
//
// The connection manager's lock is taken only for short in-memory checks, never across a
// database job or the hand-over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/run_store/run_inputs.h"
#include "services/session_queue/queue_records.h"

namespace corvane {
struct EventSink;
class Runtime;
}  // namespace corvane
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services
namespace corvane::acp {
class AcpPool;
}

namespace corvane::chat::steering {

inline constexpr const char* kSteerDisabled = "STEER_DISABLED: 执行中引导入口已关闭，输入已保留";
inline constexpr const char* kQueueDisabled = "QUEUE_DISABLED: 待发队列入口已关闭，输入已保留";
inline constexpr const char* kSteerRuntimeUnavailable = "STEER_RUNTIME_UNAVAILABLE";
inline constexpr const char* kSteerReplayConflict = "STEER_INPUT_CONFLICT: 输入身份已绑定其他内容或配置";
inline constexpr const char* kSteerQueuedMissing = "STEER_QUEUE_MISSING: 待发输入已变化，请重新查看";
inline constexpr const char* kSteerTurnConfigChanged = "STEER_CONFIG_CHANGED: 当前回合配置已变化，请保留输入";
inline constexpr const char* kSteerConfigReadFailed = "STEER_CONFIG_READ_FAILED";
inline constexpr const char* kSteerEndpointUnavailable = "STEER_ENDPOINT_UNAVAILABLE";
inline constexpr const char* kSteerHandOverUnknown = "STEER_RECOVERY_REQUIRED: 引导已保存，派发结果需重新查询";

struct SteerServices {
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  Runtime* runtime = nullptr;  // the blocking pool for file and picture work; none: inline
  EventSink* events = nullptr;
  std::shared_ptr<services::TraceStore> trace;
  bool steering_on = true;  // the steering switch
  bool queue_on = true;     // the session queue switch
};

// `queued_revision` present: the pending queued input `request.inputId` at that revision is taken
// over. A repeat of a stored input with the same request answers the stored view at once. The
// answer is the run's steering view as JSON text: the text that "chat://steering" carried, so
// that a view of a long run is written once.
Task<Result<std::string>> steer_into_run(SteerServices s, std::optional<std::uint64_t> queued_revision,
                                         std::string expected_run_id, services::QueueRequest request);

// The queued input `input_id` of the session, taken into run `expected_run_id`.
Task<Result<std::string>> steer_queued_input(SteerServices s, std::string session_id, std::string expected_run_id,
                                             std::string input_id, std::uint64_t revision);

// Whether the session's live runtime is ready and takes steering (in either form); in memory
// only, under the connection manager's lock.
Task<bool> steering_supported(std::shared_ptr<acp::AcpPool> pool, bool steering_on, std::string session_id);

}  // namespace corvane::chat::steering
