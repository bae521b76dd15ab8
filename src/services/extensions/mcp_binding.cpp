/*
 * Turns a stored MCP server configuration into the JSON entry an agent session starts it from, or
 * into nothing when the server must be left out. builtin_mcp_runtime_command runs the steps in
 * order: refuse damaged or unreachable servers, let the owner replace the spec, check the package
 * folder, put the provided Node program in place of "node", fill in TFS values, and build the
 * entry. The helpers edit copies, so the stored configuration stays as it was. Which TFS
 * references are filled depends on the server's source.
 */
#include "services/extensions/mcp_binding.h"

#include <system_error>

#include "core/logging.h"
#include "core/text.h"
#include "platform/process_group.h"
#include "services/extensions/mcp_spec.h"
#include "services/extensions/resource_listing.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

auto logger() { return log_target("corvane::acp::connection"); }

// Turns an object into an array of name and value objects, leaving out members that are not
// strings: {"A":"x","B":3} gives one pair, for A. Anything but an object gives an empty array.
nlohmann::json pairs_of(const nlohmann::json& object, const std::optional<TfsBindingValues>& tfs) {
  nlohmann::json out = nlohmann::json::array();
  if (!object.is_object()) return out;
  for (const auto& [name, value] : object.items())
    if (auto pair = substitute_tfs_placeholders(name, value, tfs))
      out.push_back({{"name", std::move(pair->first)}, {"value", std::move(pair->second)}});
  return out;
}

// The key must be present and hold a string, since at() and get_ref() throw otherwise. It is
// called only once mcp_server_transport has named a transport.
std::string trimmed_text(const nlohmann::json& server, const char* key) {
  return std::string(trim(server.at(key).get_ref<const std::string&>()));
}

}  // namespace

// Compares only the part after the last slash or backslash, ignoring case: "C:\bin\Node.EXE"
// matches, "node18" and "node " do not.
bool is_node_command(std::string_view command) {
  const auto cut = command.find_last_of("/\\");
  const std::string name =
      to_lower(cut == std::string_view::npos ? command : command.substr(cut + 1));
  return name == "node" || name == "node.exe";
}

// Returns a copy in which at most two env entries of the server listed under `id` are changed.
// When a level on the way there is missing or is not an object, the copy comes back unchanged.
nlohmann::json fill_marketplace_tfs_references(std::string_view id, const nlohmann::json& spec,
                                               const TfsBindingValues& tfs) {
  nlohmann::json out = spec;
  if (!out.is_object()) return out;
  auto servers = out.find("mcpServers");
  if (servers == out.end() || !servers->is_object()) return out;
  auto server = servers->find(std::string(id));
  if (server == servers->end() || !server->is_object()) return out;
  auto env = server->find("env");
  if (env == server->end() || !env->is_object()) return out;
  // The whole value must equal the reference: "${TFS_KEY}" is filled, "Basic ${TFS_KEY}" stays as
  // written. A token therefore lands only in the entry meant for it.
  const auto fill = [&](const char* key, std::string_view reference, const std::string& value) {
    auto entry = env->find(key);
    if (entry != env->end() && entry->is_string() && entry->get_ref<const std::string&>() == reference) *entry = value;
  };
  fill("TFS_PAT", "${TFS_KEY}", tfs.token);
  fill("TFS_DEFAULT_COLLECTION", "${TFS_DEFAULT_COLLECTION}", tfs.default_collection);
  return out;
}

// Repeats the filling that builtin_mcp_runtime_command would do and looks for references that are
// still there. The two must change together, or the answer no longer matches what the server
// receives.
bool mcp_tfs_key_left_unfilled(const McpServerConfig& config) {
  if (config.spec_error) return false;
  // Default values are enough here, because only the disappearance of the reference counts, not
  // what replaces it.
  nlohmann::json spec = config.source == kMarketplaceSource
                            ? fill_marketplace_tfs_references(config.id, config.spec, TfsBindingValues{})
                            : config.spec;
  nlohmann::json server = resolve_mcp_servers_map(spec);
  // For this source, resolve_stdio_command fills references anywhere in env values, so env is
  // taken out of the search. A reference in args or a URL is not filled there and still counts.
  if (config.source == kTfsBuiltinSource && server.is_object() &&
      mcp_server_transport(server) == McpTransport::stdio)
    server.erase("env");
  // Walks arrays and objects to any depth and looks at values only, not at member names. The
  // lambda receives itself as an argument so that it can recurse.
  const auto names_key = [](const auto& self, const nlohmann::json& v) -> bool {
    if (v.is_string()) return v.get_ref<const std::string&>().find("${TFS_KEY}") != std::string::npos;
    if (v.is_structured())
      for (const auto& item : v)
        if (self(self, item)) return true;
    return false;
  };
  return names_key(names_key, server);
}

