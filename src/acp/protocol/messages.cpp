/*
 * Builds the JSON params of the client's requests and reads the agent's answers into typed
 * records, from the handshake to permission replies. The builders fill ordered_json and leave out
 * optional members that were not given. Most readers run read_json_record first, then add what the
 * record's declaration cannot express, and several keep the whole answer in raw. Nothing here
 * holds state between calls, so the order of requests is the caller's concern.
 */
#include "acp/protocol/messages.h"

namespace corvane::acp::protocol {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The library stores a parsed 1 as unsigned, but a value built from a C++ int as signed, so both
// forms are accepted. 1.0 and true are not integers here and fail.
bool is_uint_one(const json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() == 1
                                : (v.is_number_integer() && v.get<std::int64_t>() == 1);
}

// Member `key` of an object, or nullptr.
const json* member(const json* object, std::string_view key) {
  // A null or non-object input gives nullptr, so lookups chain without checks in between. The
  // result points into the object and is valid only while that object lives unchanged.
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_text(const json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}
bool has_v1(const json* value) {
  const json* v = member(value, "v");
  return v && is_uint_one(*v);
}

// A lenient boolean member with the schema's default false.
bool flag(const json& object, std::string_view key) {
  return read::lenient<bool>(object, key).value_or(false);
}

}  // namespace

// ---- initialize ------------------------------------------------------------------------------

ordered_json initialize_params(bool gateway_credentials) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the serialized text.
  ordered_json fs;
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  ordered_json auth;
  auth["terminal"] = false;
  // Without gateway_credentials the _meta member is absent, not false.
  if (gateway_credentials) auth["_meta"] = ordered_json{{"gateway", true}};
  ordered_json meta;
  meta["corvaneQuestions"] = 1;
  meta["corvaneCompaction"] = 1;
  meta["corvaneInputAck"] = 1;
  meta["corvaneSteering"] = 1;
  meta["jetbrains"] = ordered_json{{"air", ordered_json{{"version", 1}, {"capabilities", ordered_json::array({"sessionFailure"})}}}};
  ordered_json caps;
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  caps["auth"] = std::move(auth);
  // The value is an explicit empty object, because a default-constructed ordered_json would be
  // written as null.
  caps["session"] = ordered_json{{"compaction", ordered_json::object()}};
  caps["_meta"] = std::move(meta);
  ordered_json params;
  params["protocolVersion"] = kProtocolVersion;
  params["clientCapabilities"] = std::move(caps);
  return params;
}

// Accepts exactly one string: a non-string fails in get_string, and a string other than "terminal"
// is reported as an invalid value.
Result<std::string> TerminalAuthType::read(const json& v) {
  auto t = get_string(v);
  if (!t) return std::move(t).error();
  if (*t != "terminal") return json_invalid_value(v, "\"terminal\"");
  return std::move(*t);
}

// All three members must match exactly. For example,
// {"v":1,"handoff":"true","finalBoundary":"native_idle"} is refused, since is_true wants a boolean
// and not the text.
bool is_steering_capability(const json* value) {
  return has_v1(value) && is_true(member(value, "handoff")) &&
         is_text(member(value, "finalBoundary"), "native_idle");
}

bool is_input_ack_capability(const json* value) { return has_v1(value); }

// One missing or different member turns the whole capability off; there is no partial support to
// report.
bool is_compaction_capability(const json* value) {
  return has_v1(value) && is_true(member(value, "lifecycle")) &&
         is_true(member(value, "manual")) && is_text(member(value, "fence"), "native_idle") &&
         is_text(member(value, "skipWithoutBoundary"), "manual_only");
}

CorvaneCapabilities CorvaneCapabilities::read(const Meta& meta) {
  CorvaneCapabilities c;
  // Absent metadata becomes a null pointer, which member passes on, so all three capabilities then
  // read as false.
  const json* m = meta ? &*meta : nullptr;
  c.steering = is_steering_capability(member(m, "corvaneSteering"));
  c.input_ack = is_input_ack_capability(member(m, "corvaneInputAck"));
  c.compaction = is_compaction_capability(member(m, "corvaneCompaction"));
  return c;
}

// The views refer to string literals and so outlive this object. The order is fixed, which keeps
// the text of missing_text stable.
std::vector<std::string_view> CorvaneCapabilities::missing() const {
  std::vector<std::string_view> out;
  if (!steering) out.push_back("corvaneSteering");
  if (!input_ack) out.push_back("corvaneInputAck");
  if (!compaction) out.push_back("corvaneCompaction");
  return out;
}

