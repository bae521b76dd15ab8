// Database's endpoint, extension, MCP server, marketplace and expert operations (the jobs are
// in registry_store).
#include "services/db/database.h"

#include "services/db/registry_store.h"

namespace corvane::services {

// ---- endpoints, extensions, MCP servers, marketplace, experts -------------------------------

Task<Result<std::vector<ApiEndpoint>>> Database::list_api_endpoints() {
  auto job = [](db::Connection& c) { return db::query_api_endpoints(c); };
  co_return co_await run(std::move(job));
}

// A successful Result can hold false, so `if (result)` does not tell what the bool says; check for
// failure first, then read `*result`.
Task<Result<bool>> Database::delete_api_endpoint(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_api_endpoint(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_endpoint(ApiEndpoint endpoint) {
  // The endpoint is moved in whole and handed on as a const object, so changes made to it by the
  // db function could not come back this way; the caller gets only a Status.
  auto job = [e = std::move(endpoint)](db::Connection& c) { return db::save_endpoint_row(c, e); };
  co_return co_await run(std::move(job));
}

Task<Result<SelectionInputs>> Database::load_selection_inputs() {
  auto job = [](db::Connection& c) { return db::load_selection_inputs(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<ExtensionResource>>> Database::list_extension_resources() {
  auto job = [](db::Connection& c) { return db::query_extension_resources(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<ExtensionResourceRecord>>> Database::get_extension_resource(
    std::string id) {
  // In `id = std::move(id)` the right side is the parameter and the left side a new member of the
  // lambda. After this line the parameter is moved from, so only the captured `id` may be used.
  auto job = [id = std::move(id)](db::Connection& c) {
    return db::query_extension_resource(c, id);
  };
  co_return co_await run(std::move(job));
}

// The inner optional can be empty although the call succeeded, so a caller must check both layers
// before it uses the resource.
Task<Result<std::optional<ExtensionResource>>> Database::set_extension_enabled(std::string id,
                                                                               bool enabled) {
  auto job = [id = std::move(id), enabled](db::Connection& c) {
    return db::set_extension_enabled(c, id, enabled);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_extension_resource(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) {
    return db::delete_extension_resource(c, id);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::upsert_local_resource(LocalResourceRecord record) {
  auto job = [r = std::move(record)](db::Connection& c) { return db::upsert_local_resource(c, r); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_runtime_reload_required(std::uint64_t generation) {
  auto job = [generation](db::Connection& c) {
    return db::mark_runtime_reload_required(c, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_extension_resource_reload_required(std::string id,
                                                               std::int64_t generation) {
  // The generation is passed on exactly as the caller gives it; this layer neither raises it nor
  // compares it with an earlier one.
  auto job = [id = std::move(id), generation](db::Connection& c) {
    return db::mark_extension_resource_reload_required(c, id, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_mcp_server_reload_required(std::string id, std::int64_t generation) {
  auto job = [id = std::move(id), generation](db::Connection& c) {
    return db::mark_mcp_server_reload_required(c, id, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::complete_runtime_reload(std::int64_t generation) {
  auto job = [generation](db::Connection& c) { return db::complete_runtime_reload(c, generation); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<McpServerConfig>>> Database::list_mcp_servers() {
  auto job = [](db::Connection& c) { return db::query_mcp_servers(c); };
  co_return co_await run(std::move(job));
}

// Looks up one id and reports the result as an optional, whereas get_mcp_server below loads the
// full list and turns a missing id into an error.
Task<Result<std::optional<McpServerConfig>>> Database::find_mcp_server(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::query_mcp_server(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<McpServerConfig>> Database::upsert_local_mcp_server(McpServerConfig config) {
  // `mutable` is needed here: without it the captured config would be const and `std::move` could
  // not hand it over to be moved from. The job is therefore good for one run only, since a second
  // would pass on a moved-from config.
  auto job = [config = std::move(config)](db::Connection& c) mutable {
    return db::upsert_local_mcp_server(c, std::move(config));
  };
  co_return co_await run(std::move(job));
}

Task<Result<McpEnabledChange>> Database::set_mcp_server_enabled(std::string id, bool enabled) {
  auto job = [id = std::move(id), enabled](db::Connection& c) {
    return db::set_mcp_server_enabled(c, id, enabled);
  };
  co_return co_await run(std::move(job));
}

Task<Result<McpServerConfig>> Database::set_mcp_display_name(std::string id,
                                                             std::optional<std::string> name) {
  // `name` is an optional and is passed on as such, so "no name" remains distinct from an empty
  // string.
  auto job = [id = std::move(id), name = std::move(name)](db::Connection& c) {
    return db::set_local_mcp_server_display_name(c, id, name);
  };
  co_return co_await run(std::move(job));
}

Task<Result<McpServerConfig>> Database::set_mcp_plain_http_origin(std::string id, std::string origin) {
  auto job = [id = std::move(id), origin = std::move(origin)](db::Connection& c) {
    return db::set_mcp_server_plain_http_origin(c, id, origin);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::upsert_tfs_builtin_mcp_servers(std::vector<McpServerRegistration> list) {
  // The list goes over in one job and one db call, so the caller gets a single Status for all
  // registrations and not one for each.
  auto job = [list = std::move(list)](db::Connection& c) {
    return db::upsert_tfs_builtin_mcp_servers(c, list);
  };
  co_return co_await run(std::move(job));
}

// A free coroutine built on list_mcp_servers. It keeps only a reference to `db`, so the Database
// must outlive the awaited task; `id` is taken by value and lives in the coroutine frame.
Task<Result<McpServerConfig>> get_mcp_server(Database& db, std::string id) {
  auto servers = co_await db.list_mcp_servers();
  // A failed read is returned as it is, so callers can tell it from the not-found error at the
  // end.
  if (!servers) co_return std::move(servers).error();
  // A linear search in list order: the first match wins. Moving it out is fine because `servers`
  // is local and is dropped on return. With servers "a" and "b", asking for "b" returns the
  // second; an empty list skips the loop and ends in the error.
  for (McpServerConfig& s : *servers)
    if (s.id == id) co_return std::move(s);
  // The id is appended directly to the constant, so any separator has to be part of the constant.
  // It is made a std::string first because the sum needs an owning string.
  co_return Error::plain(std::string(kMcpServerNotFound) + id);
}

Task<Status> Database::save_local_mcp_server(LocalMcpServerRecord record) {
  auto job = [r = std::move(record)](db::Connection& c) { return db::save_local_mcp_server(c, r); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_mcp_server(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_mcp_server(c, id); };
  co_return co_await run(std::move(job));
}


}  // namespace corvane::services
