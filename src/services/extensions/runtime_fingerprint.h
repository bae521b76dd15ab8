// The runtime fingerprint: one lower-case hex SHA-256 text that changes whenever something an
// agent session would load of the extensions changes: an enabled MCP server's id or
// configuration, or the set, the ids or the stored folders of the enabled skills and plugins
// (names, kinds, sizes, modification times and link targets of everything inside). It is the
// digest of three parts joined by ":", one per kind, so a change can be told apart by kind.
// The extension commands compare it before and after a change, the queue compares it before
// delivering an input, and the general view is named by the skill and plugin parts.
//
// Hashing reads metadata only, never file contents, never follows a link (a link contributes
// its target's path), and counts every node on the step's RuntimeWork, which it checks between
// nodes (kWorkCancelled). The tree digest is stable on one machine; nothing is stored.
//
// compute_resource_hash and compute_skill_resource_hash block (blocking pool); the two
// coroutines run the database and file work where it belongs and may be awaited from any task.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/runtime.h"
#include "core/task.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/extensions/resource_timing.h"
#include "services/extensions/runtime_resources.h"

namespace corvane::services {
class Database;
struct McpServerConfig;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::extensions {

struct RuntimeFingerprintParts {
  std::string mcp;      // 64 hex digits each
  std::string skills;
  std::string plugins;
  bool operator==(const RuntimeFingerprintParts&) const = default;
};

// The pieces of the metadata digests: numbers little-endian, a modification time as whole
// seconds (u64) and nanoseconds (u32) since 1970, both 0 for an earlier time.
void feed_u64(Digest& d, std::uint64_t v);
void feed_u32(Digest& d, std::uint32_t v);
void feed_mtime(Digest& d, const struct stat& st);

// The digest of the refs in list order: per ref its id, then "missing-storage-path", or its
// canonical folder text and the digest of its tree (the digest of "missing" when the folder
// cannot be read). Records "resource_hash" for the first 64 refs and "resource_hash_summary"
// under `diagnostics`. With `walked`, it receives the folders walked.
StepResult<std::string> compute_resource_hash(const std::vector<RuntimeResourceRef>& refs,
                                              RuntimeWork& work,
                                              const DiagnosticContext& diagnostics = {},
                                              WalkedFolders* walked = nullptr);

// compute_resource_hash of the skills; with legacy project skill ids, the digest of the
// compact JSON [digest, [ids...]].
StepResult<std::string> compute_skill_resource_hash(const RuntimeResourceSet& set,
                                                    RuntimeWork& work,
                                                    const DiagnosticContext& diagnostics = {},
                                                    WalkedFolders* walked = nullptr);

// The digest of the compact JSON [[id, configuration], ...] of the enabled servers, sorted by id.
std::string mcp_servers_digest(const std::vector<McpServerConfig>& servers);

// sha256_hex("<mcp>:<skills>:<plugins>").
std::string fingerprint_of_parts(const RuntimeFingerprintParts& parts);

// The database side of runtime_fingerprint_parts, in a job of the caller's: the digest of the
// enabled servers and the enabled resources (`skills_dir`: app_claude_dir() / "skills").
struct StoredRuntimeResources {
  std::string mcp;
  RuntimeResourceSet set;
};
Result<StoredRuntimeResources> read_runtime_resources(db::Connection& conn, const std::filesystem::path& skills_dir);
// The file side, blocking: keeps the resources whose folders exist (`stage` completes then),
// records "resource_scale" and hashes them.
Result<RuntimeFingerprintParts> hash_runtime_resources(StoredRuntimeResources stored, RuntimeWork& work,
                                                       const DiagnosticContext& diagnostics,
                                                       ResourceTimingGuard stage);
// Reads the enabled servers and resources, keeps the resources whose folders exist (timed as
// the stage "enabled_resources"), records "resource_scale" and hashes them. `work` is the
// caller's RuntimeWork (a fresh one when null). Errors: the database's, kWorkCancelled, the
// hashing's.
Task<Result<RuntimeFingerprintParts>> runtime_fingerprint_parts(
    Runtime& runtime, Database& db, std::shared_ptr<RuntimeWork> work = nullptr,
    DiagnosticContext diagnostics = {});

// fingerprint_of_parts of runtime_fingerprint_parts.
Task<Result<std::string>> compute_runtime_fingerprint(Runtime& runtime, Database& db,
                                                      std::shared_ptr<RuntimeWork> work = nullptr,
                                                      DiagnosticContext diagnostics = {});

}  // namespace corvane::services::extensions
