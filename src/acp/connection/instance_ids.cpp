/*
 * Hands out the next runtime number by adding one to the last number known and writing it back in
 * the same transaction. The last number comes from the stored setting, or from a scan of recorded
 * numbers when that row is missing. The overload taking a connection owns the transaction, the one
 * taking a database runs it as a queued job, and allocate_instance_id wraps the latter and
 * replaces its errors with a single text.
 */
#include "acp/connection/instance_ids.h"

#include <string>

#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"

namespace corvane::acp {

namespace {

using services::db::Connection;

constexpr std::string_view kSelectHighWater = "SELECT value FROM settings WHERE key = ?1";

// The line breaks and the indentation are part of the statements: other tools match them.
constexpr std::string_view kSelectInUse =
    "SELECT COALESCE(MAX(CAST(instance AS INTEGER)),0) FROM (\n"
    "                    SELECT instance_id AS instance FROM session_compaction_operations\n"
    "                    UNION ALL SELECT json_extract(checkpoint_json,'$.instanceId') FROM "
    "session_compaction_maintenance\n"
    "                    UNION ALL SELECT json_extract(leg.value,'$.instanceId')\n"
    "                        FROM session_run_checkpoints, json_each(checkpoint_json,'$.legs') "
    "AS leg\n"
    "                 ) WHERE instance GLOB '[0-9]*' AND instance NOT GLOB '*[^0-9]*'";

Error bare(std::string_view code) { return Error(std::string(code), {}); }

Result<std::uint64_t> allocate_in_transaction(Connection& conn) {
  auto stored = conn.query_row<std::string>(
      kSelectHighWater, {std::string(kInstanceHighWaterKey)},
      [](const services::db::Row& row) -> Result<std::string> {
        // A NULL value becomes empty text, which parse_high_water rejects, so it is reported as an
        // invalid counter and not treated as a missing row.
        if (row.is_null(0)) return std::string();
        return std::string(row.text_view(0));
      });
  // Two layers: a failed query ends here, while a missing row is a success holding no value and
  // leads to the scan below.
  if (!stored) return std::move(stored).error();

  std::uint64_t current = 0;
  if (stored->has_value()) {
    auto parsed = parse_high_water(**stored);
    // An unreadable value does not fall back to the scan: a number handed out but no longer
    // recorded in those tables could then be given out twice.
    if (!parsed) return bare(kInstanceCounterInvalid);
    current = *parsed;
  } else {
    // The GLOB pair keeps entries made of digits alone, so NULL or "12a" is ignored; with nothing
    // left COALESCE yields 0 and the first number is 1.
    auto in_use = conn.query_i64(kSelectInUse);
    if (!in_use) return std::move(in_use).error();
    current = *in_use > 0 ? static_cast<std::uint64_t>(*in_use) : 0;
  }
  // Compared before adding: 9007199254740990 still yields 9007199254740991, and from there on
  // allocation is refused with nothing written.
  if (current > kMaxInstanceId - 1) return bare(kInstanceCounterExhausted);

  const std::uint64_t next = current + 1;
  // The settings table has one writer, the session store; the write joins our transaction.
  if (Status written = services::db::upsert_setting(conn, kInstanceHighWaterKey,
                                                   std::to_string(next));
      !written)
    return std::move(written).error();
  return next;
}

}  // namespace

// One leading plus is dropped, so "+7" and "007" both give 7, while "+", "++7", "-7" and " 7" give
// nullopt.
std::optional<std::uint64_t> parse_high_water(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes and
    // gives exactly UINT64_MAX; digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t> allocate_runtime_instance_id(Connection& conn) {
  // Taking the write lock first: no other connection to the file can hand out the same
  // number between our read and our write.
  auto tx = services::db::Transaction::begin(conn, services::db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto next = allocate_in_transaction(conn);
  if (!next) return next;  // rolled back with the transaction
  // The number leaves this function after a successful commit only; a failed commit returns the
  // error instead, so no caller uses a number that was not stored.
  if (Status committed = tx->commit(); !committed) return std::move(committed).error();
  return next;
}

Task<Result<std::uint64_t>> allocate_runtime_instance_id(std::shared_ptr<services::Database> db) {
  auto job = [](Connection& conn) -> Result<std::uint64_t> {
    return allocate_runtime_instance_id(conn);
  };
  auto result = co_await db->run(std::move(job));
  // This one reason is renamed to the instance code; other errors, including the counter codes,
  // pass through as they are.
  if (!result && result.error().is(services::kPoisonedLockReason)) {
    co_return bare(kInstanceDbLock);
  }
  co_return result;
}

Task<Result<std::uint64_t>> allocate_instance_id(std::shared_ptr<services::Database> db) {
  auto result = co_await allocate_runtime_instance_id(std::move(db));
  if (!result) co_return Error::from_text(kInstanceIdAllocationFailed);
  co_return result;
}

}  // namespace corvane::acp