bool runs_on_provided_node(std::string_view source) {
  return source == kBuiltinSource || source == kTfsBuiltinSource || source == kMarketplaceSource;
}

// Only the two package sources are checked, and a server without a "cwd" string passes. With the
// error_code overload, a folder that cannot be examined counts as unavailable instead of throwing.
Status check_package_folder(const McpServerConfig& config) {
  if (config.source != kTfsBuiltinSource && config.source != kMarketplaceSource) return {};
  const nlohmann::json& server = resolve_mcp_servers_map(config.spec);
  auto cwd = server.is_object() ? server.find("cwd") : server.end();
  if (!server.is_object() || cwd == server.end() || !cwd->is_string()) return {};
  std::error_code ec;
  if (!fs::is_directory(fs::path(cwd->get<std::string>()), ec))
    return Error::plain(std::string(kInstalledPathUnavailable) + ": " + cwd->get<std::string>());
  return {};
}

// Fails only when the server really needs Node and no program file is there. Other sources, specs
// of another shape and commands such as "python" come back unchanged, even with no Node program at
// hand.
Result<nlohmann::json> bind_builtin_mcp_node_command(std::string_view id, std::string_view source,
                                                     const nlohmann::json& spec,
                                                     const std::optional<fs::path>& node_program) {
  if (!runs_on_provided_node(source) || !spec.is_object()) return spec;
  auto servers = spec.find("mcpServers");
  if (servers == spec.end() || !servers->is_object()) return spec;
  auto entry = servers->find(std::string(id));
  if (entry == servers->end() || !entry->is_object()) return spec;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string() ||
      !is_node_command(command->get_ref<const std::string&>()))
    return spec;
  std::error_code ec;
  if (!node_program || !fs::is_regular_file(*node_program, ec))
    return Error::plain(std::string(kSidecarNodeNotReady) + std::string(id));
  nlohmann::json bound = spec;
  bound["mcpServers"][std::string(id)]["command"] = node_program->string();
  return bound;
}

// Replaces references anywhere inside the text: with the token abc, "Basic ${TFS_KEY}" becomes
// "Basic abc". Without `tfs` the text passes as written, and a value that is not a string gives
// none.
std::optional<std::pair<std::string, std::string>> substitute_tfs_placeholders(
    const std::string& name, const nlohmann::json& value, const std::optional<TfsBindingValues>& tfs) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (tfs) {
    text = replace_all(text, "${TFS_KEY}", tfs->token);
    text = replace_all(text, "${TFS_DEFAULT_COLLECTION}", tfs->default_collection);
  }
  return std::pair{name, std::move(text)};
}

// Headers get no TFS values, whatever the source, so a reference in one is sent as written.
nlohmann::json collect_mcp_headers(const nlohmann::json& object) { return pairs_of(object, std::nullopt); }

nlohmann::json collect_mcp_env(const nlohmann::json& object, const std::optional<TfsBindingValues>& tfs) {
  return pairs_of(object, tfs);
}

