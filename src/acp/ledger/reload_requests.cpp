/*
 * Runs reload operations on the pool's record, each as a coroutine that first awaits the pool lock
 * and keeps it until its frame is done. Parameters are taken by value because the caller's
 * arguments may be gone once the coroutine suspends, and the shared pointer keeps the pool alive
 * meanwhile.
 */
#include "acp/ledger/reload_requests.h"
#include "acp/ledger/pool_record.h"

#include <utility>

namespace corvane::acp {

Task<ReloadRequested> request_reload(std::shared_ptr<AcpPool> pool, ReloadScope scope, std::string source,
                                     CallerLocation caller) {
  auto lock = co_await pool->lock();
  AcpConnectionManager& m = PoolRecord::of(*pool);
  ReloadRequested out;
  out.generation = m.request_runtime_reload(std::move(scope), source, caller);
  m.ensure_reload_worker();
  // Summed up under the same lock as the request, so no other task's change can fall between the
  // generation and the status returned with it.
  out.status = m.runtime_reload_summary();
  co_return out;
}

Task<std::uint64_t> begin_mutation_reload(std::shared_ptr<AcpPool> pool, std::optional<std::string> fingerprint_after,
                                          CallerLocation caller) {
  auto lock = co_await pool->lock();
  AcpConnectionManager& m = PoolRecord::of(*pool);
  // Recorded in the same locked section as the request, so the next holder of the lock finds both
  // changes. Without a value the earlier fingerprint stays.
  if (fingerprint_after) m.replace_runtime_fingerprint(std::move(*fingerprint_after));
  co_return m.request_runtime_reload(ReloadScope::all(), kSourceRuntimeMutation, caller);
}

Task<std::optional<std::uint64_t>> replace_fingerprint(std::shared_ptr<AcpPool> pool, ReplaceFingerprint replace,
                                                       CallerLocation caller) {
  auto lock = co_await pool->lock();
  AcpConnectionManager& m = PoolRecord::of(*pool);
  // A copy: `replace` edits this one, and the record changes only through the call below.
  std::optional<std::string> stored = m.reloads().fingerprint();
  const bool changed = replace(stored);
  // Stored even when `replace` reports no change, so `replace` must leave a value in `stored` in
  // either case, also when none was recorded before.
  m.replace_runtime_fingerprint(*stored);
  if (!changed) co_return std::nullopt;
  co_return m.request_runtime_reload(ReloadScope::all(), kSourceRuntimeMutation, caller);
}

Task<std::uint64_t> request_mutation_reload(std::shared_ptr<AcpPool> pool, CallerLocation caller) {
  auto lock = co_await pool->lock();
  co_return PoolRecord::of(*pool).request_reload_for_mutation(caller);
}

Task<bool> request_extension_reload(std::shared_ptr<AcpPool> pool) {
  auto lock = co_await pool->lock();
  co_return PoolRecord::of(*pool).request_extension_reload();
}

Task<void> ensure_reload_worker(std::shared_ptr<AcpPool> pool) {
  auto lock = co_await pool->lock();
  PoolRecord::of(*pool).ensure_reload_worker();
}

Task<RuntimeReloadStatus> reload_summary(std::shared_ptr<AcpPool> pool) {
  auto lock = co_await pool->lock();
  co_return PoolRecord::of(*pool).runtime_reload_summary();
}

}  // namespace corvane::acp
