#include "acp/connection/session_controls.h"

#include <utility>
#include <vector>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/pool_record.h"
#include "acp/worker/commands.h"
#include "core/channel.h"
#include "core/logging.h"
#include "core/timer.h"
#include "services/db/database.h"

namespace corvane::acp {

Task<Status> stop_runtime(std::shared_ptr<RuntimeControl> control, Duration limit) {
  if (!control) co_return Error::plain(std::string(worker::kStopFailedPrefix) + kChannelClosed);
  struct Sent {
    Status status;
  };
  auto send = [](std::shared_ptr<RuntimeControl> c) -> Task<Sent> { co_return Sent{co_await c->send_stop()}; };
  auto sent = co_await timeout(limit, send(std::move(control)));
  if (!sent) co_return Error::from_text(worker::kStopNotEnqueued);
  co_return std::move(sent->status);
}

namespace {

struct StreamingRuntime {
  std::string session;
  std::shared_ptr<RuntimeControl> control;
};

Task<void> stop_in_order(std::vector<StreamingRuntime> runtimes, Duration limit) {
  for (auto& r : runtimes) {
    Status stopped = co_await stop_runtime(std::move(r.control), limit);
    if (!stopped)
      log_target("corvane::acp")->warn("Error stopping ACP agent session_id={}: {}", r.session, stopped.error().text());
  }
}

}  // namespace

Task<void> stop_streaming_agents(std::shared_ptr<AcpPool> pool, Duration limit) {
  std::vector<StreamingRuntime> runtimes;
  {
    auto lock = co_await pool->lock();
    const AcpConnectionManager& manager = PoolRecord::of(*pool);
    for (const std::string& session : manager.runtimes().recency())
      if (const AcpRuntimeHandle* h = manager.session_entry(session); h && h->turn())
        runtimes.push_back({session, h->control});
  }
  co_await stop_in_order(std::move(runtimes), limit);
}

Task<Status> delete_session_and_agent(services::Database& db, std::shared_ptr<ConnectionLauncher> launcher,
                                      std::string session_id) {
  if (Status s = co_await db.delete_session(session_id); !s) co_return s;
  if (launcher) (void)co_await launcher->remove_session_and_dispose(std::move(session_id));
  co_return Status{};
}

}  // namespace corvane::acp
