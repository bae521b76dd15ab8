#include "services/extensions/mcp_spec.h"

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "platform/small_file.h"

namespace corvane::services::extensions {

namespace {

// Settings files are small; one that is not is refused rather than read into memory.
constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

bool has_text(const nlohmann::json& server, const char* key) {
  auto it = server.find(key);
  return it != server.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

}  // namespace

const nlohmann::json& resolve_mcp_servers_map(const nlohmann::json& spec) {
  if (!spec.is_object()) return spec;
  if (auto wrapped = spec.find("mcpServers");
      wrapped != spec.end() && wrapped->is_object() && !wrapped->empty() &&
      wrapped->begin()->is_object())
    return *wrapped->begin();
  for (const auto& [key, value] : spec.items())
    if (value.is_object() && !value.empty() && (has_text(value, "command") || has_text(value, "url")))
      return value;
  return spec;
}

std::optional<McpTransport> mcp_server_transport(const nlohmann::json& server) {
  if (!server.is_object()) return std::nullopt;
  if (auto type = server.find("type"); type != server.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "stdio") return has_text(server, "command") ? std::optional(McpTransport::stdio) : std::nullopt;
    if (t == "http" || t == "sse") {
      if (!has_text(server, "url")) return std::nullopt;
      return t == "http" ? McpTransport::http : McpTransport::sse;
    }
    return std::nullopt;
  }
  if (has_text(server, "command")) return McpTransport::stdio;
  if (has_text(server, "url")) return McpTransport::http;
  return std::nullopt;
}

Status McpServerSpec::validate(const McpServerConfig& config) {
  if (is_blank(config.id)) return Error::plain(std::string(kMcpIdRequired));
  if (!config.spec.is_object()) return Error::plain(std::string(kMcpSpecNotObject));
  if (config.spec_error || !mcp_server_transport(resolve_mcp_servers_map(config.spec)))
    return Error::plain(std::string(kMcpSpecNoTransport));
  return {};
}

Result<std::vector<McpServerRegistration>> parse_claude_mcp_servers(
    const std::filesystem::path& path) {
  auto text = platform::read_small_file(path, kMaxSettingsFileBytes);
  if (!text)
    return Error::plain("Failed to read Claude settings " + path.string() + ": " +
                        text.error().message);
  auto parsed = parse_json_strict(*text);
  if (!parsed)
    return Error::plain("Failed to parse Claude settings " + path.string() + ": " +
                        parsed.error().message);
  std::vector<McpServerRegistration> out;
  auto servers = parsed->find("mcpServers");
  if (!parsed->is_object() || servers == parsed->end() || !servers->is_object()) return out;
  for (const auto& [name, entry] : servers->items()) {
    if (!entry.is_object() || !has_text(entry, "command")) continue;
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    server["command"] = std::string(trim(entry.at("command").get_ref<const std::string&>()));
    if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& a : *args)
        if (a.is_string()) list.push_back(a.get<std::string>());
      if (!list.empty()) server["args"] = std::move(list);
    }
    if (auto env = entry.find("env"); env != entry.end() && env->is_object() && !env->empty()) {
      nlohmann::ordered_json names = nlohmann::ordered_json::object();
      for (const auto& [key, value] : env->items()) names[key] = "";
      server["env"] = std::move(names);
    }
    if (has_text(entry, "cwd"))
      server["cwd"] = std::string(trim(entry.at("cwd").get_ref<const std::string&>()));
    nlohmann::ordered_json wrapped = {{"mcpServers", {{name, std::move(server)}}}};
    McpServerRegistration r;
    r.id = name;
    r.source = std::string(kClaudeSettingsSource);
    r.spec_json = dump_compact(wrapped);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::services::extensions
