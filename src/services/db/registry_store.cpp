/*
 * Reads and writes the endpoint, extension and MCP server tables through free functions that share
 * no state beyond the Connection passed in. Rows come out through map functions whose column
 * numbers follow the SELECT lists, and several kinds of damaged JSON become an empty value or a
 * reported error on the row instead of failing the listing. Upserts are keyed on id, and several
 * use the stored source to decide whether a row may change. A reload runs in steps: a row is
 * flagged, mark_runtime_reload_required stamps it with a generation, and complete_runtime_reload
 * clears it once that generation is done.
 */
#include "services/db/registry_store.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <limits>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/db/resource_identity.h"
#include "services/db/session_store.h"

namespace corvane::services::db {

namespace {

// ---- endpoint rows ---------------------------------------------------------------------------

// The stored catalogue, or the reader's complaint when the column is not the JSON text of a
// list of models.
Result<std::vector<ApiModel>> read_models_column(const Row& row, int col) {
  // The column type is checked before the text is viewed, so a value of another type comes back as
  // an error and never reaches the JSON parser.
  if (Status s = row.check_text(col); !s) return std::move(s).error();
  return read_json_text<std::vector<ApiModel>>(row.text_view(col));
}

// Column numbers follow the SELECT in query_api_endpoints; a change to one needs the same change
// in the other. Column 7, the model list, is left out of the RowReader on purpose: an error there
// would surface in finish and fail the row, whereas here it only empties the list.
Result<ApiEndpoint> map_endpoint_row(const Row& row) {
  RowReader r(row);
  ApiEndpoint e;
  e.id = r.text(0);
  e.name = r.text(1);
  e.url = r.text(2);
  e.api_key = r.text(3);
  e.protocol = r.text(4);
  e.status = r.text(5);
  auto latency = r.opt_i64(6);
  e.default_model = r.text(8);
  e.default_subagent_model = r.text(9);
  auto mapped = r.finish(std::move(e));
  if (!mapped) return mapped;
  // The column is signed and the field unsigned, so a negative number is dropped instead of
  // converted: a stored -1 would otherwise turn into 18446744073709551615.
  if (latency && *latency >= 0) mapped->latency = static_cast<std::uint64_t>(*latency);
  // One damaged catalogue must not hide every endpoint: the row lists with an empty one, and
  // the writes that would replace the stored text refuse (endpoint_models_damaged).
  auto list = read_models_column(row, 7);
  if (list)
    mapped->models = std::move(*list);
  else
    spdlog::warn("endpoint {} is listed without models: its stored model list does not read: {}",
                 mapped->id, list.error().message);
  return mapped;
}

// ---- extension rows --------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kLifecycleStates{
    "installed", "resolvingDependencies", "ready",    "activating",
    "active",    "deactivating",          "disabled", "blocked",
    "invalid",   "uninstalling"};

// A stored list of records, or the reader's error text. NULL gives an empty list.
template <class T>
Result<std::vector<T>> read_record_list(const std::optional<std::string>& text) {
  // An absent column means nothing was recorded and is not an error. An empty string is different:
  // it goes to the parser like any other text.
  if (!text) return std::vector<T>{};
  return read_json_text<std::vector<T>>(*text);
}

// Tags are display data, so a problem in the manifest never fails the row: unreadable JSON, a
// non-object, or a missing or non-array member gives an empty list, and single bad entries are
// skipped. For a skill, {"tags": [" db ", 3, ""]} gives just "db". Plugins are read from
// "capabilities" instead, and their "tags" member is ignored.
std::vector<std::string> manifest_tags(std::string_view manifest, bool plugin) {
  std::vector<std::string> tags;
  auto parsed = parse_json_strict(manifest);
  if (!parsed || !parsed->is_object()) return tags;
  auto member = parsed->find(plugin ? "capabilities" : "tags");
  if (member == parsed->end() || !member->is_array()) return tags;
  for (const auto& e : *member) {
    if (!e.is_string()) continue;
    std::string_view t = trim(e.get_ref<const std::string&>());
    if (!t.empty()) tags.emplace_back(t);
  }
  return tags;
}

// Turns a row of query_extension_resources into the listed form, in the column order of that
// SELECT. All columns are read first and finish reports a failed read; only then are the raw
// strings interpreted. From there on nothing fails the row: bad JSON in the dependency or
// permission columns is recorded on the resource itself, so one damaged extension cannot empty the
// whole list.
Result<ExtensionResource> map_extension_row(const Row& row) {
  RowReader r(row);
  ExtensionResource x;
  x.id = r.text(0);
  std::string kind = r.text(1);
  std::string source = r.text(2);
  x.name = r.text(3);
  x.version = r.opt_text(4);
  x.description = r.opt_text(5);
  bool enabled = r.flag(6);
  std::string validation_status = r.text(7);
  std::string validation_errors = r.text(8);
  x.installed_at = r.opt_text(9);
  x.updated_at = r.opt_text(10);
  std::string manifest = r.text(11);
  std::optional<std::string> lifecycle = r.opt_text(12);
  std::optional<std::string> runtime_state = r.opt_text(13);
  std::optional<std::string> runtime_error = r.opt_text(14);
  std::optional<std::string> dependencies = r.opt_text(15);
  std::optional<std::string> permissions = r.opt_text(16);
  bool reload_required = r.flag(17);
  std::optional<std::string> last_runtime_at = r.opt_text(18);
  std::optional<std::string> storage_path = r.opt_text(19);
  auto checked = r.finish(std::move(x));
  if (!checked) return checked;
  ExtensionResource& out = *checked;

  // Unknown text falls to a default instead of an error: any kind other than "plugin" counts as a
  // skill, and any source other than "local" or "marketplace" counts as built in.
  const bool plugin = kind == "plugin";
  out.kind = plugin ? ExtensionKind::plugin : ExtensionKind::skill;
  out.source = source == "local"         ? ExtensionSource::local
               : source == "marketplace" ? ExtensionSource::marketplace
                                         : ExtensionSource::built_in;
  out.tags = manifest_tags(manifest, plugin);
  // If this column does not parse, the error list stays as it was constructed and the status is
  // not affected; validation_status below is what decides validity.
  auto errors = read_json_text<std::vector<std::string>>(validation_errors);
  if (errors) out.validation_errors = std::move(*errors);
  if (plugin && lifecycle &&
      std::find(kLifecycleStates.begin(), kLifecycleStates.end(), *lifecycle) !=
          kLifecycleStates.end())
    out.lifecycle_state = lifecycle;
  out.runtime =
      parse_extension_runtime_state(runtime_state, runtime_error, reload_required, last_runtime_at);

  // Holds at most one message. Dependencies are checked first, so when both columns are damaged
  // the dependency message is kept and the permission one is dropped.
  std::optional<std::string> metadata_error;
  auto deps = read_record_list<ExtensionDependencyStatus>(dependencies);
  if (deps) {
    out.dependencies = std::move(*deps);
  } else {
    metadata_error = "dependency_status_json contains invalid JSON: " + deps.error().message;
  }
  auto perms = read_record_list<ExtensionPermissionRequest>(permissions);
  if (perms) {
    out.permissions = std::move(*perms);
  } else if (!metadata_error) {
    metadata_error = "permission_requests_json contains invalid JSON: " + perms.error().message;
  }
  // An empty stored path is reported as no path, so callers have a single case to test for.
  out.storage_path_summary =
      storage_path && !storage_path->empty() ? storage_path : std::optional<std::string>();

  // The raw column text is used here, not out.lifecycle_state, because that field is filled only
  // for plugins with a known state. A skill whose row says "blocked" therefore still gets the
  // blocked status.
  const std::string lifecycle_text = lifecycle.value_or("");
  // The order of the branches is the precedence, and the first match wins: damaged metadata,
  // invalid, blocked, failed, reload required, and last the enabled switch. A disabled extension
  // whose runtime failed is thus listed as failed, not disabled. The metadata error also replaces
  // any runtime error parsed above, so the reason for the invalid status is the one shown.
  if (metadata_error) {
    out.runtime.error = CommandError{"extension_metadata_invalid", *metadata_error};
    out.status = ExtensionStatus::invalid;
  } else if (validation_status != "valid" || lifecycle_text == "invalid") {
    out.status = ExtensionStatus::invalid;
  } else if (lifecycle_text == "blocked") {
    out.status = ExtensionStatus::blocked;
  } else if (out.runtime.state == ExtensionRuntimeState::failed) {
    out.status = ExtensionStatus::failed;
  } else if (out.runtime.state == ExtensionRuntimeState::reload_required || reload_required) {
    out.status = ExtensionStatus::reload_required;
  } else {
    out.status = enabled ? ExtensionStatus::enabled : ExtensionStatus::disabled;
  }
  return checked;
}

// Expects the columns of kMcpColumns in that order. It serves both the listing and the single
// lookup, so a damaged spec reaches either caller as a spec_error and not as a failed query.
Result<McpServerConfig> map_mcp_row(const Row& row) {
  RowReader r(row);
  McpServerConfig m;
  m.id = r.text(0);
  m.source = r.text(1);
  std::string spec = r.text(2);
  m.enabled = r.flag(3);
  std::optional<std::string> state = r.opt_text(4);
  std::optional<std::string> error = r.opt_text(5);
  bool reload_required = r.flag(6);
  std::optional<std::string> last_at = r.opt_text(7);
  m.display_name = r.opt_text(8);
  m.plain_http_origin = r.opt_text(9);
  auto mapped = r.finish(std::move(m));
  if (!mapped) return mapped;
  // Parsing waits until finish has succeeded because the error message below names the server by
  // its mapped id.
  auto parsed = parse_json_strict(spec);
  if (parsed) {
    mapped->spec = std::move(*parsed);
  } else {
    // Listed with its error and an empty configuration; the binder leaves it out and a save repairs it.
    mapped->spec = nlohmann::json::object();
    mapped->spec_error =
        CommandError{std::string(kMcpSpecDamaged),
                     fmt::format("MCP 服务 {} 保存的配置无法读取：{}", mapped->id,
                                 parsed.error().message)};
  }
  mapped->runtime = parse_extension_runtime_state(state, error, reload_required, last_at);
  return mapped;
}

// The positions 0 to 9 in map_mcp_row depend on this order. Callers append their own ORDER BY or
// WHERE, so the text must end after the table name.
constexpr std::string_view kMcpColumns =
    "SELECT id, source, spec_json, enabled, runtime_state, runtime_error, reload_required, "
    "last_runtime_at, display_name, plain_http_origin FROM mcp_servers";

}  // namespace

