// Whether to offer an import of older data: the candidate sources evaluated against the
// decision stored for them, the masking of the status's error text, and the decision texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/legacy_import/legacy_roots.h"
#include "services/legacy_import/legacy_sources.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::legacy_import {

enum class LegacySyncDecision { pending, completed, skipped, failed };
// Exactly the four lower-case texts; anything else (other case included) is pending.
LegacySyncDecision parse_legacy_decision(std::string_view text);
std::string_view legacy_decision_text(LegacySyncDecision d);

struct LegacySyncStateRow {
  std::string source_fingerprint;
  LegacySyncDecision decision = LegacySyncDecision::pending;
  std::optional<std::string> last_error;
};

struct LegacySyncStatus {
  std::string source_fingerprint;
  std::optional<std::string> error;
  LegacySourceSummary summary;
  bool available = false;
  bool prompt = false;
  bool synced = false;

  // {available, prompt, synced, sourceFingerprint, summary, error} in this order.
  std::string to_json_text() const;
};

// Where the evaluation looks: the roots, and the running database file that is never a source.
struct LegacySourceScope {
  LegacySyncRoots roots;
  std::optional<std::filesystem::path> current_database;
};

// The source an import brings: the first candidate whose inspection succeeds and finds data.
// `last_error` is the (masked) error of the last candidate that failed to inspect.
struct LegacyOfferedSource {
  LegacySourceCandidate candidate;
  LegacySourceInspection inspection;
};
struct LegacyOffer {
  std::optional<LegacyOfferedSource> source;
  std::optional<std::string> last_error;
};
LegacyOffer find_legacy_offer(const LegacySourceScope& scope);
// find_legacy_offer's source; none when nothing is offered.
std::optional<LegacyOfferedSource> find_offered_legacy_source(const LegacySourceScope& scope);

// The offered source; the row decides prompt and
// synced. Reads files: run it on the blocking pool. Never fails.
LegacySyncStatus evaluate_legacy_sources(const LegacySourceScope& scope,
                                         const std::optional<LegacySyncStateRow>& row);

// "Authorization", "PAT", "password", "token", "secret" values and the word after "Bearer"
// become "[REDACTED]"; white space is normalised to single spaces.
std::string mask_legacy_secrets(std::string_view text);

// Two evaluation passes around the decision lookups; records "completed" at once when the
// current database holds sessions older than its device identity and nothing is decided yet.
Task<Result<LegacySyncStatus>> build_legacy_sync_status(Runtime& runtime, Database& db,
                                                        LegacySourceScope scope);

}  // namespace corvane::services::legacy_import
