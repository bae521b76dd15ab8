// The database sample of a diagnostics export: one pass over the connection, on the database
// thread, that reads the settings, the endpoints, the call records (call_records.h), the
// sessions with their queue state, the queued inputs and the run checkpoints, each bounded to
// kSourceRecordLimit rows (one more is asked for to tell that older rows exist) and each with
// its own coverage. A source that cannot be read (a missing table, a bad row) is recorded as
// an error and the pass goes on.
//
// What never leaves the database: message and input text, draft bodies (only their validity,
// type and six paths are selected with SQLite's JSON functions), stored API keys (only whether
// one exists), endpoint names, and anything of a run checkpoint beyond the allow-listed keys
// (a legacy question's text and options among them). Every record is redacted whole; stored
// JSON that cannot be used is flagged and counted, never repaired.
//
// Pure functions over the connection the caller holds; the pass opens no transaction.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::db {
class Connection;
}

namespace corvane::services {

inline constexpr std::size_t kSourceRecordLimit = 1000;
inline constexpr std::string_view kDatabaseSnapshotTimeout =
    "DATABASE_SNAPSHOT_TIMEOUT: 5s collection budget exceeded; logs are exported independently";

struct DiagnosticsSources {
  std::vector<nlohmann::json> endpoints;  // unredacted urls: leave only through the export form
  nlohmann::json calls;
  nlohmann::json facts;
  nlohmann::json database_sources;
  std::map<std::string, std::string> settings;  // unsanitized: never logged or shown
};

DiagnosticsSources collect_diagnostics_sources(db::Connection& connection);
DiagnosticsSources unavailable_diagnostics_sources(std::string_view reason);

// The row objects of a one-parameter query, ?1 bound to kSourceRecordLimit + 1.
Result<std::vector<nlohmann::json>> query_diagnostic_rows(db::Connection& connection,
                                                          std::string_view sql);
nlohmann::json source_error_coverage(std::string_view text);
nlohmann::json unavailable_call_records();
// Stored JSON records are exported through the redactor's allow-list projection,
// select_diagnostic_fields (redactor.h).
bool contains_invalid_type_marker(const nlohmann::json& value);
// Same type and same value; numbers only equal within one kind (unsigned, signed, float).
bool strict_json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corvane::services