// ---- endpoints -------------------------------------------------------------------------------

Result<std::vector<ApiEndpoint>> query_api_endpoints(Connection& conn) {
  // Rows are ordered by creation time, with rowid settling ties between endpoints that share a
  // timestamp, so the order is stable between calls. A row whose plain columns do not read stops
  // the loop and fails the whole query; only a damaged model list is tolerated.
  std::vector<ApiEndpoint> out;
  Status s = conn.for_each(
      "SELECT id, name, url, encrypted_api_key, protocol, status, latency, models, "
      "default_model, default_subagent_model FROM api_endpoints ORDER BY created_at, rowid",
      {}, [&](const Row& row) -> Status {
        auto e = map_endpoint_row(row);
        if (!e) return std::move(e).error();
        out.push_back(std::move(*e));
        return {};
      });
  if (!s) return std::move(s).error();
  return out;
}

// Tells an endpoint that has no models apart from one whose stored list cannot be read, since
// query_api_endpoints shows both with an empty list. Saving such an endpoint through
// save_endpoint_row would overwrite the unreadable text, so this has to be asked before the save.
// An unknown id gives false, because there is no stored text to lose.
Result<bool> endpoint_models_damaged(Connection& conn, std::string_view id) {
  auto damaged = conn.query_row<bool>(
      "SELECT models FROM api_endpoints WHERE id = ?1", {id},
      [](const Row& row) -> Result<bool> { return !read_models_column(row, 0).ok(); });
  if (!damaged) return std::move(damaged).error();
  return damaged->value_or(false);
}

