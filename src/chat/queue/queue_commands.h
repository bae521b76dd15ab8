// The service steps of the queue commands that do more than one store step: enqueueing,
// editing, confirming the current configuration and marking a configuration change. Each
// answers the session's QueueSnapshot after its change, or one error text; a failure changes
// nothing. The queue-write registration of the pool (admit_queue_write) keeps a second write of
// the same session out while one is under way, and is given back after every outcome.
//
// Safe from any task; the pool lock is taken only around single calls, never across database
// work or a capture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "services/session_queue/queue_records.h"

namespace corvane {
class Runtime;
}
namespace corvane::acp {
class AcpPool;
}
namespace corvane::services {
class Database;
}

namespace corvane::chat::queue {

struct QueueCommandServices {
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  Runtime* runtime = nullptr;
  bool queue_feature_on = true;
};

// A repeat of a stored input answers the stored state (also while the queue is switched off);
// other content under a taken id: "QUEUE_INPUT_CONFLICT: 输入身份已绑定其他内容或配置"; a new
// input while the queue is off: "QUEUE_DISABLED: 待发队列入口已关闭，输入已保留".
Task<Result<services::QueueSnapshot>> enqueue_queue_request(QueueCommandServices services, services::QueueRequest request);

Task<Result<services::QueueSnapshot>> edit_queue_input(QueueCommandServices services, std::string session_id,
                                             std::string input_id, std::uint64_t revision, std::string content,
                                             std::optional<nlohmann::json> blocks);

// The user's pause or resume ("QUEUE_DISABLED: 待发队列入口已关闭" for a resume while the queue
// is off and an input is unsettled).
Task<Result<services::QueueSnapshot>> pause_or_resume_queue(QueueCommandServices services, std::string session_id,
                                                  std::uint64_t revision, bool paused);

Task<Result<services::QueueSnapshot>> resume_queue_configuration(QueueCommandServices services, std::string session_id,
                                                       std::uint64_t revision, std::vector<services::QueueRequest> requests);

Task<Result<services::QueueSnapshot>> mark_queue_configuration_changed(QueueCommandServices services, std::string session_id);

}  // namespace corvane::chat::queue
