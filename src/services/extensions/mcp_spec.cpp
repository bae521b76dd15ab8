#include "services/extensions/mcp_spec.h"

#include <fmt/format.h>

#include "core/http_client.h"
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

std::optional<std::string> mcp_url_origin(std::string_view url) { return url_origin(url); }

namespace {

bool is_header_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The url of a server reached over http or sse, trimmed as the session entry writes it.
std::optional<std::string> remote_url(const McpServerConfig& config) {
  if (config.spec_error || !config.spec.is_object()) return std::nullopt;
  const nlohmann::json& server = resolve_mcp_servers_map(config.spec);
  const auto transport = mcp_server_transport(server);
  if (!transport || *transport == McpTransport::stdio) return std::nullopt;
  return std::string(trim(server.at("url").get_ref<const std::string&>()));
}

}  // namespace

std::optional<std::string> mcp_plain_http_origin_to_confirm(const McpServerConfig& config) {
  const auto url = remote_url(config);
  if (!url || is_loopback_url(*url)) return std::nullopt;
  auto origin = mcp_url_origin(*url);
  if (!origin || !origin->starts_with("http:")) return std::nullopt;
  if (config.plain_http_origin == origin) return std::nullopt;
  return origin;
}

Status check_mcp_server_reach(const McpServerConfig& config) {
  const auto url = remote_url(config);
  if (!url) return {};
  if (!mcp_url_origin(*url))
    return Error::plain(fmt::format("MCP 服务器地址无效：只支持带主机名的 http 或 https 地址（{}）", config.id));
  const nlohmann::json& server = resolve_mcp_servers_map(config.spec);
  if (auto h = server.find("headers"); h != server.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;
      if (!is_header_token(name))
        return Error::plain(fmt::format("MCP 服务器请求头名称无效：{}", name));
      const auto& v = value.get_ref<const std::string&>();
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return Error::plain(fmt::format("MCP 服务器请求头 {} 的值含有换行或空字符", name));
    }
  }
  if (auto origin = mcp_plain_http_origin_to_confirm(config))
    return Error::plain(fmt::format(
        "{}: {} 使用未加密的 http，请求头（常含凭证）会以明文发送；请先在 MCP 页面确认这个地址",
        kMcpPlainHttpUnconfirmed, *origin));
  return {};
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