// The result tells whether a row was removed; an unknown id gives false and is not an error.
Result<bool> delete_api_endpoint(Connection& conn, std::string_view id) {
  auto n = conn.execute("DELETE FROM api_endpoints WHERE id = ?1", {id});
  if (!n) return std::move(n).error();
  return *n > 0;
}

// Replaces every listed column, with no fallback to stored values, so the caller must pass a
// complete endpoint: one with an empty model list erases the stored list, and one without latency
// stores NULL. No check for a damaged list is made here. created_at is not named in the statement,
// so an edited endpoint keeps its place in the listing.
Status save_endpoint_row(Connection& conn, const ApiEndpoint& e) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const ApiModel& m : e.models) models.push_back(m.to_ordered_json());
  std::optional<std::int64_t> latency;
  if (e.latency) latency = static_cast<std::int64_t>(*e.latency);
  auto r = conn.execute(
      "INSERT INTO api_endpoints (id, name, url, encrypted_api_key, protocol, status, latency, "
      "models, default_model, default_subagent_model, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, datetime('now')) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
      "url = excluded.url, encrypted_api_key = excluded.encrypted_api_key, "
      "protocol = excluded.protocol, status = excluded.status, latency = excluded.latency, "
      "models = excluded.models, default_model = excluded.default_model, "
      "default_subagent_model = excluded.default_subagent_model, "
      "updated_at = excluded.updated_at",
      {e.id, e.name, e.url, e.api_key, e.protocol, e.status, latency, dump_compact(models),
       e.default_model, e.default_subagent_model});
  if (!r) return std::move(r).error();
  return {};
}

// Gathers the endpoints and the two default settings in one value. The first read that fails ends
// the call, so a caller never gets partly filled inputs.
Result<SelectionInputs> load_selection_inputs(Connection& conn) {
  SelectionInputs in;
  auto endpoints = query_api_endpoints(conn);
  if (!endpoints) return std::move(endpoints).error();
  in.endpoints = std::move(*endpoints);
  auto model = query_setting(conn, "defaultModel");
  if (!model) return std::move(model).error();
  in.default_model = std::move(*model);
  auto endpoint = query_setting(conn, "defaultEndpointId");
  if (!endpoint) return std::move(endpoint).error();
  in.default_endpoint_id = std::move(*endpoint);
  return in;
}

// ---- extension resources ---------------------------------------------------------------------

Result<std::vector<ExtensionResource>> query_extension_resources(Connection& conn) {
  std::vector<ExtensionResource> out;
  Status s = conn.for_each(
      "SELECT id, kind, source, name, version, description, enabled, validation_status, "
      "validation_errors, installed_at, updated_at, manifest_json, lifecycle_state, "
      "runtime_state, runtime_error, dependency_status_json, permission_requests_json, "
      "reload_required, last_runtime_at, storage_path FROM extension_resources "
      "ORDER BY kind, name",
      {}, [&](const Row& row) -> Status {
        auto x = map_extension_row(row);
        if (!x) return std::move(x).error();
        out.push_back(std::move(*x));
        return {};
      });
  if (!s) return std::move(s).error();
  return out;
}

