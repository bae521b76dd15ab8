#include "acp/events/payload_types.h"

#include <cmath>
#include <span>

#include "core/json_write.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;  // our own key names: nothing to escape
  out += "\":";
}

void u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

template <class E>
void enum_text(std::string& out, E e) {
  out += '"';
  out += json_enum_name(e);
  out += '"';
}

// An enumeration written as a JSON string: the object form read_variant also knows is refused.
template <class E>
struct StrictEnum {
  E value{};
  static Result<StrictEnum> read_json(const json& v) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    auto r = JsonRead<E>::read(v);
    if (!r) return std::move(r).error();
    return StrictEnum{*r};
  }
};

ordered_json float_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

// ---- TokenUsage

void TokenUsage::write(std::string& out) const {
  out += '{';
  key(out, "inputTokens", true);
  u64(out, input_tokens);
  key(out, "outputTokens");
  u64(out, output_tokens);
  if (cache_tokens) {
    key(out, "cacheTokens");
    u64(out, *cache_tokens);
  }
  out += '}';
}

ordered_json TokenUsage::to_value() const {
  ordered_json o = ordered_json::object();
  o["inputTokens"] = input_tokens;
  o["outputTokens"] = output_tokens;
  if (cache_tokens) o["cacheTokens"] = *cache_tokens;
  return o;
}

Result<TokenUsage> TokenUsage::read_json(const json& v) {
  JsonObjectReader r(v, "TokenUsage");
  TokenUsage u;
  u.input_tokens = r.required<std::uint64_t>("inputTokens");
  u.output_tokens = r.required<std::uint64_t>("outputTokens");
  u.cache_tokens = r.optional<std::uint64_t>("cacheTokens");
  return r.finish(std::move(u));
}

// ---- ModelOption

void ModelOption::write(std::string& out) const {
  out += '{';
  key(out, "id", true);
  append_json_quoted(out, id);
  key(out, "name");
  append_json_quoted(out, name);
  out += '}';
}

ordered_json ModelOption::to_value() const {
  ordered_json o = ordered_json::object();
  o["id"] = id;
  o["name"] = name;
  return o;
}

Result<ModelOption> ModelOption::read_json(const json& v) {
  JsonObjectReader r(v, "ModelOption");
  ModelOption m;
  m.id = r.required<std::string>("id");
  m.name = r.required<std::string>("name");
  return r.finish(std::move(m));
}

// ---- AcpStopReason

std::string_view stop_reason_name(AcpStopReason reason) { return json_enum_name(reason); }

Result<AcpStopReason> read_stop_reason(const json& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  const auto& names = JsonEnumNames<AcpStopReason>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<AcpStopReason>(i);
  return AcpStopReason::Unknown;
}

// ---- PlanEntryInfo

void PlanEntryInfo::write(std::string& out) const {
  out += '{';
  key(out, "content", true);
  append_json_quoted(out, content);
  key(out, "priority");
  append_json_quoted(out, priority);
  key(out, "status");
  append_json_quoted(out, status);
  out += '}';
}

ordered_json PlanEntryInfo::to_value() const {
  ordered_json o = ordered_json::object();
  o["content"] = content;
  o["priority"] = priority;
  o["status"] = status;
  return o;
}

Result<PlanEntryInfo> PlanEntryInfo::read_json(const json& v) {
  JsonObjectReader r(v, "PlanEntryInfo");
  PlanEntryInfo p;
  p.content = r.required<std::string>("content");
  p.priority = r.required<std::string>("priority");
  p.status = r.required<std::string>("status");
  return r.finish(std::move(p));
}

// ---- ApiRetryStatus

void ApiRetryStatus::write(std::string& out) const {
  out += '{';
  key(out, "attempt", true);
  u64(out, attempt);
  key(out, "maxRetries");
  u64(out, max_retries);
  key(out, "retryDelayMs");
  append_json_float(out, retry_delay_ms);
  key(out, "errorStatus");
  if (error_status)
    u64(out, *error_status);
  else
    out += "null";
  out += '}';
}

ordered_json ApiRetryStatus::to_value() const {
  ordered_json o = ordered_json::object();
  o["attempt"] = attempt;
  o["maxRetries"] = max_retries;
  o["retryDelayMs"] = float_value(retry_delay_ms);
  o["errorStatus"] = error_status ? ordered_json(*error_status) : ordered_json(nullptr);
  return o;
}

Result<ApiRetryStatus> ApiRetryStatus::read_json(const json& v) {
  JsonObjectReader r(v, "ApiRetryStatus");
  ApiRetryStatus s;
  s.attempt = r.required<std::uint32_t>("attempt");
  s.max_retries = r.required<std::uint32_t>("maxRetries");
  s.retry_delay_ms = r.required<double>("retryDelayMs");
  s.error_status = r.optional<std::uint16_t>("errorStatus");
  return r.finish(std::move(s));
}

// ---- McpServerReadiness, McpReadiness

void McpServerReadiness::write(std::string& out) const {
  out += '{';
  key(out, "name", true);
  append_json_quoted(out, name);
  key(out, "status");
  enum_text(out, status);
  out += '}';
}

ordered_json McpServerReadiness::to_value() const {
  ordered_json o = ordered_json::object();
  o["name"] = name;
  o["status"] = json_enum_name(status);
  return o;
}

Result<McpServerReadiness> McpServerReadiness::read_json(const json& v) {
  JsonObjectReader r(v, "McpServerReadiness");
  McpServerReadiness s;
  s.name = r.required<std::string>("name");
  s.status = r.required<StrictEnum<ServerStatus>>("status").value;
  return r.finish(std::move(s));
}

void McpReadiness::write(std::string& out) const {
  out += '{';
  key(out, "state", true);
  enum_text(out, state);
  key(out, "servers");
  write_list(out, servers);
  if (reason) {
    key(out, "reason");
    enum_text(out, *reason);
  }
  out += '}';
}

ordered_json McpReadiness::to_value() const {
  ordered_json o = ordered_json::object();
  o["state"] = json_enum_name(state);
  o["servers"] = list_value(servers);
  if (reason) o["reason"] = json_enum_name(*reason);
  return o;
}

Result<McpReadiness> McpReadiness::read_json(const json& v) {
  JsonObjectReader r(v, "McpReadiness");
  McpReadiness m;
  m.state = r.required<StrictEnum<ReadinessState>>("state").value;
  m.servers = r.required<std::vector<McpServerReadiness>>("servers");
  if (auto reason = r.optional<StrictEnum<FailureReason>>("reason")) m.reason = reason->value;
  return r.finish(std::move(m));
}

std::optional<McpReadiness> read_mcp_readiness(const json& value) {
  auto read = McpReadiness::read_json(value);
  if (!read) return std::nullopt;
  if (read->servers.size() > kMaxReadinessServers) return std::nullopt;
  for (const auto& s : read->servers)
    if (s.name.size() > kMaxReadinessServerNameBytes) return std::nullopt;
  return std::move(*read);
}

}  // namespace corvane::acp::events
