// The store of imported team packages: <agent configuration root>/team-resources/{id}/{version}/
// {digest}/, each a verified copy with its ".ready" marker. A snapshot is never used unverified:
// every open recomputes the digest that names it. Nothing is cached.
//
// The store root is given (the agent configuration root), so tests and the application use the
// same code. Readers take no lock; imports are serialised by one process-wide AsyncMutex taken
// on the executor, so a waiting import holds no thread; only the import itself runs on the
// blocking pool.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync.h"
#include "core/task.h"
#include "services/expert_teams/team_definition.h"
#include "services/expert_teams/team_scan.h"
#include "services/experts/expert_profile.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::expert_teams {

using experts::ExpertResourceSnapshot;

inline constexpr std::string_view kSnapshotIdentityInvalid = "专家资料快照标识或摘要无效";
inline constexpr std::string_view kSnapshotBroken = "专家资料快照损坏，请显式恢复同摘要资料";

struct TeamPreview {
  std::string source_path;
  std::string digest;
  TeamDefinition definition;
  std::vector<std::string> warnings;
};

struct TeamImportResult {
  ExpertResourceSnapshot snapshot;
  std::map<std::string, std::string> skill_bindings;
  std::map<std::string, std::string> resource_bindings;
  std::vector<std::string> warnings;
};

struct TeamSnapshotCatalog {
  TeamDefinition definition;
  std::map<std::string, std::string> resource_bindings;
};

nlohmann::ordered_json preview_value(const TeamPreview& p);
nlohmann::ordered_json import_result_value(const TeamImportResult& r);
nlohmann::ordered_json catalog_value(const TeamSnapshotCatalog& c);

class TeamSnapshotStore {
 public:
  // `claude_dir`: the agent configuration root; the store is its folder team-resources.
  explicit TeamSnapshotStore(std::filesystem::path claude_dir);

  const std::filesystem::path& claude_dir() const { return claude_dir_; }
  std::filesystem::path store_root() const { return claude_dir_ / "team-resources"; }

  // All blocking.
  TeamResult<std::filesystem::path> team_snapshot_dir(const ExpertResourceSnapshot& id) const;
  TeamResult<std::filesystem::path> load_team_snapshot(const ExpertResourceSnapshot& id) const;
  TeamResult<TeamSnapshotCatalog> read_team_snapshot_catalog(const ExpertResourceSnapshot& id) const;
  TeamResult<std::vector<TeamAsset>> read_team_snapshot_skills(const ExpertResourceSnapshot& id) const;
  TeamResult<std::filesystem::path> find_team_work_method(const ExpertResourceSnapshot& id,
                                                          const std::string& skill_key) const;
  TeamResult<TeamPreview> inspect_team_directory(const std::string& source_path) const;
  // The import itself, without the lock (the caller holds it).
  TeamResult<TeamImportResult> import_locked(const std::string& source_path,
                                             const std::string& expected_digest) const;

  // Takes the import lock on the executor, then runs the import on the blocking pool.
  Task<TeamResult<TeamImportResult>> import_team_snapshot(Runtime& runtime, std::string source_path,
                                                          std::string expected_digest) const;

  // Removes the ".import-*" staging folders an interrupted process left behind (start-up).
  void remove_stale_staging() const;

 private:
  std::map<std::string, std::string> resource_bindings(const std::filesystem::path& snapshot_dir,
                                                       const TeamDefinition& d) const;
  std::filesystem::path claude_dir_;
};

// The process-wide import lock (tests see how many imports wait).
AsyncMutex& team_import_lock();

}  // namespace corvane::services::expert_teams