// Returns the raw columns, with the JSON still as text and no derived status, and includes the
// permission grants that the listing does not read. An unknown id gives an empty optional, not an
// error.
Result<std::optional<ExtensionResourceRecord>> query_extension_resource(Connection& conn,
                                                                        std::string_view id) {
  return conn.query_row<ExtensionResourceRecord>(
      "SELECT id, kind, source, name, version, description, manifest_json, storage_path, "
      "enabled, lifecycle_state, runtime_state, runtime_error, dependency_status_json, "
      "permission_requests_json, permission_grants_json, reload_required, last_runtime_at "
      "FROM extension_resources WHERE id = ?1",
      {id}, [](const Row& row) -> Result<ExtensionResourceRecord> {
        using X = ExtensionResourceRecord;
        // read_row pairs members with columns by position, so this list and the SELECT above must
        // change together. Swapping two text columns would still compile and silently exchange
        // their values.
        return read_row(row, &X::id, &X::kind, &X::source, &X::name, &X::version, &X::description,
                        &X::manifest_json, &X::storage_path, &X::enabled, &X::lifecycle_state, &X::runtime_state,
                        &X::runtime_error, &X::dependency_status_json, &X::permission_requests_json,
                        &X::permission_grants_json, &X::reload_required, &X::last_runtime_at);
      });
}

Result<std::optional<ExtensionResource>> set_extension_enabled(Connection& conn,
                                                               std::string_view id, bool enabled) {
  // Only switching on is checked. The check runs before the UPDATE, so a refusal leaves the stored
  // switch as it was; switching off is always possible, even for a resource whose identity
  // clashes. An unknown id skips the check and falls through to the UPDATE, which then matches
  // nothing.
  if (enabled) {
    auto record = query_extension_resource(conn, id);
    if (!record) return std::move(record).error();
    if (*record) {
      if (auto s = check_runtime_resource_identity(conn, (*record)->kind, id, true); !s)
        return std::move(s).error();
    }
  }
  auto r = conn.execute(
      "UPDATE extension_resources SET enabled = ?1, updated_at = datetime('now') WHERE id = ?2",
      {enabled, id});
  if (!r) return std::move(r).error();
  // Reads the whole listing again to return the resource with its derived status, which the
  // single-row query does not compute. For an unknown id the loop finds nothing and the result is
  // an empty optional. A row that cannot be mapped fails this call even when it belongs to another
  // id, though the UPDATE has already run by then.
  auto all = query_extension_resources(conn);
  if (!all) return std::move(all).error();
  for (ExtensionResource& x : *all)
    if (x.id == id) return std::optional<ExtensionResource>(std::move(x));
  return std::optional<ExtensionResource>();
}

// Deletes the row whatever its source. An id that is not stored counts as success.
Status delete_extension_resource(Connection& conn, std::string_view id) {
  auto r = conn.execute("DELETE FROM extension_resources WHERE id = ?1", {id});
  if (!r) return std::move(r).error();
  return {};
}

