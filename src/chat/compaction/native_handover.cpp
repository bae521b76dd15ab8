#include "chat/compaction/native_handover.h"

#include <utility>

#include "acp/ledger/pool.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/database.h"

namespace corvane::chat::compaction {
namespace cs = services::compaction;

Task<Result<cs::CompactionMaintenanceState>> bind_native_owner(acp::AcpPool& pool, std::shared_ptr<services::Database> db,
                                                               std::string session_id, std::string operation_id,
                                                               std::uint64_t instance, std::uint64_t revision,
                                                               HandoverGuard guard) {
  services::run_store::ExecutionOwner owner;
  {
    auto lock = co_await pool.lock();
    auto& m = pool.manager();
    if (Status s = guard(m); !s) co_return std::move(s).error();
    const acp::AcpRuntimeHandle* entry = m.session_entry(session_id);
    if (!entry) co_return Error::bare(kRuntimeUnavailable);
    owner.unix_process_group = entry->control ? entry->control->process_group() : std::nullopt;
    if (!owner.unix_process_group) co_return Error::bare(kJobNotReady);
  }
  co_return co_await cs::bind_compaction_owner(std::move(db), std::move(operation_id), std::to_string(instance),
                                               std::move(owner), revision);
}

Task<Status> hand_native_compaction(acp::AcpPool& pool, std::string session_id, std::string operation_id,
                                    std::optional<std::string> command_text, HandoverGuard guard) {
  std::optional<Task<Status>> submission;
  {
    auto lock = co_await pool.lock();
    auto& m = pool.manager();
    if (Status s = guard(m); !s) co_return s;
    if (Status held = m.require_compaction_instance(session_id, operation_id); !held) co_return held;
    if (!command_text) co_return Status();
    const acp::AcpRuntimeHandle* entry = m.session_entry(session_id);
    if (!entry || !entry->control) co_return Error::bare(kRuntimeUnavailable);
    submission.emplace(entry->control->start_native_compaction(operation_id, std::move(*command_text)));
  }
  co_return co_await std::move(*submission);
}

}  // namespace corvane::chat::compaction
