#include "services/db/schema.h"

#include <cstdio>
#include <optional>
#include <set>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"

namespace corvane::services::db {

namespace {

// The scripts of the ladder. Each step adds exactly what the schema says for it; tables and
// indexes carry IF NOT EXISTS only where earlier releases wrote them so.
constexpr std::string_view kSteps[kSchemaVersion] = {
    // 1
    R"sql(
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT 'New Chat',
    project_path TEXT,
    model TEXT NOT NULL DEFAULT 'claude-sonnet-4-6',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    tokens_used INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE projects (
    path TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    last_opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    metadata TEXT DEFAULT '{}'
);
CREATE TABLE api_key_metadata (
    key_hash TEXT PRIMARY KEY,
    key_name TEXT NOT NULL,
    is_valid INTEGER NOT NULL DEFAULT 1,
    last_verified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_messages_session ON messages(session_id, created_at);
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
)sql",
    // 2
    R"sql(
CREATE TABLE IF NOT EXISTS api_endpoints (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    encrypted_api_key TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unverified',
    latency INTEGER,
    models TEXT NOT NULL DEFAULT '[]',
    default_model TEXT NOT NULL DEFAULT '',
    default_subagent_model TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS tfs_config (
    id INTEGER PRIMARY KEY DEFAULT 1,
    server_url TEXT NOT NULL DEFAULT '',
    encrypted_pat TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unverified',
    latency INTEGER,
    collections TEXT NOT NULL DEFAULT '[]',
    default_project TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 3
    R"sql(
ALTER TABLE messages ADD COLUMN model TEXT;
ALTER TABLE messages ADD COLUMN duration_ms INTEGER;
ALTER TABLE messages ADD COLUMN timing TEXT;
ALTER TABLE messages ADD COLUMN usage TEXT;
ALTER TABLE messages ADD COLUMN blocks TEXT;
)sql",
    // 4
    R"sql(
CREATE TABLE IF NOT EXISTS auth_session (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    access_token TEXT NOT NULL,
    user_info TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 5
    R"sql(
CREATE TABLE IF NOT EXISTS device_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    install_id TEXT NOT NULL,
    first_report_sent INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 6
    R"sql(
CREATE TABLE IF NOT EXISTS token_usage (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL,
    project_id TEXT,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    timestamp INTEGER NOT NULL,
    upload_status TEXT NOT NULL DEFAULT 'pending',
    upload_attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    uploaded_at INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_token_usage_status ON token_usage(upload_status, timestamp);
CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage(session_id);
)sql",
    // 7
    R"sql(
CREATE TABLE IF NOT EXISTS cloud_sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_version INTEGER NOT NULL DEFAULT 0,
    last_hash TEXT NOT NULL DEFAULT '',
    last_sync_at INTEGER NOT NULL DEFAULT 0,
    next_sync_at INTEGER NOT NULL DEFAULT 0,
    sync_enabled INTEGER NOT NULL DEFAULT 1,
    last_error TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO cloud_sync_state
    (id, last_version, last_hash, last_sync_at, next_sync_at, sync_enabled, last_error)
    VALUES (1, 0, '', 0, 0, 1, NULL);
)sql",
    // 8
    R"sql(
CREATE TABLE IF NOT EXISTS extension_resources (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('skill', 'plugin')),
    source TEXT NOT NULL CHECK (source IN ('builtIn', 'local', 'marketplace')),
    name TEXT NOT NULL,
    version TEXT,
    description TEXT,
    manifest_json TEXT NOT NULL DEFAULT '{}',
    storage_path TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    validation_status TEXT NOT NULL DEFAULT 'valid',
    validation_errors TEXT NOT NULL DEFAULT '[]',
    installed_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_extension_resources_kind ON extension_resources(kind);
CREATE INDEX IF NOT EXISTS idx_extension_resources_enabled ON extension_resources(enabled);
CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    args_json TEXT NOT NULL DEFAULT '[]',
    env_json TEXT NOT NULL DEFAULT '{}',
    cwd TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    validation_status TEXT NOT NULL DEFAULT 'valid',
    validation_errors TEXT NOT NULL DEFAULT '[]',
    last_test_status TEXT,
    last_test_error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_enabled ON mcp_servers(enabled);
CREATE TABLE IF NOT EXISTS online_document_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_online_document_categories_name
    ON online_document_categories(name);
CREATE TABLE IF NOT EXISTS online_documents (
    id TEXT PRIMARY KEY,
    category_id TEXT REFERENCES online_document_categories(id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    url TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT 'generic',
    provider_file_id TEXT,
    tags_json TEXT NOT NULL DEFAULT '[]',
    notes TEXT,
    content TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    metadata_warning TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_online_documents_category ON online_documents(category_id);
CREATE INDEX IF NOT EXISTS idx_online_documents_provider ON online_documents(provider);
CREATE TABLE IF NOT EXISTS tfs_query_preferences (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    collection TEXT,
    project TEXT,
    wiql TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tfs_query_preferences_scope
    ON tfs_query_preferences(collection, project);
CREATE TABLE IF NOT EXISTS recent_file_workspaces (
    project_path TEXT PRIMARY KEY,
    selected_path TEXT,
    expanded_paths_json TEXT NOT NULL DEFAULT '[]',
    search_query TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 9
    R"sql(
CREATE TABLE IF NOT EXISTS gateway_bindings (
    binding_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
)sql",
    // 10
    R"sql(
CREATE TABLE IF NOT EXISTS legacy_sync_state (
    source_fingerprint TEXT PRIMARY KEY,
    decision TEXT NOT NULL,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 11
    R"sql(
ALTER TABLE extension_resources ADD COLUMN lifecycle_state TEXT NOT NULL DEFAULT 'disabled';
ALTER TABLE extension_resources ADD COLUMN runtime_state TEXT NOT NULL DEFAULT 'unloaded';
ALTER TABLE extension_resources ADD COLUMN runtime_error TEXT;
ALTER TABLE extension_resources ADD COLUMN dependency_status_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE extension_resources ADD COLUMN permission_requests_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE extension_resources ADD COLUMN permission_grants_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE extension_resources ADD COLUMN reload_required INTEGER NOT NULL DEFAULT 0;
ALTER TABLE extension_resources ADD COLUMN last_runtime_at TEXT;
CREATE INDEX IF NOT EXISTS idx_extension_resources_lifecycle
    ON extension_resources(lifecycle_state);
CREATE INDEX IF NOT EXISTS idx_extension_resources_runtime ON extension_resources(runtime_state);
ALTER TABLE mcp_servers ADD COLUMN runtime_state TEXT NOT NULL DEFAULT 'unloaded';
ALTER TABLE mcp_servers ADD COLUMN runtime_error TEXT;
ALTER TABLE mcp_servers ADD COLUMN reload_required INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mcp_servers ADD COLUMN last_runtime_at TEXT;
CREATE INDEX IF NOT EXISTS idx_mcp_servers_runtime ON mcp_servers(runtime_state);
)sql",
    // 12
    R"sql(
-- Reserved: this version changes nothing.
)sql",
    // 13
    R"sql(
DROP TABLE IF EXISTS cloud_sync_state;
DELETE FROM settings WHERE key = 'cloud_endpoints';
DELETE FROM api_endpoints WHERE id LIKE 'cloud:%';
)sql",
    // 14
    R"sql(
ALTER TABLE api_endpoints ADD COLUMN protocol TEXT NOT NULL DEFAULT 'anthropic';
)sql",
    // 15
    R"sql(
UPDATE extension_resources SET enabled = 1 WHERE kind = 'skill';
)sql",
    // 16
    R"sql(
ALTER TABLE mcp_servers ADD COLUMN source TEXT NOT NULL DEFAULT 'local';
ALTER TABLE mcp_servers ADD COLUMN spec_json TEXT NOT NULL DEFAULT '{}';
)sql",
    // 17
    R"sql(
ALTER TABLE mcp_servers DROP COLUMN command;
ALTER TABLE mcp_servers DROP COLUMN args_json;
ALTER TABLE mcp_servers DROP COLUMN env_json;
ALTER TABLE mcp_servers DROP COLUMN cwd;
)sql",
    // 18
    R"sql(
ALTER TABLE mcp_servers DROP COLUMN name;
)sql",
    // 19
    R"sql(
ALTER TABLE tfs_config ADD COLUMN selected_collection TEXT;
)sql",
    // 20
    R"sql(