namespace {

// A resource the user installed, from a folder or from the marketplace: the row takes the
// installing source.
Status upsert_installed_resource(Connection& conn, const LocalResourceRecord& x, std::string_view source) {
  // A new or re-installed resource may not differ only in letter case from any resource of its
  // kind, enabled or not; nothing is written when it does.
  if (auto s = check_runtime_resource_identity(conn, x.kind, x.id, false); !s) return s;
  // Stays empty when the record says nothing about reloading. It then binds as NULL and COALESCE
  // picks 0 for a new row or the stored flag for an existing one, while an explicit false binds as
  // 0 and clears the flag.
  std::optional<std::int64_t> reload;
  if (x.reload_required) reload = *x.reload_required ? 1 : 0;
  // On conflict the state columns test the raw parameters, not excluded, because excluded already
  // holds the insert defaults. With no lifecycle_state given, a stored "active" stays "active";
  // excluded.lifecycle_state would reset it to "disabled". The dependency, permission and grant
  // lists do fall back to '[]', so a re-install does not inherit those of the earlier one. enabled
  // is absent from the update, so a resource the user switched off stays off.
  auto r = conn.execute(
      "INSERT INTO extension_resources (id, kind, source, name, version, description, "
      "manifest_json, storage_path, enabled, validation_status, validation_errors, "
      "lifecycle_state, runtime_state, runtime_error, dependency_status_json, "
      "permission_requests_json, permission_grants_json, reload_required, last_runtime_at, "
      "updated_at) VALUES (?1, ?2, ?16, ?3, ?4, ?5, ?6, ?7, 1, 'valid', '[]', "
      "COALESCE(?8, 'disabled'), COALESCE(?9, 'unloaded'), ?10, COALESCE(?11, '[]'), "
      "COALESCE(?12, '[]'), COALESCE(?13, '[]'), COALESCE(?14, 0), ?15, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, source = excluded.source, "
      "name = excluded.name, version = excluded.version, description = excluded.description, "
      "manifest_json = excluded.manifest_json, storage_path = excluded.storage_path, "
      "validation_status = 'valid', validation_errors = '[]', "
      "dependency_status_json = COALESCE(?11, '[]'), "
      "permission_requests_json = COALESCE(?12, '[]'), "
      "permission_grants_json = COALESCE(?13, '[]'), "
      "lifecycle_state = COALESCE(?8, lifecycle_state), "
      "runtime_state = COALESCE(?9, runtime_state), "
      "runtime_error = COALESCE(?10, runtime_error), "
      "reload_required = COALESCE(?14, reload_required), "
      "last_runtime_at = COALESCE(?15, last_runtime_at), updated_at = datetime('now')",
      {x.id, x.kind, x.name, x.version, x.description, x.manifest_json, x.storage_path,
       x.lifecycle_state, x.runtime_state, x.runtime_error, x.dependency_status_json,
       x.permission_requests_json, x.permission_grants_json, reload, x.last_runtime_at, source});
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace

Status upsert_local_resource(Connection& conn, const LocalResourceRecord& x) {
  return upsert_installed_resource(conn, x, "local");
}

Status upsert_marketplace_resource(Connection& conn, const LocalResourceRecord& x) {
  return upsert_installed_resource(conn, x, "marketplace");
}

// Seeds or refreshes a built-in resource. In an upsert an unqualified column name means the stored
// row, so each CASE tests who owns the row now; if that is not builtIn, every column is assigned
// its own value and even updated_at does not move. Unlike an installed resource, a missing
// dependency, permission or grant list keeps the stored one instead of resetting it to '[]'.
// enabled is never updated, so the user's switch survives. A row of another source is left alone
// without an error or a log line.
Status upsert_builtin_resource(Connection& conn, const BuiltinResourceRecord& x) {
  // Every column decides by the stored source inside the one statement, so a user's resource
  // of the same id needs no prior read to stay untouched.
  auto r = conn.execute(
      "INSERT INTO extension_resources (id, kind, source, name, version, description, "
      "manifest_json, storage_path, enabled, validation_status, validation_errors, "
      "lifecycle_state, runtime_state, runtime_error, dependency_status_json, "
      "permission_requests_json, permission_grants_json, reload_required, last_runtime_at, "
      "updated_at) VALUES (?1, ?2, 'builtIn', ?3, ?4, ?5, ?6, ?7, 1, 'valid', '[]', "
      "COALESCE(?8, 'disabled'), COALESCE(?9, 'unloaded'), ?10, COALESCE(?11, '[]'), "
      "COALESCE(?12, '[]'), COALESCE(?13, '[]'), COALESCE(?14, 0), ?15, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET "
      "kind = CASE WHEN source = 'builtIn' THEN excluded.kind ELSE kind END, "
      "name = CASE WHEN source = 'builtIn' THEN excluded.name ELSE name END, "
      "version = CASE WHEN source = 'builtIn' THEN excluded.version ELSE version END, "
      "description = CASE WHEN source = 'builtIn' THEN excluded.description ELSE description END, "
      "manifest_json = CASE WHEN source = 'builtIn' THEN excluded.manifest_json "
      "ELSE manifest_json END, "
      "storage_path = CASE WHEN source = 'builtIn' THEN excluded.storage_path "
      "ELSE storage_path END, "
      "validation_status = CASE WHEN source = 'builtIn' THEN 'valid' ELSE validation_status END, "
      "validation_errors = CASE WHEN source = 'builtIn' THEN '[]' ELSE validation_errors END, "
      "lifecycle_state = CASE WHEN source = 'builtIn' THEN COALESCE(?8, lifecycle_state) "
      "ELSE lifecycle_state END, "
      "runtime_state = CASE WHEN source = 'builtIn' THEN COALESCE(?9, runtime_state) "
      "ELSE runtime_state END, "
      "runtime_error = CASE WHEN source = 'builtIn' THEN COALESCE(?10, runtime_error) "
      "ELSE runtime_error END, "
      "dependency_status_json = CASE WHEN source = 'builtIn' THEN "
      "COALESCE(?11, dependency_status_json) ELSE dependency_status_json END, "
      "permission_requests_json = CASE WHEN source = 'builtIn' THEN "
      "COALESCE(?12, permission_requests_json) ELSE permission_requests_json END, "
      "permission_grants_json = CASE WHEN source = 'builtIn' THEN "
      "COALESCE(?13, permission_grants_json) ELSE permission_grants_json END, "
      "reload_required = CASE WHEN source = 'builtIn' THEN COALESCE(?14, reload_required) "
      "ELSE reload_required END, "
      "last_runtime_at = CASE WHEN source = 'builtIn' THEN COALESCE(?15, last_runtime_at) "
      "ELSE last_runtime_at END, "
      "updated_at = CASE WHEN source = 'builtIn' THEN datetime('now') ELSE updated_at END",
      {x.id, x.kind, x.name, x.version, x.description, x.manifest_json, x.storage_path,
       x.lifecycle_state, x.runtime_state, x.runtime_error, x.dependency_status_json,
       x.permission_requests_json, x.permission_grants_json, x.reload_required,
       x.last_runtime_at});
  if (!r) return std::move(r).error();
  return {};
}

// Only NULL paths are filtered out. Empty strings and repeated paths are returned as stored, so a
// caller that compares them with folders has to allow for both.
Result<std::vector<std::string>> list_resource_storage_paths(Connection& conn) {
  std::vector<std::string> out;
  Status s = conn.for_each(
      "SELECT storage_path FROM extension_resources WHERE storage_path IS NOT NULL", {},
      [&](const Row& row) -> Status {
        auto path = row.text(0);
        if (!path) return std::move(path).error();
        out.push_back(std::move(*path));
        return {};
      });
  if (!s) return std::move(s).error();
  return out;
}

Result<WriteStamp> database_write_stamp(Connection& conn) {
  auto version = conn.query_i64("PRAGMA data_version");
  if (!version) return std::move(version).error();
  return WriteStamp{static_cast<std::int64_t>(sqlite3_total_changes64(conn.raw())), *version};
}

// ---- runtime reloads -------------------------------------------------------------------------

Status mark_runtime_reload_required(Connection& conn, std::uint64_t generation) {
  // The column is a signed 64-bit integer: a generation beyond it is refused, never wrapped.
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Error(std::string(kReloadGenerationOutOfRange),
                 fmt::format("reload generation {} is out of range", generation));
  // Both tables are stamped in one transaction, so a failure on the second does not leave a
  // generation that covers only the extensions.
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  // Table names cannot be bound as parameters, so they are formatted in from this fixed list; the
  // generation is still bound. Only flagged rows without a generation are stamped. If one change
  // was stamped with 7, a later call with 8 leaves that row at 7 and marks only the changes
  // flagged since.
  for (const char* table : {"extension_resources", "mcp_servers"}) {
    auto r = conn.execute(
        fmt::format("UPDATE {} SET reload_generation = ?1, runtime_state = 'reloadRequired' "
                    "WHERE reload_required = 1 AND reload_generation IS NULL",
                    table),
        {static_cast<std::int64_t>(generation)});
    if (!r) return std::move(r).error();
  }
  return tx->commit();
}

// Flags and stamps one row in a single step, overwriting any generation it already had, unlike
// mark_runtime_reload_required, which skips stamped rows. An unknown id changes nothing and still
// succeeds.
Status mark_extension_resource_reload_required(Connection& conn, std::string_view id,
                                               std::int64_t generation) {
  auto r = conn.execute(
      "UPDATE extension_resources SET reload_required = 1, reload_generation = ?2, "
      "runtime_state = 'reloadRequired' WHERE id = ?1",
      {id, generation});
  if (!r) return std::move(r).error();
  return {};
}

// The mcp_servers counterpart of mark_extension_resource_reload_required, with the same overwrite
// of an earlier generation and the same success on an unknown id.
Status mark_mcp_server_reload_required(Connection& conn, std::string_view id,
                                       std::int64_t generation) {
  auto r = conn.execute(
      "UPDATE mcp_servers SET reload_required = 1, reload_generation = ?2, "
      "runtime_state = 'reloadRequired' WHERE id = ?1",
      {id, generation});
  if (!r) return std::move(r).error();
  return {};
}

// Settles every flagged row whose generation is at or below the finished one. Completing 7 clears
// rows stamped 6 or 7, while a row stamped 8, or flagged but not yet stamped, keeps its flag
// because that change came after the reload began. Cleared rows take their state from the switch,
// "active" when enabled and "unloaded" otherwise, and lose any earlier runtime error.
Status complete_runtime_reload(Connection& conn, std::int64_t generation) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  for (const char* table : {"extension_resources", "mcp_servers"}) {
    auto r = conn.execute(
        fmt::format("UPDATE {} SET reload_required = 0, runtime_state = CASE WHEN enabled = 1 "
                    "THEN 'active' ELSE 'unloaded' END, runtime_error = NULL, "
                    "last_runtime_at = datetime('now') WHERE reload_required = 1 AND "
                    "reload_generation IS NOT NULL AND reload_generation <= ?1",
                    table),
        {generation});
    if (!r) return std::move(r).error();
  }
  return tx->commit();
}

// ---- MCP servers -----------------------------------------------------------------------------

Result<std::vector<McpServerConfig>> query_mcp_servers(Connection& conn) {
  std::vector<McpServerConfig> out;
  Status s = conn.for_each(std::string(kMcpColumns) + " ORDER BY id", {},
                           [&](const Row& row) -> Status {
                             auto m = map_mcp_row(row);
                             if (!m) return std::move(m).error();
                             out.push_back(std::move(*m));
                             return {};
                           });
  if (!s) return std::move(s).error();
  return out;
}

// An unknown id gives an empty optional. A stored spec that does not parse is still a found
// server, with spec_error set.
Result<std::optional<McpServerConfig>> query_mcp_server(Connection& conn, std::string_view id) {
  return conn.query_row<McpServerConfig>(std::string(kMcpColumns) + " WHERE id = ?1", {id},
                                         map_mcp_row);
}

// A server saved by the user replaces the stored spec and turns the row into a local one, even if
// it came from another source; from then on the source conditions of the built-in and marketplace
// writers no longer match it. Null state fields keep the stored values.
Status save_local_mcp_server(Connection& conn, const LocalMcpServerRecord& m) {
  const bool saved_by_user = m.origin == McpServerOrigin::user_saved;
  // A server that a rescan or an import finds again never replaces the stored row: the user may
  // have filled in its values or switched it.
  const std::string_view on_conflict =
      saved_by_user
          ? "ON CONFLICT(id) DO UPDATE SET source = 'local', spec_json = ?2, "
            "validation_status = 'valid', validation_errors = '[]', "
            "runtime_state = COALESCE(?3, runtime_state), "
            "runtime_error = COALESCE(?4, runtime_error), "
            "reload_required = COALESCE(?5, reload_required), "
            "last_runtime_at = COALESCE(?6, last_runtime_at), updated_at = datetime('now')"
          : "ON CONFLICT(id) DO NOTHING";
  // ?7 is the initial switch: a server the user saved starts enabled, one found by a scan or
  // import starts disabled. The conflict clause does not touch enabled, so saving an existing
  // server never flips it.
  auto r = conn.execute(
      "INSERT INTO mcp_servers (id, source, spec_json, enabled, validation_status, "
      "validation_errors, runtime_state, runtime_error, reload_required, last_runtime_at, "
      "updated_at) VALUES (?1, 'local', ?2, ?7, 'valid', '[]', COALESCE(?3, 'unloaded'), ?4, "
      "COALESCE(?5, 0), ?6, datetime('now')) " +
          std::string(on_conflict),
      {m.id, m.spec_json, m.runtime_state, m.runtime_error, m.reload_required, m.last_runtime_at,
       saved_by_user});
  if (!r) return std::move(r).error();
  return {};
}

namespace {

// The unloaded state is passed as no state, so saving a configuration does not overwrite what is
// stored: the insert falls back to 'unloaded' and an update keeps, say, 'active'. Other values
// index the names table directly, so its order must match the enum.
std::optional<std::string> runtime_state_text(ExtensionRuntimeState state) {
  if (state == ExtensionRuntimeState::unloaded) return std::nullopt;
  return std::string(JsonEnumNames<ExtensionRuntimeState>::names[static_cast<std::size_t>(state)]);
}

// Turns a missing row into the not-found error, for callers that need the server to exist. Called
// inside a transaction, it sees that transaction's own uncommitted writes.
Result<McpServerConfig> read_back(Connection& conn, std::string_view id) {
  auto row = query_mcp_server(conn, id);
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kMcpServerNotFound) + std::string(id));
  return std::move(**row);
}

}  // namespace

