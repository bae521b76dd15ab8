#include "chat/permissions/permission_handler.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/json_strict.h"
#include "core/uuid.h"
#include "chat/permissions/permission_rules.h"
#include "chat/permissions/question_permission.h"
#include "services/run_store/managed_run.h"

namespace corvane::chat::permissions {

using acp::events::AcpEvent;
using acp::protocol::PermissionOptionKind;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
constexpr const char* kToolCallKeys[] = {"toolCallId", "name",     "kind",      "status", "title",
                                         "content",    "locations", "rawInput", "rawOutput", "_meta"};
}

json take_tool_call_json(acp::protocol::RequestPermissionRequest& request) {
  auto& call = request.tool_call;
  json& raw = request.tool_call_raw;
  json out = json::object();
  out["toolCallId"] = call.tool_call_id;
  // Not ACP, but the agent's exact name of the tool, and what the rules match on.
  if (raw.is_object())
    if (auto it = raw.find("name"); it != raw.end() && it->is_string()) out["name"] = std::move(*it);
  if (call.kind) out["kind"] = json_enum_name(*call.kind);
  if (call.status) out["status"] = json_enum_name(*call.status);
  if (call.title) out["title"] = *call.title;
  // The lists and values as the agent sent them (the reader has checked their form).
  for (const char* key : {"content", "locations"}) {
    if (!raw.is_object()) break;
    auto it = raw.find(key);
    if (it != raw.end() && !it->is_null()) out[key] = std::move(*it);
  }
  if (call.raw_input) out["rawInput"] = std::move(*call.raw_input);
  if (call.raw_output) out["rawOutput"] = std::move(*call.raw_output);
  if (call.meta) out["_meta"] = std::move(*call.meta);
  return out;
}

ordered_json ordered_tool_call(const json& tool_call) {
  if (!tool_call.is_object()) return ordered_json(tool_call);
  ordered_json out = ordered_json::object();
  for (const char* key : kToolCallKeys)
    if (auto it = tool_call.find(key); it != tool_call.end()) out[key] = *it;
  return out;
}

bool is_background_request(const json& tool_call) {
  if (!tool_call.is_object()) return false;
  auto meta = tool_call.find("_meta");
  if (meta == tool_call.end() || !meta->is_object()) return false;
  auto marker = meta->find("corvaneBackground");
  if (marker == meta->end() || !marker->is_string()) return false;
  return Uuid::parse(marker->get<std::string>()).ok();
}

namespace {

std::vector<AcpEvent::PermissionOptionInfo> option_infos(
    const std::vector<acp::protocol::PermissionOption>& options) {
  std::vector<AcpEvent::PermissionOptionInfo> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back({o.option_id, o.name, o.kind});
  return out;
}

ordered_json options_json(const std::vector<acp::protocol::PermissionOption>& options) {
  ordered_json out = ordered_json::array();
  for (const auto& o : options) {
    ordered_json one;
    one["optionId"] = o.option_id;
    one["name"] = o.name;
    one["kind"] = json_enum_name(o.kind);
    if (o.meta) one["_meta"] = *o.meta;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

Task<void> handle_permission_request(PermissionHandlerContext context,
                                     acp::protocol::RequestPermissionRequest request,
                                     acp::jsonrpc::Responder responder) {
  PendingPermissions& registry = *context.registry;

  // 1. Identity of the request, its tool call, background work or not.
  const std::string request_id = new_uuid_v4();
  json call_value = take_tool_call_json(request);
  const bool background = is_background_request(call_value);

  // 2. The current turn, unless the request belongs to background work.
  std::optional<CurrentTurn> current;
  if (!background && context.current_turn) current = context.current_turn();

  // 3. The route and the values the rules and the trace use.
  AcpEventRoute route = current ? current->route : context.connection_route;
  route.background = background || context.connection_route.background;
  if (background) {
    route.input_id.reset();
    route.managed_run.reset();
  }
  std::optional<PendingTurn> turn;
  if (current) turn = current->turn;
  std::optional<std::string> tool_call_id = request.tool_call.tool_call_id;
  RuleSubject subject = rule_subject(call_value);
  const bool question = is_question_request(call_value);
  if (!question && context.rules && subject.file_path) {
    // A rule's pattern looks at the path the file system will follow as well.
    auto resolve = [path = *subject.file_path] { return resolved_rule_path(path); };
    Result<std::string> resolved = Error::plain("");
    if (context.runtime) {
      resolved = co_await context.runtime->blocking(std::move(resolve));
    } else {
      resolved = resolve();
    }
    if (resolved) subject.resolved_file_path = std::move(*resolved);
  }
  // The one deep copy of the tool call is the window's ordered form, made only when it is shown;
  // the trace takes the value itself.
  json trace_payload = json::object();
  trace_payload["toolCall"] = std::move(call_value);
  trace_payload["options"] = json(options_json(request.options));

  // 4-5. The rules, for everything that is not a question.
  const bool matched = !question && context.rules && context.rules->matches(subject);
  if (matched) {
    const acp::protocol::PermissionOption* allow = nullptr;
    for (const auto& o : request.options) {
      if (o.kind == PermissionOptionKind::AllowOnce) {
        allow = &o;
        break;
      }
    }
    if (allow) {
      // 6-8. Approved at once.
      if (responder.respond(acp::protocol::permission_selected(allow->option_id, std::nullopt)).ok()) {
        registry.record_permission_trace(route, turn, request_id, tool_call_id, "auto_approved",
                                         std::move(trace_payload));
        co_return;
      }
      if (route.managed_run && co_await registry.mark_answer_uncertain(route.managed_run)) {
        registry.emit(route, AcpEvent::error(kCheckpointSaveFailed));
      }
      registry.emit(route, AcpEvent::error(kAnswerRecoveryRequired));
      registry.record_permission_trace(route, turn, request_id, tool_call_id, "delivery_unknown",
                                       std::move(trace_payload));
      co_return;
    }
  }

  // 9. The deadline task starts before the entry exists; it finds it only once inserted.
  const Duration timeout = registry.timeout_of(question);
  PendingPermission entry;
  entry.deadline = spawn(registry.connection().executor,
                         expire_permission_request(context.registry, request_id, timeout, question));
  entry.responder = std::move(responder);
  entry.turn = turn;
  entry.tool_call_id = tool_call_id;
  entry.route = route;
  entry.is_question = question;
  for (const auto& o : request.options)
    if (!question && (o.kind == PermissionOptionKind::RejectOnce || o.kind == PermissionOptionKind::RejectAlways))
      entry.reject_option_ids.push_back(o.option_id);

  // 10-12. Registration with the blockers written.
  if (!co_await registry.register_request(request_id, std::move(entry))) co_return;

  // 13. Shown to the window.
  registry.emit(route, AcpEvent{AcpEvent::PermissionRequest{
                           request_id, ordered_tool_call(trace_payload["toolCall"]),
                           option_infos(request.options)}});
  registry.record_permission_trace(route, turn, request_id, tool_call_id, "pending",
                                   std::move(trace_payload));
  std::fprintf(stderr, "%s%s\n", kSentToFrontendLine, request_id.c_str());
}

}  // namespace corvane::chat::permissions