ALTER TABLE sessions ADD COLUMN acp_session_id TEXT;
)sql",
    // 21
    R"sql(
-- Pinned sessions and projects are listed first,
-- the most recently pinned on top.
ALTER TABLE sessions ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN pinned_at TEXT;
ALTER TABLE projects ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN pinned_at TEXT;
)sql",
    // 22
    R"sql(
CREATE TABLE IF NOT EXISTS pellora_marketplace_installations (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('skill', 'mcp')),
    provider TEXT NOT NULL DEFAULT 'pellora',
    tfs_project TEXT NOT NULL,
    repository_id TEXT NOT NULL,
    repository_name TEXT NOT NULL,
    default_branch TEXT,
    local_commit TEXT,
    manifest_version TEXT,
    mcp_server_ids_json TEXT,
    install_path TEXT,
    last_error TEXT,
    installed_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_pellora_marketplace_kind
    ON pellora_marketplace_installations(kind);
CREATE UNIQUE INDEX IF NOT EXISTS idx_pellora_marketplace_repo
    ON pellora_marketplace_installations(kind, repository_id);
)sql",
    // 23
    R"sql(
ALTER TABLE extension_resources ADD COLUMN reload_generation INTEGER;
ALTER TABLE mcp_servers ADD COLUMN reload_generation INTEGER;
CREATE INDEX IF NOT EXISTS idx_extension_resources_reload_generation
    ON extension_resources(reload_generation);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_reload_generation ON mcp_servers(reload_generation);
)sql",
    // 24
    R"sql(