// Builds the entry in one of two shapes: a remote server gets type, url and headers, a stdio
// server gets command, args and env without a type. None when the spec is not an object or no
// transport can be told from it.
std::optional<nlohmann::json> resolve_stdio_command(std::string_view id, const nlohmann::json& spec,
                                                    const std::optional<TfsBindingValues>& tfs) {
  if (!spec.is_object()) return std::nullopt;
  const nlohmann::json& server = resolve_mcp_servers_map(spec);
  const auto transport = mcp_server_transport(server);
  if (!transport) return std::nullopt;
  if (*transport != McpTransport::stdio) {
    nlohmann::json headers = nlohmann::json::array();
    if (auto h = server.find("headers"); h != server.end()) headers = collect_mcp_headers(*h);
    return nlohmann::json{{"type", *transport == McpTransport::http ? "http" : "sse"},
                          {"name", std::string(id)},
                          {"url", trimmed_text(server, "url")},
                          {"headers", std::move(headers)}};
  }
  const std::string command = trimmed_text(server, "command");
  const auto found = platform::find_program(command);
  // A program that is not found keeps its command text, leaving the search to the process that
  // starts it.
  const fs::path resolved = found ? *found : fs::path(command);
  std::error_code ec;
  // Serves the log line only; a missing file does not stop the entry from being built.
  const bool absolute_exists = resolved.is_absolute() && fs::exists(resolved, ec);
  logger()->warn(
      "MCP stdio command resolved mcp={} command={} resolved={} absolute_exists={} "
      "deferred_to_child_path={}",
      id, command, resolved.string(), absolute_exists, !resolved.is_absolute());
  nlohmann::json args = nlohmann::json::array();
  // Arguments that are not strings are dropped and the rest move up: ["-p", 80, "x"] gives "-p"
  // and "x".
  if (auto a = server.find("args"); a != server.end() && a->is_array())
    for (const auto& item : *a)
      if (item.is_string()) args.push_back(item);
  nlohmann::json env = nlohmann::json::array();
  if (auto e = server.find("env"); e != server.end()) env = collect_mcp_env(*e, tfs);
  return nlohmann::json{{"name", std::string(id)},
                        {"command", resolved.string()},
                        {"args", std::move(args)},
                        {"env", std::move(env)}};
}

// Each refusal is logged with the server's id and gives none, so one bad server does not stop the
// others from being bound.
std::optional<nlohmann::json> builtin_mcp_runtime_command(const McpBindingContext& context,
                                                          const McpServerConfig& config) {
  if (config.spec_error) {
    logger()->warn("MCP server spec is damaged; skipping mcp={} error={}", config.id,
                   config.spec_error->message);
    return std::nullopt;
  }
  // The checks of the server test: a server the test refuses never reaches the agent either.
  if (Status reach = check_mcp_server_reach(config); !reach) {
    logger()->warn("MCP server refused before the session start mcp={} error={}", config.id,
                   reach.error().text());
    return std::nullopt;
  }
  nlohmann::json spec = config.spec;
  // Three outcomes: none keeps the stored spec, an error leaves the server out, and a value takes
  // the spec's place. This must come before the Node binding, which works on the spec chosen here.
  if (auto owned = context.owned_spec ? context.owned_spec(config, spec) : std::nullopt) {
    if (!*owned) {
      logger()->warn("MCP server left out mcp={} error={}", config.id, owned->error().text());
      return std::nullopt;
    }
    spec = std::move(**owned);
  }
  if (Status folder = check_package_folder(config); !folder) {
    logger()->warn("MCP server left out mcp={} error={}", config.id, folder.error().text());
    return std::nullopt;
  }
  auto bound = bind_builtin_mcp_node_command(config.id, config.source, spec, context.node_program);
  if (!bound) {
    logger()->warn("Failed to bind built-in MCP runtime command mcp={} error={}", config.id,
                   bound.error().text());
    return std::nullopt;
  }
  // A token pasted into any other server's env would hand the user's TFS access to whatever
  // that server is; only the TFS package's own servers get it, and a marketplace package only
  // in the two entries its installer wrote the references into. mcp_tfs_key_left_unfilled
  // tells the window where this leaves a reference as written.
  if (config.source == kMarketplaceSource && context.tfs)
    return resolve_stdio_command(config.id, fill_marketplace_tfs_references(config.id, *bound, *context.tfs),
                                 std::nullopt);
  // A marketplace server also gets here when there are no TFS values, and then keeps its
  // references as written.
  const std::optional<TfsBindingValues> tfs =
      config.source == kTfsBuiltinSource ? context.tfs : std::nullopt;
  return resolve_stdio_command(config.id, *bound, tfs);
}

}  // namespace corvane::services::extensions