std::string CorvaneCapabilities::missing_text() const {
  const auto names = missing();
  if (names.empty()) return {};
  // The 3 must equal the number of capabilities that missing checks. With all absent the text is
  // "none of corvaneSteering, corvaneInputAck, corvaneCompaction"; with only input_ack absent it
  // is "corvaneInputAck".
  std::string out = names.size() == 3 ? "none of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

bool AgentCapabilities::session_close() const {
  const json* c = member(&session_capabilities, "close");
  // Support is announced by an object, even an empty one; true or null under "close" does not
  // count.
  return c && c->is_object();
}

Result<AgentCapabilities> AgentCapabilities::read_json(const json& caps) {
  auto read = read_json_record<AgentCapabilities>(caps);
  if (!read) return read;
  // The two nested capability objects are flattened into this record, and the Corvane
  // capabilities are what `_meta` announces: rules the declaration cannot say.
  auto& a = *read;
  // When the nested object is absent or of another type, these fields keep what the record read
  // left in them, and the read still succeeds.
  if (const json* p = member(&caps, "promptCapabilities"); p && p->is_object()) {
    a.prompt_image = flag(*p, "image");
    a.prompt_audio = flag(*p, "audio");
    a.prompt_embedded_context = flag(*p, "embeddedContext");
  }
  if (const json* m = member(&caps, "mcpCapabilities"); m && m->is_object()) {
    a.mcp_http = flag(*m, "http");
    a.mcp_sse = flag(*m, "sse");
  }
  // Must follow read_json_record, which fills the meta that is inspected here.
  a.corvane = CorvaneCapabilities::read(a.meta);
  return read;
}

Result<InitializeResponse> InitializeResponse::read_json(const json& v) {
  auto read = read_json_record<InitializeResponse>(v);
  // raw is a copy of the whole answer, so members the record does not declare stay reachable. It
  // is set only when the read succeeded.
  if (read) read->raw = v;
  return read;
}

bool InitializeResponse::offers_auth_method(std::string_view id) const {
  for (const auto& m : auth_methods)
    if (m.id == id) return true;
  return false;
}

// Looks at steering.supported in the answer's own _meta, which is separate from the
// corvaneSteering entry of the agent capabilities. Every missing level or wrong type answers
// false.
bool InitializeResponse::offers_session_steering() const {
  if (!meta || !meta->is_object()) return false;
  auto steering = meta->find("steering");
  if (steering == meta->end() || !steering->is_object()) return false;
  auto supported = steering->find("supported");
  return supported != steering->end() && supported->is_boolean() && supported->get<bool>();
}

// Decided by the agent's reported name alone, not by an announced capability; an agent that sends
// no info gets false.
bool InitializeResponse::reports_standard_compaction() const {
  return agent_info && agent_info->name == kInstalledAgentName;
}

std::vector<std::string> InitializeResponse::auth_method_ids() const {
  std::vector<std::string> out;
  for (const auto& m : auth_methods) out.push_back(m.id);
  return out;
}

Status check_protocol_version(const InitializeResponse& response) {
  // Only an exact match passes, so a newer version is refused just like an older one.
  if (response.protocol_version == kProtocolVersion) return ok_status();
  return fail_plain("ACP protocol version " + std::to_string(response.protocol_version) +
                    " is not supported");
}

// ---- authenticate ----------------------------------------------------------------------------

ordered_json authenticate_params(std::string_view method_id,
                                 const std::optional<GatewayCredentials>& credentials) {
  ordered_json params;
  params["methodId"] = method_id;
  // The credentials nest as _meta.gateway with baseUrl and headers; without them the params hold
  // just methodId.
  if (credentials) {
    ordered_json headers;
    headers["x-api-key"] = credentials->api_key;
    ordered_json gateway;
    gateway["baseUrl"] = credentials->base_url;
    gateway["headers"] = std::move(headers);
    params["_meta"] = ordered_json{{"gateway", std::move(gateway)}};
  }
  return params;
}

// ---- sessions --------------------------------------------------------------------------------

ordered_json new_session_params(std::string_view cwd, const ordered_json& mcp_servers,
                                const std::vector<std::string>& directories,
                                const std::optional<ordered_json>& meta) {
  ordered_json params;
  params["cwd"] = cwd;
  // mcpServers is present in every request, with null turned into [], whereas an empty directory
  // list is left out altogether.
  params["mcpServers"] = mcp_servers.is_null() ? ordered_json::array() : mcp_servers;
  if (!directories.empty()) params["additionalDirectories"] = directories;
  if (meta) params["_meta"] = *meta;
  return params;
}

ordered_json load_session_params(std::string_view session_id, std::string_view cwd,
                                 const ordered_json& mcp_servers,
                                 const std::vector<std::string>& directories,
                                 const std::optional<ordered_json>& meta) {
  ordered_json params;
  params["sessionId"] = session_id;
  params["cwd"] = cwd;
  // The same rules as in new_session_params: null becomes [], and empty directories are omitted.
  params["mcpServers"] = mcp_servers.is_null() ? ordered_json::array() : mcp_servers;
  if (!directories.empty()) params["additionalDirectories"] = directories;
  if (meta) params["_meta"] = *meta;
  return params;
}

Result<SessionSetup> SessionSetup::read_new(const json& v) {
  JsonObjectReader r(v, "NewSessionResponse");
  SessionSetup s;
  // Only session/new answers with the session's id: one record, two answers.
  s.session_id = r.required<std::string>("sessionId");
  read_json_members(r, s);
  // Until finish has reported success, s may be only partly filled, so it must not be returned
  // before this check.
  if (auto st = r.finish(); !st) return std::move(st).error();
  s.raw = v;
  return s;
}

Result<SessionSetup> SessionSetup::read_load(const json& v) {
  SessionSetup s;
  // Set ahead of the null check, so raw mirrors the answer in that case too. session_id is not
  // filled here; the caller sent it in load_session_params.
  s.raw = v;
  // An agent may answer session/load with null: nothing of the optional members.
  if (v.is_null()) return s;
  JsonObjectReader r(v, "LoadSessionResponse");
  read_json_members(r, s);
  return r.finish(std::move(s));
}

ordered_json set_mode_params(std::string_view session_id, std::string_view mode_id) {
  ordered_json params;
  params["sessionId"] = session_id;
  params["modeId"] = mode_id;
  return params;
}

ordered_json set_config_option_params(std::string_view session_id, std::string_view config_id,
                                      std::string_view value) {
  ordered_json params;
  params["sessionId"] = session_id;
  params["configId"] = config_id;
  params["value"] = value;
  return params;
}

Result<SetConfigOptionResponse> SetConfigOptionResponse::read_json(const json& v) {
  auto read = read_json_record<SetConfigOptionResponse>(v);
  if (read) read->raw = v;
  return read;
}

// ---- prompts ---------------------------------------------------------------------------------

ordered_json prompt_params(std::string_view session_id, const ordered_json& prompt,
                           const std::optional<ordered_json>& meta) {
  ordered_json params;
  params["sessionId"] = session_id;
  // A null prompt is sent as an empty array, so the member is present in every request.
  params["prompt"] = prompt.is_null() ? ordered_json::array() : prompt;
  if (meta) params["_meta"] = *meta;
  return params;
}

ordered_json session_steering_params(std::string_view session_id, const ordered_json& prompt) {
  ordered_json meta;
  // Indexing a null value creates the objects on the way, giving
  // {"steering":{"idleBehavior":"promptRequired"}}. The same word can come back as an outcome in
  // read_steering_outcome.
  meta["steering"]["idleBehavior"] = "promptRequired";
  return prompt_params(session_id, prompt, meta);
}

Result<SteeringOutcome> read_steering_outcome(const json& answer) {
  const json* outcome = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("outcome");
    if (it != answer.end()) outcome = &*it;
  }
  if (outcome && outcome->is_string()) {
    const auto& text = outcome->get_ref<const std::string&>();
    if (text == "injected") return SteeringOutcome::injected;
    if (text == "promptRequired") return SteeringOutcome::prompt_required;
  }
  // Reached for a missing, non-string or unknown outcome. dump keeps the JSON form, so the string
  // queued appears in quotes and the number 3 without; a missing member shows as (none).
  return Error::plain("unexpected steering outcome " + (outcome ? outcome->dump() : std::string("(none)")));
}

