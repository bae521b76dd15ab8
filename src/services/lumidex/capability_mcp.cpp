#include "services/lumidex/capability_mcp.h"

#include "core/http_client.h"
#include "core/text.h"

namespace corvane::lumidex {

Status validate_external_client_token(std::string_view token) {
  if (token.size() <= kExternalClientTokenPrefix.size() ||
      token.substr(0, kExternalClientTokenPrefix.size()) != kExternalClientTokenPrefix)
    return Error::plain(std::string(kTokenRefused));
  return {};
}

Status validate_capability_project_id(std::string_view project_id) {
  if (is_blank(project_id)) return Error::plain(std::string(kProjectIdBlank));
  return {};
}

Status check_capability_url(std::string_view url) {
  if (!is_https_or_loopback(url)) return Error::plain(std::string(kCapabilityUrlNotHttps));
  return {};
}

Result<nlohmann::json> build_capability_mcp_spec(const nlohmann::json& template_spec,
                                                 const CapabilityMcpSettings& settings,
                                                 std::string_view url) {
  if (Status s = validate_external_client_token(settings.token); !s) return std::move(s).error();
  if (Status s = validate_capability_project_id(settings.project_id); !s)
    return std::move(s).error();
  nlohmann::json spec = template_spec;
  auto servers = spec.is_object() ? spec.find("mcpServers") : spec.end();
  if (servers == spec.end() || !servers->is_object())
    return Error::plain(std::string(kTemplateMissing));
  auto entry = servers->find(std::string(kCapabilityServerId));
  if (entry == servers->end() || !entry->is_object())
    return Error::plain(std::string(kTemplateMissing));
  if (Status s = check_capability_url(url); !s) return std::move(s).error();
  (*entry)["type"] = "http";
  (*entry)["url"] = std::string(url);
  (*entry)["headers"] = {{"Authorization", "Bearer " + settings.token},
                         {"X-Project-Id", settings.project_id}};
  return spec;
}

}  // namespace corvane::lumidex
