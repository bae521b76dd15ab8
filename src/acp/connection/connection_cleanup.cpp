// The end of a connection: the cleanup effect of its instance scope, the verified exit, the
// clean-up after its task ended, and the launcher's removals and exit (see connection_task.h).
#include "acp/connection/connection_task_impl.h"
#include "acp/ledger/pool_record.h"
#include "acp/ledger/pool.h"
#include "acp/lifecycle_adapter.h"
#include "core/timer.h"

namespace corvane::acp {

Task<Status> cleanup_connection(std::shared_ptr<ConnectionShared> shared, worker::CommandSender commands,
                                Duration stop_wait) {
  (void)commands.try_send(worker::AcpCommand{worker::DisconnectCommand{}});
  shared->slot.release();
  int outcome = 0;
  if (auto join = shared->slot.take_join()) {
    auto ended = co_await timeout(stop_wait, join->join());
    if (ended) {
      outcome = 0;
    } else if (!ended.error().is(kDeadlineReason)) {
      outcome = 2;
    } else {
      join->abort();
      auto after = co_await join->join();
      (void)after;
      outcome = 1;
    }
  } else {
    outcome = shared->slot.is_running() ? 2 : 0;
  }
  if (auto process = shared->current_process()) {
    if (auto closed = co_await process->close(); !closed) {
      co_return rl::lifecycle_error(kResourceExitUnverifiedCode, closed.error().text());
    }
  }
  if (outcome == 1) {
    connection_log()->warn(
        "ACP connection task timed out and was aborted during scope disposal session_id={} cleanup_token={}",
        shared->session_id, shared->instance_id);
    co_return rl::lifecycle_error(kExitUnverifiedCode, std::string(kExitUnverifiedSummary));
  }
  if (outcome == 2) co_return rl::lifecycle_error(kTaskJoinFailedCode, std::string(kTaskJoinFailedSummary));
  co_return Status{};
}

std::function<Task<Status>()> verified_exit_of(rl::RuntimeScope::Ptr scope, std::string session_id) {
  return [scope, session_id]() -> Task<Status> {
    auto report = co_await scope->dispose();
    if (!report) co_return Status{};
    report_scope_disposal("instance", session_id, *report);
    if (report->errors.empty()) co_return Status{};
    const Error& first = report->errors.front().error;
    co_return Error::plain(first.message.empty() ? first.code : first.code + ": " + first.message);
  };
}

void report_scope_disposal(std::string_view scope_kind, std::string_view scope_id,
                           const rl::ScopeDisposeReport& report) {
  if (report.errors.empty()) {
    connection_log()->info(
        "ACP lifecycle scope disposed scope_kind={} scope_id={} disposed_scopes={} disposed_effects={}", scope_kind,
        scope_id, report.disposed_scopes, report.disposed_effects);
    return;
  }
  for (const auto& f : report.errors) {
    connection_log()->warn(
        "ACP lifecycle disposer reported a redacted cleanup error scope_kind={} scope_id={} "
        "error_code={} resource={}",
        scope_kind, scope_id, f.error.code, f.resource);
  }
}

Task<void> ConnectionLauncher::Impl::auto_clean_instance_task(std::weak_ptr<ConnectionLauncher> launcher,
                                                              std::string session_id, std::uint64_t instance_id) {
  if (auto self = launcher.lock()) co_await self->remove_instance_and_dispose(session_id, instance_id);
  connection_log()->info("Auto-cleaned matching connection instance after task exit session_id={} instance_token={}",
                         session_id, instance_id);
}

Task<std::optional<rl::ScopeDisposeReportPtr>> ConnectionLauncher::remove_session_and_dispose(std::string session_id) {
  rl::RuntimeScope::Ptr scope;
  std::function<Task<void>()> instance_dispose;
  {
    auto lock = co_await pool_->lock();
    auto removed = PoolRecord::of(*pool_).retire_session(session_id);
    if (auto taken = lifecycle_->take_session_scope(session_id)) {
      scope = *taken;
    } else if (removed && removed->dispose) {
      instance_dispose = removed->dispose;  // no session scope: the instance's own disposal
    }
  }
  if (instance_dispose) co_await instance_dispose();
  if (!scope) co_return std::nullopt;
  auto report = co_await scope->dispose();
  if (report) report_scope_disposal("session", session_id, *report);
  co_return report;
}

Task<void> ConnectionLauncher::remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id) {
  co_await pool_->remove_instance_and_dispose(std::move(session_id), instance_id);
}

Task<Status> ConnectionLauncher::dispose_all(Duration bound) {
  std::vector<AcpRuntimeHandlePtr> removed;
  rl::RuntimeScope::Ptr root;
  {
    auto lock = co_await pool_->lock();
    exiting_ = true;
    auto& m = PoolRecord::of(*pool_);
    for (const auto& session : m.connected_sessions()) {
      if (auto h = m.retire_session(session)) removed.push_back(std::move(h));
      (void)lifecycle_->take_session_scope(session);
    }
    root = lifecycle_->root();
  }
  auto disposed = co_await timeout(bound, root->dispose());
  if (!disposed) {
    // Ask every task to stop at once; the transports end their trees as they unwind.
    for (auto& h : removed)
      if (h->abort_task) h->abort_task();
    connection_log()->warn("ACP connections did not end within the exit bound connections={}", removed.size());
    co_return Error::plain("ACP connections did not end within the exit bound");
  }
  if (*disposed) report_scope_disposal("root", "claude-acp", **disposed);
  if (*disposed && !(*disposed)->errors.empty()) {
    co_return Error::plain(fmt::format("{} ACP cleanup failures at exit", (*disposed)->errors.size()));
  }
  co_return Status{};
}

}  // namespace corvane::acp
