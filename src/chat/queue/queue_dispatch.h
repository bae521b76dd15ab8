// The queue dispatcher: the one background task that starts queued inputs. Each time it is
// woken it selects every session whose queue is not paused and holds a pending input, and for
// each, one after another, starts the head input as a new turn: the configuration is captured
// again and compared with the one stored at enqueue time, the head is claimed (user message,
// run, input dispatching) in one transaction, the window is told (chat://queue, then
// chat://queue-started with the start-of-turn review) and the prompt goes to chat dispatch's
// managed road (dispatch_with_retry_policy), which closes a run it cannot send as not sent and
// releases it.
//
// The dispatcher is built once at set-up with its services (the dispatch road's own among them,
// taken as shared references: its task outlives the application state's members that exit
// resets). Wake-ups: the queue commands wake it (the first wake-up starts the task); the end of
// every run signals the pool's queue notification directly. A wake-up during a pass is
// never lost, and many collapse into one further pass. No timer, no polling.
//
// Every failure of a session's start is reported (operation-error record, phase
// "dispatch_input", and chat://queue-error {"error", "sessionId"}) and tried again at the next
// wake-up; the loop itself never ends. A claimed input whose prompt cannot be prepared is closed
// as not sent and released, so no failure leaves a session holding a run nobody sends.
//
// Thread safety: wake() from any task (it takes the pool lock itself); everything else runs on
// the dispatcher's own task.
#pragma once

#include <memory>
#include <string>

#include "chat/dispatch_services/dispatch_services.h"
#include "core/error.h"
#include "core/task.h"
#include "services/git/git_runner.h"

namespace corvane {
class Runtime;
struct EventSink;
}  // namespace corvane
namespace corvane::acp {
class AcpPool;
}  // namespace corvane::acp
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services
namespace corvane::chat::queue {

struct QueueDispatchServices {
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  std::shared_ptr<services::TraceStore> trace;  // may be null: no trace records
  EventSink* events = nullptr;        // may be null: nothing emitted
  Runtime* runtime = nullptr;
  services::git::GitLimits git_limits;
  bool queue_feature_on = true;
  // The chat dispatch road's services, handed to every hand-over.
  chat::dispatch::DispatchServices dispatch;
};

class QueueDispatcher {
 public:
  explicit QueueDispatcher(QueueDispatchServices services);
  // Starts the task on the first call, then signals it; under the pool lock, taken here.
  Task<void> wake();
  bool started() const { return started_; }
  const QueueDispatchServices& services() const { return services_; }

 private:
  QueueDispatchServices services_;
  bool started_ = false;  // under the pool lock
};

// One pass over the dispatchable sessions (what each wake-up runs).
Task<void> run_queue_pass(const QueueDispatchServices& services);

// The start of one session's head input; success also when there was nothing to start.
Task<Status> dispatch_queue_head(const QueueDispatchServices& services, std::string session_id);

}  // namespace corvane::chat::queue