// Saves the user's edit of a server, comparing it with the stored row first. Reading, writing and
// reading back share one transaction, so the reload decision belongs to the row that is replaced.
// The caller gets the server as stored, with column defaults and kept values filled in, not the
// configuration it passed.
Result<McpServerConfig> upsert_local_mcp_server(Connection& conn, McpServerConfig config) {
  auto tx = Transaction::begin(conn, TxKind::deferred);
  if (!tx) return std::move(tx).error();
  auto stored = query_mcp_server(conn, config.id);
  if (!stored) return std::move(stored).error();
  if (*stored) {
    const McpServerConfig& old = **stored;
    // Restoring has to come before the comparison and the dump: otherwise a masked value would
    // count as a change and be stored in place of the real one. A damaged stored spec was mapped
    // to an empty object and has nothing to restore from, so it is skipped here and counted as
    // changed below.
    if (!old.spec_error) config.spec = restore_masked_mcp_secrets(config.spec, old.spec);
    // Running agents hold the old configuration of an enabled server until they reload.
    if (old.enabled && (old.spec_error || config.spec != old.spec))
      config.runtime.reload_required = true;
  }
  LocalMcpServerRecord row;
  row.id = config.id;
  row.spec_json = dump_compact(config.spec);
  row.runtime_state = runtime_state_text(config.runtime.state);
  if (config.runtime.error) row.runtime_error = json_record_text(*config.runtime.error);
  row.reload_required = config.runtime.reload_required;
  row.last_runtime_at = config.runtime.last_runtime_at;
  row.origin = McpServerOrigin::user_saved;
  if (Status s = save_local_mcp_server(conn, row); !s) return std::move(s).error();
  // Read back before the commit, so if the row cannot be read the function returns without
  // committing the save.
  auto saved = read_back(conn, config.id);
  if (!saved) return saved;
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return saved;
}