ALTER TABLE sessions ADD COLUMN archived_at TEXT;
CREATE INDEX IF NOT EXISTS idx_sessions_active_project_order
    ON sessions(project_path, pinned DESC, pinned_at DESC, updated_at DESC, id DESC)
    WHERE archived_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_archived_order
    ON sessions(archived_at DESC, id DESC)
    WHERE archived_at IS NOT NULL;
)sql",
    // 25
    R"sql(
CREATE TABLE session_trace_events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    source_key TEXT NOT NULL,
    runtime_instance_id TEXT,
    source_seq INTEGER,
    event_type TEXT NOT NULL,
    occurred_at_ms INTEGER NOT NULL,
    time_source TEXT NOT NULL,
    turn_id TEXT,
    turn_no INTEGER,
    step_no INTEGER,
    call_id TEXT,
    parent_call_id TEXT,
    status TEXT,
    summary_json TEXT NOT NULL DEFAULT '{}',
    payload_json TEXT,
    payload_bytes INTEGER NOT NULL DEFAULT 0,
    truncated INTEGER NOT NULL DEFAULT 0,
    UNIQUE(session_id, source_key)
);
CREATE INDEX idx_session_trace_events_session_seq ON session_trace_events(session_id, seq DESC);
CREATE INDEX idx_session_trace_events_turn ON session_trace_events(session_id, turn_no, seq);
CREATE INDEX idx_session_trace_events_call ON session_trace_events(session_id, call_id);
)sql",
    // 26
    R"sql(
CREATE TABLE expert_profiles (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    config_json TEXT NOT NULL
);
CREATE INDEX idx_expert_profiles_project ON expert_profiles(project_path);
ALTER TABLE sessions ADD COLUMN expert_profile_id TEXT;
ALTER TABLE sessions ADD COLUMN expert_snapshot_json TEXT;
ALTER TABLE sessions ADD COLUMN endpoint_id TEXT;
)sql",
    // 27
    R"sql(
