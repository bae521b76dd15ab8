/*
 * Each function works in two steps: a callback reads the runtime entry inside a ledger section and
 * returns a plain value or a task, and the slow work is awaited once that section has ended.
 * Failures therefore come in layers, the section's own first and then the callback's, and are
 * unpacked in that order.
 */
#include "chat/compaction/native_handover.h"

#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/database.h"

namespace corvane::chat::compaction {
namespace cs = services::compaction;

Task<Result<cs::CompactionMaintenanceState>> bind_native_owner(acp::AcpPool& pool, std::shared_ptr<services::Database> db,
                                                               std::string session_id, std::string operation_id,
                                                               std::uint64_t instance, std::uint64_t revision,
                                                               HandoverGuard guard) {
  services::run_store::ExecutionOwner owner;
  // shared_from_this needs a pool already owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  auto group = co_await acp::SessionLedger(pool.shared_from_this(), session_id)
                   .read_guarded_runtime(guard, [](const acp::AcpRuntimeHandle* entry) -> Result<services::run_store::UnixProcessGroup> {
                     if (!entry) return Error::bare(kRuntimeUnavailable);
                     // An entry without a control ends up like one whose group is still unknown:
                     // both give kJobNotReady.
                     auto found = entry->control ? entry->control->process_group() : std::nullopt;
                     if (!found) return Error::bare(kJobNotReady);
                     return *found;
                   });
  if (!group) co_return std::move(group).error();
  if (!*group) co_return std::move(*group).error();
  owner.unix_process_group = std::move(**group);
  // The instance number is passed on as decimal text, so 7 becomes "7".
  co_return co_await cs::bind_compaction_owner(std::move(db), std::move(operation_id), std::to_string(instance),
                                               std::move(owner), revision);
}

Task<Status> hand_native_compaction(acp::AcpPool& pool, std::string session_id, std::string operation_id,
                                    std::optional<std::string> command_text, HandoverGuard guard) {
  auto submission = co_await acp::SessionLedger(pool.shared_from_this(), session_id)
                        .read_compaction_runtime(operation_id, guard,
                                                 [&](const acp::AcpRuntimeHandle* entry) -> Result<std::optional<Task<Status>>> {
                                                   // Tested before the entry, so a hold-only call
                                                   // succeeds here even when there is no runtime.
                                                   if (!command_text) return std::optional<Task<Status>>();
                                                   if (!entry || !entry->control) return Error::bare(kRuntimeUnavailable);
                                                   // The text is moved out, so this callback can serve
                                                   // only one call. The task is returned, not awaited,
                                                   // because the pool lock is still held.
                                                   return std::optional<Task<Status>>(entry->control->start_native_compaction(
                                                       operation_id, std::move(*command_text)));
                                                 });
  if (!submission) co_return std::move(submission).error();
  if (!*submission) co_return std::move(*submission).error();
  // An empty optional means no command was given: the hold is the whole result.
  if (!**submission) co_return Status();
  co_return co_await std::move(***submission);
}

}  // namespace corvane::chat::compaction
