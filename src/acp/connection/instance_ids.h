// Runtime instance numbers: every agent process started for a session gets one. Numbers are
// unique for the life of the database, strictly increasing, at least 1 and at most
// 9007199254740991, and survive restarts: the last one handed out is stored in the settings
// row "acp_runtime_instance_high_water"; when that row is missing the counter resumes above
// every number still recorded in the run checkpoints and compaction tables.
//
// Allocation runs on the database thread (a db.run job) under BEGIN IMMEDIATE, so no other
// connection to the file can write between the read and the write. Callers allocate before
// they take the pool lock: nothing here may run under it.
//
// Errors: "ACP_INSTANCE_DB_LOCK" (a job of the database thread failed inside and poisoned the
// call), "ACP_INSTANCE_COUNTER_INVALID" (the stored value is not a plain decimal number),
// "ACP_INSTANCE_COUNTER_EXHAUSTED", or the database's own error (a busy or locked file, say).
// None of them changes the stored value. allocate_instance_id folds them all into the one
// text users see.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::acp {

inline constexpr std::string_view kInstanceHighWaterKey = "acp_runtime_instance_high_water";
inline constexpr std::uint64_t kMaxInstanceId = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::string_view kInstanceDbLock = "ACP_INSTANCE_DB_LOCK";
inline constexpr std::string_view kInstanceCounterInvalid = "ACP_INSTANCE_COUNTER_INVALID";
inline constexpr std::string_view kInstanceCounterExhausted = "ACP_INSTANCE_COUNTER_EXHAUSTED";
inline constexpr std::string_view kInstanceIdAllocationFailed =
    "ACP_INSTANCE_ID_ALLOCATION_FAILED: 运行时编号无法安全保存，请检查本地数据库后再试";

// The allocation itself, for a job already running on the database thread.
Result<std::uint64_t> allocate_runtime_instance_id(services::db::Connection& conn);

// Queues the allocation on the database thread and awaits it; errors as in the file comment.
Task<Result<std::uint64_t>> allocate_runtime_instance_id(std::shared_ptr<services::Database> db);

// The form connection creation, preheat and context transitions use: every failure becomes
// kInstanceIdAllocationFailed (the underlying error is dropped).
Task<Result<std::uint64_t>> allocate_instance_id(std::shared_ptr<services::Database> db);

// The stored high-water text parsed: an optional "+" then one or more ASCII digits, nothing
// else, within 64 bits.
std::optional<std::uint64_t> parse_high_water(std::string_view text);

// Removes `session`'s entry from `map` only when `instance_of(entry)` equals `instance`, and
// returns it; nullopt (map unchanged) when there is no entry or it is another instance.
template <class Map, class InstanceOf>
std::optional<typename Map::mapped_type> remove_if_instance(Map& map,
                                                            const typename Map::key_type& session,
                                                            std::uint64_t instance,
                                                            InstanceOf instance_of) {
  auto it = map.find(session);
  if (it == map.end() || instance_of(it->second) != instance) return std::nullopt;
  std::optional<typename Map::mapped_type> removed(std::move(it->second));
  map.erase(it);
  return removed;
}

}  // namespace corvane::acp