CREATE TABLE artifacts (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    project_key TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind = 'markdown'),
    title TEXT NOT NULL,
    origin_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_opened_at TEXT,
    UNIQUE(project_key, relative_path)
);
CREATE INDEX idx_artifacts_project_updated ON artifacts(project_key, updated_at DESC);
CREATE INDEX idx_artifacts_origin_session ON artifacts(origin_session_id);
)sql",
    // 28
    R"sql(
ALTER TABLE artifacts ADD COLUMN role TEXT NOT NULL DEFAULT 'result'
    CHECK(role IN ('result', 'skill_draft'));
)sql",
    // 29
    R"sql(
CREATE TABLE session_run_checkpoints (
    run_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    input_id TEXT NOT NULL UNIQUE,
    user_message_id TEXT UNIQUE REFERENCES messages(id),
    phase TEXT NOT NULL
        CHECK (phase IN ('preparing', 'running', 'awaiting_retry', 'finalizing', 'closed')),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    checkpoint_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX idx_session_single_active_run
    ON session_run_checkpoints(session_id) WHERE phase <> 'closed';
CREATE INDEX idx_session_run_history ON session_run_checkpoints(session_id, created_at);
)sql",
    // 30
    R"sql(
ALTER TABLE sessions ADD COLUMN queue_paused INTEGER NOT NULL DEFAULT 0
    CHECK (queue_paused IN (0,1));
ALTER TABLE sessions ADD COLUMN queue_pause_reason TEXT;
ALTER TABLE sessions ADD COLUMN queue_revision INTEGER NOT NULL DEFAULT 0
    CHECK (queue_revision >= 0);
)sql",
    // 31
    R"sql(
CREATE TABLE session_compaction_operations (
    operation_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    instance_id TEXT NOT NULL,
    generation INTEGER NOT NULL CHECK (generation > 0),
    revision INTEGER NOT NULL CHECK (revision > 0),
    checkpoint_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(session_id, instance_id, generation)
);
CREATE INDEX idx_session_compaction_history
    ON session_compaction_operations(session_id, created_at);
)sql",
    // 32
    R"sql(
CREATE TABLE session_compaction_maintenance (
    operation_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL CHECK (revision > 0),
    closed INTEGER NOT NULL DEFAULT 0 CHECK (closed IN (0,1)),
    checkpoint_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX idx_session_compaction_maintenance_active
    ON session_compaction_maintenance(session_id) WHERE closed=0;
)sql",
    // 33
    R"sql(
CREATE TABLE IF NOT EXISTS session_inputs (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    input_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL DEFAULT 0 CHECK(revision >= 0),
    status TEXT NOT NULL CHECK(status IN
        ('pending','dispatching','delivered','delivery_unknown','failed','cancelled')),
    run_id TEXT REFERENCES session_run_checkpoints(run_id) ON DELETE CASCADE,
    dispatched INTEGER NOT NULL DEFAULT 0 CHECK(dispatched IN (0,1)),
    draft_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_session_inputs_fifo ON session_inputs(session_id, sequence);
)sql",
    // 34
    R"sql(
ALTER TABLE session_inputs ADD COLUMN reviewed INTEGER NOT NULL DEFAULT 0
    CHECK(reviewed IN (0,1));
)sql",
    // 35
    R"sql(
ALTER TABLE session_inputs ADD COLUMN purpose TEXT NOT NULL DEFAULT 'queue'
    CHECK(purpose IN ('queue','steering'));
)sql",
    // 36
    R"sql(
ALTER TABLE mcp_servers ADD COLUMN display_name TEXT;
)sql",
    // 37
    R"sql(