Result<McpEnabledChange> set_mcp_server_enabled(Connection& conn, std::string_view id,
                                                bool enabled) {
  auto tx = Transaction::begin(conn, TxKind::deferred);
  if (!tx) return std::move(tx).error();
  auto current = read_back(conn, id);
  if (!current) return std::move(current).error();
  // Setting the value already stored writes nothing and reports false, so a repeated click does
  // not ask for another reload. An unknown id has already failed in read_back above.
  if (current->enabled == enabled) {
    if (Status s = tx->commit(); !s) return std::move(s).error();
    return McpEnabledChange{std::move(*current), false};
  }
  // Clearing reload_generation matters: mark_runtime_reload_required stamps only rows where it is
  // NULL. If a 5 were left from an earlier reload, completing any generation from 5 up would clear
  // this new change before it had been assigned to a reload.
  auto r = conn.execute(
      "UPDATE mcp_servers SET enabled = ?2, reload_required = 1, reload_generation = NULL, "
      "runtime_state = 'reloadRequired', updated_at = datetime('now') WHERE id = ?1",
      {id, enabled});
  if (!r) return std::move(r).error();
  auto changed = read_back(conn, id);
  if (!changed) return std::move(changed).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return McpEnabledChange{std::move(*changed), true};
}

// Stores the origin for a server of any source, without flagging a reload or moving updated_at.
// The UPDATE does not report an unknown id, so the read that follows is what turns it into the
// not-found error.
Result<McpServerConfig> set_mcp_server_plain_http_origin(Connection& conn, std::string_view id,
                                                         const std::string& origin) {
  auto r = conn.execute("UPDATE mcp_servers SET plain_http_origin = ?2 WHERE id = ?1", {id, origin});
  if (!r) return std::move(r).error();
  auto row = query_mcp_server(conn, id);
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kMcpServerNotFound) + std::string(id));
  return std::move(**row);
}

