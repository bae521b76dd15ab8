// "calls.json" of a diagnostics export: the newest kCallRecordLimit rows of the trace table
// (all sessions, payload columns never read) as flat call records, oldest first, with the
// durations of turns, steps, tool calls and permission requests paired from their start and
// end rows, the tool identity of every tool row, a coverage block and three reading notes.
//
// Identifier columns keep their values so that records can be matched with agent logs and
// server records, except that a value which looks like a credential (an agent chooses call
// ids) goes through the redactor's identifier check; summaries and free texts are redacted.
// A failed tool result stored before results carried an `error` gets one from its
// `outputPreview` (failure_context.h).
//
// Runs on the caller's thread with the caller's connection (the database thread); sees only
// committed rows. Fails only with the first database error, returning no partial document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvane::services::db {
class Connection;
class Row;
}  // namespace corvane::services::db

namespace corvane::services {

inline constexpr std::size_t kCallRecordLimit = 10000;

// One row of the source query as a record: duration_ms null, no tool identity members yet.
Result<nlohmann::json> call_record_from_row(const db::Row& row, std::uint64_t& invalid_summaries);

Result<nlohmann::json> collect_call_records(db::Connection& connection);

}  // namespace corvane::services