CREATE TABLE session_run_turn_events (
    run_id TEXT PRIMARY KEY REFERENCES session_run_checkpoints(run_id) ON DELETE CASCADE,
    events_json TEXT NOT NULL,
    complete INTEGER NOT NULL CHECK (complete IN (0,1)),
    started_at_ms INTEGER NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
    // 38
    R"sql(
-- The plain-http origin the user agreed to send this server's headers to in clear.
ALTER TABLE mcp_servers ADD COLUMN plain_http_origin TEXT;
)sql",
    // 39
    R"sql(
-- Project keys keep a backslash from here on: the stored keys of folders whose name has one
-- are written again by rekey_backslash_projects.
)sql",
    // 40
    R"sql(
-- A page of a session's history compares and orders by the instant, whatever text form the
-- time was stored in; this index lets it walk backwards from the bound and stop.
CREATE INDEX idx_messages_session_instant ON messages(session_id, julianday(created_at));
)sql",
};

// Steps that add a column only when an earlier, partial release already added it.
std::string_view column_test(int step) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so running one of these scripts on a table that
  // already has the column would fail the whole migration. Each query gives 1 when the column is
  // there and 0 when it is not; on 1 run_step leaves the script out but still records the version.
  switch (step) {
    case 34:
      return "SELECT EXISTS(SELECT 1 FROM pragma_table_info('session_inputs') WHERE "
             "name='reviewed')";
    case 35:
      return "SELECT EXISTS(SELECT 1 FROM pragma_table_info('session_inputs') WHERE "
             "name='purpose')";
    case 36:
      return "SELECT EXISTS(SELECT 1 FROM pragma_table_info('mcp_servers') WHERE "
             "name='display_name')";
    default:
      // An empty text tells run_step that there is nothing to test and the script is to run.
      return {};
  }
}

// Step 16: the old launch columns of every MCP server become one configuration object.
Status convert_mcp_server_specs(Connection& conn) {
  struct Old {
    std::string id, command, args_json, env_json;
  };
  // The rows are gathered first and written in a second pass, so that the table is not updated
  // while the SELECT is still walking through it.
  std::vector<Old> rows;
  Status read = conn.for_each(
      "SELECT id, command, args_json, env_json FROM mcp_servers", {}, [&](const Row& r) -> Status {
        auto id = r.text(0);
        auto command = r.text(1);
        auto args = r.text(2);
        auto env = r.text(3);
        // A column that cannot be read fails the step instead of skipping the row: step 17 drops
        // these columns, and the row's launch settings would be lost with them.
        if (!id) return std::move(id).error();
        if (!command) return std::move(command).error();
        if (!args) return std::move(args).error();
        if (!env) return std::move(env).error();
        rows.push_back({std::move(*id), std::move(*command), std::move(*args), std::move(*env)});
        return {};
      });
  if (!read) return read;
  for (const Old& row : rows) {
    // Text that is not JSON does not stop the migration: the part falls back to an empty array or
    // object while the command is kept. Command "npx" with args ["-y"] and an unreadable env
    // becomes {"args":["-y"],"command":"npx","env":{}}. Only readability is tested here, so a
    // readable value of another shape is carried over as it is.
    auto args = parse_json_strict(row.args_json);
    auto env = parse_json_strict(row.env_json);
    nlohmann::json spec = nlohmann::json::object();  // sorted keys: args, command, env
    spec["args"] = args ? std::move(*args) : nlohmann::json::array();
    spec["command"] = row.command;
    spec["env"] = env ? std::move(*env) : nlohmann::json::object();
    // The output is compact, and the replace handler writes bytes that are not valid UTF-8 as
    // U+FFFD. With the default handler dump would throw on such a command and end the migration
    // with an exception.
    std::string text = spec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto updated =
        conn.execute("UPDATE mcp_servers SET spec_json = ?1 WHERE id = ?2", {text, row.id});
    if (!updated) return std::move(updated).error();
  }
  return {};
}