Result<McpServerConfig> set_local_mcp_server_display_name(Connection& conn, std::string_view id,
                                                          const std::optional<std::string>& name) {
  auto r = conn.execute(
      "UPDATE mcp_servers SET display_name = ?2 WHERE id = ?1 AND source = 'local'", {id, name});
  if (!r) return std::move(r).error();
  // Zero changed rows means either a server of another source or an unknown id, and both get the
  // local-only error. The later gone error is left for a row that disappears between the UPDATE
  // and the read.
  if (*r == 0) return Error::plain(std::string(kMcpRenameLocalOnly));
  auto row = query_mcp_server(conn, id);
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kMcpRenameGone));
  return std::move(**row);
}

namespace {

// One registration of a built-in or TFS server: only a row of the same source changes (its
// `enabled` kept); a row that the user or a marketplace owns is left alone.
Status upsert_registered_mcp_server(Connection& conn, std::string_view source,
                                    const McpServerRegistration& m, bool enabled_on_insert) {
  auto r = conn.execute(
      "INSERT INTO mcp_servers (id, source, spec_json, enabled, validation_status, "
      "validation_errors, runtime_state, runtime_error, reload_required, last_runtime_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, 'valid', '[]', COALESCE(?5, 'unloaded'), ?6, "
      "COALESCE(?7, 0), ?8, datetime('now')) ON CONFLICT(id) DO UPDATE SET "
      "spec_json = excluded.spec_json, validation_status = 'valid', validation_errors = '[]', "
      "runtime_state = COALESCE(?5, runtime_state), runtime_error = COALESCE(?6, runtime_error), "
      "reload_required = COALESCE(?7, reload_required), "
      "last_runtime_at = COALESCE(?8, last_runtime_at), updated_at = datetime('now') "
      "WHERE mcp_servers.source = ?2",
      {m.id, source, m.spec_json, enabled_on_insert, m.runtime_state, m.runtime_error,
       m.reload_required, m.last_runtime_at});
  if (!r) return std::move(r).error();
  // An insert and an allowed update both count one row, so zero can only mean that the id belongs
  // to another source and the WHERE clause blocked the update. That is logged and still returned
  // as success, so one taken id does not stop the registration of the others.
  if (*r == 0)
    spdlog::warn(
        "MCP server id conflicts with a user server; built-in registration skipped mcp={} "
        "source={}",
        m.id, source);
  return {};
}

}  // namespace

// enabled_on_insert applies only when the id is new; registering again keeps the switch as the
// user left it.
Status upsert_builtin_mcp_server(Connection& conn, const McpServerRegistration& m,
                                 bool enabled_on_insert) {
  return upsert_registered_mcp_server(conn, "builtIn", m, enabled_on_insert);
}

// Writes the servers one by one and stops at the first database error. An id owned by another
// source is skipped with a warning and the loop goes on.
Status upsert_tfs_builtin_mcp_servers(Connection& conn,
                                      const std::vector<McpServerRegistration>& list) {
  for (const McpServerRegistration& m : list)
    if (Status s = upsert_registered_mcp_server(conn, "tfsBuiltin", m, true); !s) return s;
  return {};
}

// Applies a marketplace's servers as one unit: a taken id or a failed statement returns before the
// commit. The immediate transaction takes the write lock at the start, so no other connection can
// change a row's source between the check and the upsert.
Status register_marketplace_mcp_servers(Connection& conn, const std::vector<McpServerRegistration>& rows,
                                        const std::vector<std::string>& stale_ids) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  for (const McpServerRegistration& m : rows) {
    // The source is checked here because upsert_registered_mcp_server would only warn and skip.
    // For a marketplace install a taken id must be an error the caller can show, naming the source
    // that holds it.
    auto stored = conn.query_row<std::string>("SELECT source FROM mcp_servers WHERE id = ?1", {m.id},
                                              [](const Row& row) { return row.text(0); });
    if (!stored) return std::move(stored).error();
    if (*stored && **stored != "marketplace")
      return Error::plain("MCP server id '" + m.id + "' already exists from source '" + **stored + "'");
    // Inserted switched off: the user sees the command first and switches it on.
    if (Status s = upsert_registered_mcp_server(conn, "marketplace", m, false); !s) return s;
  }
  // The source condition protects a server the user has since saved as local: its id may still be
  // in the stale list, but the row stays. Removals run after the upserts, so an id in both lists
  // ends up deleted.
  for (const std::string& id : stale_ids) {
    auto r = conn.execute("DELETE FROM mcp_servers WHERE id = ?1 AND source = 'marketplace'", {id});
    if (!r) return std::move(r).error();
  }
  return tx->commit();
}

// Replaces the spec of a marketplace server and flags it for reload. False means that no
// marketplace row has this id, either because it is unknown or because another source now owns it.
Result<bool> rewrite_marketplace_mcp_spec(Connection& conn, std::string_view id, const std::string& spec_json) {
  auto r = conn.execute(
      "UPDATE mcp_servers SET spec_json = ?2, reload_required = 1, updated_at = datetime('now') "
      "WHERE id = ?1 AND source = 'marketplace'",
      {id, spec_json});
  if (!r) return std::move(r).error();
  return *r > 0;
}

// Unlike the stale removal above, this deletes a server of any source, and an unknown id counts as
// success.
Status delete_mcp_server(Connection& conn, std::string_view id) {
  auto r = conn.execute("DELETE FROM mcp_servers WHERE id = ?1", {id});
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace corvane::services::db