Result<PromptResponse> PromptResponse::read_json(const json& v) {
  auto read = read_json_record<PromptResponse>(v);
  if (read) read->raw = v;
  return read;
}

ordered_json session_id_params(std::string_view session_id) {
  ordered_json params;
  params["sessionId"] = session_id;
  return params;
}

ordered_json check_context_capacity_params(std::string_view session_id, std::uint64_t capacity) {
  ordered_json params;
  params["sessionId"] = session_id;
  params["capacity"] = capacity;
  return params;
}

// ---- requests from the agent -----------------------------------------------------------------

Result<RequestPermissionRequest> RequestPermissionRequest::read_json(const json& v) {
  auto read = read_json_record<RequestPermissionRequest>(v);
  if (!read) return read;
  // The tool call is read after the request's own members, so that their errors come first.
  auto call = ToolCallUpdate::read_json(read->tool_call_raw);
  // An unreadable tool call fails the whole request, so a caller does not receive one with only
  // its raw form.
  if (!call) return std::move(call).error();
  read->tool_call = std::move(*call);
  return read;
}

// The word outcome appears at two levels: the outer member holds the object, the inner one its
// tag, as in {"outcome":{"outcome":"selected","optionId":"a"}}. _meta sits beside the outer one.
ordered_json permission_selected(std::string_view option_id,
                                 const std::optional<ordered_json>& meta) {
  ordered_json outcome;
  outcome["outcome"] = "selected";
  outcome["optionId"] = option_id;
  ordered_json out;
  out["outcome"] = std::move(outcome);
  if (meta) out["_meta"] = *meta;
  return out;
}

ordered_json permission_cancelled(const std::optional<ordered_json>& meta) {
  ordered_json out;
  // Keeps the nesting of permission_selected but carries no optionId, since nothing was chosen.
  out["outcome"] = ordered_json{{"outcome", "cancelled"}};
  if (meta) out["_meta"] = *meta;
  return out;
}

}  // namespace corvane::acp::protocol