// Step 39: a project key once turned every backslash into a slash, so a folder named "a\b"
// had the key of "a/b". Every stored project path with a backslash (projects, sessions,
// artifacts) moves its artifacts and its entry of the disabled-rules map to the key that keeps
// the backslash. A map entry stays under its old key too while a stored path without a
// backslash still has that key: both folders shared it, and neither loses what was switched off.
Status rekey_backslash_projects(Connection& conn) {
  // A set, because one folder is usually named by its project, its sessions and its artifacts at
  // once, and its keys need to be worked out only once. A session without a project has a NULL
  // path; instr then gives NULL, the condition does not hold, and the row is left out. The doubled
  // backslash is C++ escaping, and SQL sees a single one.
  std::set<std::string> paths;
  for (const char* sql : {"SELECT path FROM projects WHERE instr(path, '\\') > 0",
                          "SELECT project_path FROM sessions WHERE instr(project_path, '\\') > 0",
                          "SELECT project_path FROM artifacts WHERE instr(project_path, '\\') > 0"}) {
    Status read = conn.for_each(sql, {}, [&](const Row& r) -> Status {
      auto path = r.text(0);
      if (!path) return std::move(path).error();
      paths.insert(std::move(*path));
      return {};
    });
    if (!read) return read;
  }
  if (paths.empty()) return {};
  // Rebuilds the key a path had before this step by folding its backslashes first: for "a\b" it
  // gives the key of "a/b". Calling project_key on the path itself gives the key used from now on,
  // so both can be compared without any stored record of the old rule.
  const auto folded_key = [](const std::string& path) { return project_key(replace_all(path, "\\", "/")); };

  for (const std::string& path : paths) {
    const std::string old_key = folded_key(path);
    const std::string new_key = project_key(path);
    // A path whose key comes out the same both ways has nothing to move.
    if (old_key == new_key) continue;
    // Both conditions matter. Artifacts of the folder "a/b" carry the same old key as those of
    // "a\b", and only the path tells them apart, so matching by key alone would move the wrong
    // folder's rows too. The test of the old key leaves alone a row that already has another key.
    auto moved = conn.execute("UPDATE artifacts SET project_key = ?1 WHERE project_path = ?2 AND project_key = ?3",
                              {new_key, path, old_key});
    if (!moved) return std::move(moved).error();
  }

  // The rules service's map of switched-off project rules, by project key.
  constexpr std::string_view kDisabledMap = "rules.disabledProjectRules";
  auto stored = conn.query_row<std::string>("SELECT value FROM settings WHERE key = ?1", {kDisabledMap},
                                            [](const Row& r) { return r.text(0); });
  if (!stored) return std::move(stored).error();
  // Without the setting no project rule was switched off, and moving the artifacts was all there
  // was to do.
  if (!*stored) return {};
  auto map = parse_json_strict(**stored);
  if (!map || !map->is_object()) return {};  // an unreadable map is the rules service's to report
  bool changed = false;
  // Old keys are collected here and removed in a later pass, because several paths can share one.
  // "a\b\c" and "a/b\c" both fold to "a/b/c"; if the first erased that entry, the second would
  // find nothing to copy and would lose its switched-off rules.
  std::set<std::string> moved_from;
  for (const std::string& path : paths) {
    const std::string old_key = folded_key(path);
    const std::string new_key = project_key(path);
    auto entry = map->find(old_key);
    if (old_key == new_key || entry == map->end()) continue;
    // An entry already stored under the new key wins and is not overwritten by the shared one. The
    // value is copied, not moved, since the old entry may have to serve other paths or stay.
    // Inserting into the map's ordered object leaves the iterator `entry` valid.
    if (!map->contains(new_key)) (*map)[new_key] = *entry;
    moved_from.insert(old_key);
    changed = true;
  }
  for (const std::string& old_key : moved_from) {
    // Asks whether a project, session or artifact still uses one of the path spellings that belong
    // to the old key. json_each turns the JSON array into rows, and ?1 is bound once for all three
    // tests. The result is 1 as soon as one table has a match and 0 when none has.
    auto kept = conn.query_i64(
        "SELECT EXISTS(SELECT 1 FROM projects WHERE path IN (SELECT value FROM json_each(?1))) OR "
        "EXISTS(SELECT 1 FROM sessions WHERE project_path IN (SELECT value FROM json_each(?1))) OR "
        "EXISTS(SELECT 1 FROM artifacts WHERE project_path IN (SELECT value FROM json_each(?1)))",
        {project_path_spellings_json(old_key)});
    if (!kept) return std::move(kept).error();
    // With only "a\b" stored, the entry ends up under its new key alone. With "a/b" stored as
    // well, the map keeps both entries, and from then on each folder has its own.
    if (*kept == 0) map->erase(old_key);
  }
  // An entry is erased only if its key is in moved_from, and that set is filled together with
  // `changed`. So this return cannot drop a removal, and a map without a matching entry is not
  // rewritten.
  if (!changed) return {};
  // The new keys come from folder paths, which need not be valid UTF-8; the replace handler keeps
  // dump from throwing on them.
  return upsert_setting(conn, kDisabledMap, map->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Runs one step as a unit: test, script, conversion, hook and version number share a transaction,
// and every failure returns before the commit. user_version is part of the database file and
// follows the transaction, so the stored number and the tables change together. The caller must
// pass a step from 1 to kSchemaVersion, as it indexes the script table directly.
Status run_step(Connection& conn, int step, const MigrationHooks& hooks) {
  // An immediate transaction takes the write lock at the start. No other connection can therefore
  // change the table between the column test and the ALTER that relies on its answer.
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  bool skip = false;
  if (auto test = column_test(step); !test.empty()) {
    auto exists = conn.query_i64(test);
    if (!exists) return std::move(exists).error();
    // Skipping concerns the script and the conversions only. The hook and the version number below
    // still run; otherwise the file would stay at the old version and meet the same step at every
    // start.
    skip = *exists != 0;
  }
  if (!skip) {
    if (auto s = conn.execute_batch(kSteps[step - 1]); !s) return s;
    // The conversion has to come after the script, which adds the spec_json column it fills, and
    // before step 17, which drops the columns it reads. Here both hold, and a failed conversion
    // also keeps version 16 from being recorded.
    if (step == 16) {
      if (auto s = convert_mcp_server_specs(conn); !s) return s;
    }
    // The script of this step holds only SQL comments. Its work is done here, because the keys
    // come from project_key, a C++ function that SQL cannot call.
    if (step == 39) {
      if (auto s = rekey_backslash_projects(conn); !s) return s;
    }
  }
  // The hook is optional. It is called inside the open transaction, when the step's changes are
  // made but its version is not yet written, and also for a step whose script was skipped.
  if (hooks.before_commit) hooks.before_commit(step);
  if (auto r = conn.execute(fmt::format("PRAGMA user_version={}", step)); !r)
    return std::move(r).error();
  return tx->commit();
}

// SQLite reports an ALTER TABLE of a column that is there only by its text (its code is the
// generic SQLITE_ERROR), so the text is read here alone.
bool sqlite_duplicate_column(const Error& e) {
  // Matches a message such as "duplicate column name: pinned_at". Other errors of the same generic
  // code do not match and stay errors for the caller.
  return e.message.find("duplicate column name") != std::string::npos;
}

}  // namespace

// A number outside the ladder gives an empty text instead of reading past the table. A step that
// changes nothing, such as 12, still gives its SQL comment, so the two cases can be told apart.
// The view points to static data and stays valid for the whole run.
std::string_view migration_script(int step) {
  if (step < 1 || step > kSchemaVersion) return {};
  return kSteps[step - 1];
}

// A file that was just created reports 0, which migrate_to takes as the sign of a new database.
// SQLite keeps user_version as a signed 32-bit number, so the narrowing to int loses nothing.
Result<int> read_user_version(Connection& conn) {
  auto v = conn.query_i64("PRAGMA user_version");
  if (!v) return std::move(v).error();
  return static_cast<int>(*v);
}

// Moves the file forward only. At version 33 with target 36 it runs steps 34, 35 and 36; at or
// above the target it runs none and succeeds without a write. Tests and callers can thus stop at
// an intermediate version by choosing the target.
Status migrate_to(Connection& conn, int target, const MigrationHooks& hooks) {
  auto version = read_user_version(conn);
  if (!version) return std::move(version).error();
  // The comparison is with kSchemaVersion, not with `target`: a file beyond the target but within
  // the ladder is accepted unchanged. A newer file is refused before anything is written to it.
  if (*version > kSchemaVersion)
    return Error::plain(fmt::format(
        "database schema version {} is newer than this program supports ({}); refusing to "
        "open it",
        *version, kSchemaVersion));
  // A new file takes the whole ladder in one transaction (the steps nest in it): one commit,
  // and so one sync of the file, instead of one per step, on the first start's way to the
  // window. A start that dies on the way leaves the file as empty as it found it.
  std::optional<Transaction> whole;
  // Version 0 alone gets the outer transaction. A file that is already in use commits step by
  // step, so the steps finished before a failure are kept. With a target of 0 there is nothing to
  // run and no transaction is opened.
  if (*version == 0 && target > 0) {
    auto tx = Transaction::begin(conn, TxKind::immediate);
    if (!tx) return std::move(tx).error();
    // The transaction is moved into `whole` because it must stay open through the loop, while `tx`
    // ends with this block.
    whole.emplace(std::move(*tx));
  }
  // The second bound keeps a target beyond the ladder from indexing past the last script. Order
  // matters, since later steps alter tables made by earlier ones: step 34, for example, adds a
  // column to the table that step 33 creates.
  for (int step = *version + 1; step <= target && step <= kSchemaVersion; ++step) {
    // The first failure ends the migration. In an existing file the version then names the last
    // step that was committed, and the next call goes on from the one after it. In a new file the
    // return comes before the outer commit, so none of the steps is kept.
    if (auto s = run_step(conn, step, hooks); !s) return s;
  }
  if (whole) return whole->commit();
  return {};
}

// Puts back the pin columns of step 21 when a file's version says they exist but the table lacks
// them, a state migrate_to cannot mend because it trusts the number and skips the step. The
// function goes by the column alone: it neither reads nor changes user_version, so deciding when
// to call it is up to the caller.
Status repair_pinned_columns(Connection& conn) {
  auto count =
      conn.query_i64("SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'pinned'");
  if (!count) return std::move(count).error();
  // This is the normal way out. It makes the repair harmless to repeat, since a second call finds
  // the column and changes nothing.
  if (*count > 0) return {};
  std::fputs(
      "[DB] Database corruption detected: user_version is 21 but 'pinned' column missing. "
      "Re-running migration 21...\n",
      stderr);
  // Index 20 is step 21. The script is run directly and not through run_step, which would set
  // user_version back to 21 in a file that may be far beyond it.
  Status rerun = conn.execute_batch(kSteps[20]);
  if (!rerun) {
    // The script begins with sessions.pinned, the column just found missing, so a duplicate must
    // come from one of its later statements, when that column has already been added. Such an
    // error is therefore accepted, while a different one, such as a missing sessions table, is
    // returned.
    if (!sqlite_duplicate_column(rerun.error())) return rerun;
    std::fputs("[DB] Some columns already exist, migration partially applied. Skipping...\n",
               stderr);
  }
  // The session list index needs the column, so a file that lost the column lost the index.
  (void)conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_sessions_active_project_order ON sessions(project_path, "
      "pinned DESC, pinned_at DESC, updated_at DESC, id DESC) WHERE archived_at IS NULL");
  // Reached whether or not the index could be made, as its result does not decide the outcome. The
  // index also needs archived_at, which step 24 adds; in a file below that version the statement
  // fails, and step 24 creates the same index later.
  std::fputs("[DB] Migration 21 check completed\n", stderr);
  return {};
}

}  // namespace corvane::services::db
