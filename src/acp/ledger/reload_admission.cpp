// The request side of reloads as the endpoint commands and revocations ask for them, and the
// worker that settles reloads of sessions that have no runtime.
#include <algorithm>
#include <vector>

#include "acp/ledger/pool_record.h"
#include "acp/ledger/pool.h"
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "services/diagnostics/diagnostic_records.h"
#include "core/timer.h"

namespace corvane::acp {

void AcpPool::request_endpoint_reload(std::string_view endpoint_id, std::string_view source) {
  // Requests are never dropped: the lock is taken on the executor, and the caller does not wait.
  auto self = shared_from_this();
  spawn_detached(executor_, [](std::shared_ptr<AcpPool> pool, std::string endpoint, std::string src) -> Task<void> {
    auto lock = co_await pool->lock();
    pool->manager_.request_runtime_reload(ReloadScope::endpoint(std::move(endpoint)), src);
    pool->manager_.ensure_reload_worker();
  }(std::move(self), std::string(endpoint_id), std::string(source)));
}

void AcpPool::request_all_reload(std::string_view source) {
  auto self = shared_from_this();
  spawn_detached(executor_, [](std::shared_ptr<AcpPool> pool, std::string src) -> Task<void> {
    auto lock = co_await pool->lock();
    pool->manager_.request_runtime_reload(ReloadScope::all(), src);
    pool->manager_.ensure_reload_worker();
  }(std::move(self), std::string(source)));
}

Task<void> AcpPool::revoke_endpoint(std::string endpoint_id, std::string source) {
  co_await apply_revocation(ReloadScope::endpoint(std::move(endpoint_id)), std::move(source));
}

Task<void> AcpPool::apply_revocation(ReloadScope scope, std::string source) {
  struct Revoked {
    std::string session;
    std::uint64_t instance = 0;
    std::function<Task<void>()> dispose;
  };
  std::vector<Revoked> revoked;
  const bool withdrawn_endpoint = std::holds_alternative<ReloadScope::Endpoint>(scope.value);
  {
    auto lock = co_await this->lock();
    manager_.request_runtime_reload(scope, source);
    manager_.ensure_reload_worker();
    // The runtimes that hold the withdrawn credential or capability are shut down now, even in
    // the middle of a turn; each stays in the pool until its task ends, and the session's reload
    // entry holds admissions back until the reload worker settles it.
    for (const auto& session : manager_.connected_sessions()) {
      if (!manager_.session_in_reload_scope(scope, session)) continue;
      const auto* h = manager_.session_entry(session);
      if (h && h->dispose) revoked.push_back(Revoked{session, h->instance_id, h->dispose});
    }
    // A withdrawn endpoint leaves nothing to switch to: its runtimes leave the pool before they
    // are stopped, so no switch takes one up meanwhile only to restart it on that endpoint. A
    // withdrawn capability still leaves a configuration the switch restarts the session on.
    if (withdrawn_endpoint)
      for (const auto& r : revoked) (void)manager_.remove_matching_instance(r.session, r.instance);
  }
  // All at once, each bounded. One that does not stop in time is not silent: it is logged, its
  // diagnostic record written, and its session's reload shows the failure.
  const auto limit = timeouts_->get(kReleasedExitName, kReleasedExit);
  std::vector<JoinHandle<bool>> running;
  for (auto& r : revoked) {
    auto bounded = [](std::function<Task<void>()> dispose, Duration limit) -> Task<bool> {
      auto run = [](std::function<Task<void>()> d) -> Task<bool> {
        co_await d();
        co_return true;
      };
      auto task = run(std::move(dispose));
      co_return (co_await timeout(limit, std::move(task))).ok();
    };
    running.push_back(spawn(executor_, bounded(r.dispose, limit)));
  }
  std::vector<const Revoked*> stuck;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto stopped = co_await running[i].join();
    if (!stopped || !*stopped) stuck.push_back(&revoked[i]);
  }
  const std::string scope_name(scope.trace_name());
  const std::string resource = scope.resource_id().value_or("");
  auto lock = co_await this->lock();
  for (const Revoked* r : stuck) {
    log_target("corvane::acp")
        ->warn("Revoked ACP runtime did not stop in time session_id={} instance_token={} {}_id={}", r->session,
               r->instance, scope_name, resource);
    nlohmann::json fields;
    fields[scope_name + "_id"] = resource;
    fields["instance_id"] = r->instance;
    fields["session_id"] = r->session;
    fields["source"] = source;
    services::record_connection_diagnostic("revocation_timeout", fields);
    manager_.fail_unswitched_reload(r->session, std::string(kReloadExitTimeout));
  }
  // A stopped runtime of a withdrawn endpoint has nothing a switch could restore: its session
  // starts cold, so the next send answers the endpoint check instead of a reload failure.
  for (std::size_t i = 0; withdrawn_endpoint && i < revoked.size(); ++i) {
    if (std::find(stuck.begin(), stuck.end(), &revoked[i]) != stuck.end()) continue;
    const SessionReloadState* state = manager_.reloads().state(revoked[i].session);
    if (state && state->status == SessionReloadPhase::failed && state->error == kReloadReadyLost)
      manager_.start_reload_cold(revoked[i].session);
  }
  manager_.signal_gate();
}

Task<void> settle_runtimeless_reloads(std::shared_ptr<AcpPool> pool) {
  for (;;) {
    auto rx = PoolRecord::of(*pool).gate_subscribe();
    {
      auto lock = co_await pool->lock();
      AcpConnectionManager& m = PoolRecord::of(*pool);
      std::vector<std::string> settled;
      bool waiting = false;
      for (const auto& [session, state] : m.reloads().states()) {
        if (state.status != SessionReloadPhase::pending && state.status != SessionReloadPhase::waiting_for_turn)
          continue;
        if (m.session_entry(session) || m.reloads().switching(session)) continue;
        if (m.is_session_busy(session)) {
          waiting = true;
          continue;
        }
        settled.push_back(session);
      }
      for (const auto& session : settled) {
        // Nothing runs that could hold the old configuration: the session's next runtime starts
        // from the new one, with whatever request was recorded for it.
        m.settle_reload(session);
      }
      if (!settled.empty()) m.signal_gate();
      if (!waiting) {
        const bool owed = m.reloads().any_owed();
        // Sessions with a runtime stay owed for the switching worker; the round is then not
        // complete and the global status stays pending.
        if (owed)
          m.reload_worker_ended();
        else
          m.end_reload_round();
        co_return;
      }
    }
    if (!co_await gate_changed(rx)) co_return;
  }
}

}  // namespace corvane::acp
