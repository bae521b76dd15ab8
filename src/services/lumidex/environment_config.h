// The Lumidex environments file, `lumidex.environments.json`: for each of the three
// environments of the sibling platform (dev, test, production), the addresses of its web
// application and REST API, its single sign-on settings and its capability MCP server.
//
// Reading is strict: every member is required, a member given twice or of the wrong type makes
// the file unreadable, members the format does not list are skipped (and dropped when the
// file is written again). All three environments are validated even though one is active.
// The file carries secrets (jwtSecret, externalClientToken): it is written with mode 0600 and
// its values are never logged.
//
// Pure functions apart from the file access named; thread-safe; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json_strict.h"
#include "core/record_codec.h"

namespace corvane::lumidex {

inline constexpr std::string_view kEnvironmentsFileName = "lumidex.environments.json";

enum class LumidexEnvironment { dev, test, production };
std::string_view environment_name(LumidexEnvironment env);  // "dev", "test", "production"

struct LumidexSsoConfig {
  std::string login_base_url;  // loginBaseUrl
  std::string exchange_url;    // exchangeUrl
  std::string jwt_secret;      // jwtSecret
  std::string system_id;       // systemId
  std::int64_t token_ttl_secs = 0;  // tokenTtlSecs
  std::string module;
  std::string mode;

  static constexpr auto json_fields() {
    using R = LumidexSsoConfig;
    return json_record<R>("LumidexSsoConfig", json_field("loginBaseUrl", &R::login_base_url),
                          json_field("exchangeUrl", &R::exchange_url),
                          json_field("jwtSecret", &R::jwt_secret),
                          json_field("systemId", &R::system_id),
                          json_field("tokenTtlSecs", &R::token_ttl_secs),
                          json_field("module", &R::module), json_field("mode", &R::mode));
  }
  bool operator==(const LumidexSsoConfig&) const = default;
};

struct LumidexMcpEnvironmentConfig {
  std::string capability_url;         // capabilityUrl
  std::string external_client_token;  // externalClientToken; may be empty

  static constexpr auto json_fields() {
    using R = LumidexMcpEnvironmentConfig;
    return json_record<R>("LumidexMcpEnvironmentConfig",
                          json_field("capabilityUrl", &R::capability_url),
                          json_field("externalClientToken", &R::external_client_token));
  }
  bool operator==(const LumidexMcpEnvironmentConfig&) const = default;
};

struct LumidexEnvironmentConfig {
  std::string web_base_url;  // webBaseUrl
  std::string api_base_url;  // apiBaseUrl
  LumidexSsoConfig sso;
  LumidexMcpEnvironmentConfig mcp;

  static constexpr auto json_fields() {
    using R = LumidexEnvironmentConfig;
    return json_record<R>("LumidexEnvironmentConfig", json_field("webBaseUrl", &R::web_base_url),
                          json_field("apiBaseUrl", &R::api_base_url), json_field("sso", &R::sso),
                          json_field("mcp", &R::mcp));
  }
  static Result<LumidexEnvironmentConfig> read_json(const nlohmann::json& value) {
    return read_json_record<LumidexEnvironmentConfig>(value);
  }
  bool operator==(const LumidexEnvironmentConfig&) const = default;
};

struct LumidexEnvironmentsConfig {
  LumidexEnvironmentConfig dev;
  LumidexEnvironmentConfig test;
  LumidexEnvironmentConfig production;

  const LumidexEnvironmentConfig& get(LumidexEnvironment env) const;
  LumidexEnvironmentConfig& get(LumidexEnvironment env);

  static constexpr auto json_fields() {
    using R = LumidexEnvironmentsConfig;
    return json_record<R>("LumidexEnvironmentsConfig", json_field("dev", &R::dev),
                          json_field("test", &R::test), json_field("production", &R::production));
  }
  bool operator==(const LumidexEnvironmentsConfig&) const = default;
};

// The written form: two-space indentation, members in the order of the records above, a line
// feed at the end.
std::string environments_file_text(const LumidexEnvironmentsConfig& config);

// Checks one environment; `name` is used in the messages. First failure:
//   "Lumidex NAME.webBaseUrl 必须是 http/https URL" (likewise .apiBaseUrl, .sso.loginBaseUrl,
//   .sso.exchangeUrl, .mcp.capabilityUrl; the value must begin with "http://" or "https://")
//   "Lumidex NAME.sso 配置不完整" (jwtSecret, systemId, module or mode blank, or tokenTtlSecs
//   not above 0)
Status validate_environment_config(std::string_view name, const LumidexEnvironmentConfig& env);
// dev, test, production in this order.
Status validate_environments(const LumidexEnvironmentsConfig& config);

// Reads, parses and validates the file. Errors:
//   "读取 Lumidex 配置失败: PATH: <system text>"  (missing, unreadable, not UTF-8)
//   "解析 Lumidex 配置失败: PATH: <reader text>"  (a byte order mark included)
//   the texts of validate_environment_config
Result<LumidexEnvironmentsConfig> read_environments_file(const std::filesystem::path& path);

// Validates, then writes through `<parent>/lumidex.environments.json.tmp` and an atomic
// rename, creating missing folders. Errors: the validation texts, "Lumidex 配置路径缺少父目录"
// for a path without a file name, else the system's text.
Status write_environments_file(const std::filesystem::path& path,
                               const LumidexEnvironmentsConfig& config);

}  // namespace corvane::lumidex

namespace corvane {
template <>
struct JsonEnumNames<lumidex::LumidexEnvironment> {
  static constexpr std::array<std::string_view, 3> names{"dev", "test", "production"};
};
}  // namespace corvane
