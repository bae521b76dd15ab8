#include "acp/protocol/session_update.h"

#include <algorithm>

namespace corvane::acp::protocol {

using nlohmann::json;

namespace {

Result<ContentChunk> read_chunk(const json& v) {
  if (const json* block = read::member(v, "content")) {
    auto b = ContentBlock::read_json(*block);
    if (!b) return std::move(b).error();
    return ContentChunk{std::move(*b), read::lenient<std::string>(v, "messageId"), read::meta(v)};
  }
  JsonObjectReader r(v, "ContentChunk");
  const json* block = read::required_raw(r, "content");
  if (auto s = r.finish(); !s) return std::move(s).error();
  auto b = ContentBlock::read_json(*block);
  if (!b) return std::move(b).error();
  return ContentChunk{std::move(*b), read::lenient<std::string>(v, "messageId"), read::meta(v)};
}

template <class T>
Result<SessionUpdate> chunk_as(const json& v) {
  auto c = read_chunk(v);
  if (!c) return std::move(c).error();
  T out;
  static_cast<ContentChunk&>(out) = std::move(*c);
  return SessionUpdate(std::move(out));
}

// A list member that is required but whose items are lenient (default-on-error: a value that
// is not a list reads as an empty one).
template <class T>
std::vector<T> required_list(JsonObjectReader& r, const json& v, std::string_view key) {
  (void)read::required_raw(r, key);
  return read::lenient_list<T>(v, key).value_or(std::vector<T>{});
}

Result<SessionUpdate> read_plan_update(const json& v) {
  static constexpr std::string_view kTypes[] = {"items", "markdown"};
  JsonObjectReader r(v, "PlanUpdate");
  const json* plan_p = read::required_raw(r, "plan");
  if (auto s = r.finish(); !s) return std::move(s).error();
  const json& plan = *plan_p;
  JsonObjectReader p(plan, "PlanUpdateContent");
  PlanWithId out;
  out.type = p.required<std::string>("type");
  out.plan_id = p.required<std::string>("planId");
  if (out.type == "items") {
    out.entries = required_list<PlanEntry>(p, plan, "entries");
  } else if (out.type == "markdown") {
    out.content = p.required<std::string>("content");
    out.path = read::lenient<std::string>(plan, "path");
  } else if (p.ok()) {
    return json_unknown_variant(out.type, kTypes);
  }
  if (auto s = p.finish(); !s) return std::move(s).error();
  out.plan_meta = read::meta(plan);
  out.meta = read::meta(v);
  return SessionUpdate(std::move(out));
}

std::optional<std::vector<ContentBlock>> lenient_blocks(const json& v, std::string_view key) {
  return read::lenient_list<ContentBlock>(v, key);
}

Result<SessionUpdate> read_kind(std::size_t kind, const json& v) {
  switch (kind) {
    case 0: return chunk_as<UserMessageChunk>(v);
    case 1: return chunk_as<AgentMessageChunk>(v);
    case 2: return chunk_as<AgentThoughtChunk>(v);
    case 3: {
      auto c = ToolCall::read_json(v);
      if (!c) return std::move(c).error();
      return SessionUpdate(ToolCallStarted{std::move(*c)});
    }
    case 4: {
      auto c = ToolCallUpdate::read_json(v);
      if (!c) return std::move(c).error();
      return SessionUpdate(ToolCallProgress{std::move(*c)});
    }
    case 5: {
      JsonObjectReader r(v, "Plan");
      PlanUpdateKind p;
      p.entries = required_list<PlanEntry>(r, v, "entries");
      p.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(p));
    }
    case 6: return read_plan_update(v);
    case 7: {
      JsonObjectReader r(v, "PlanRemoved");
      PlanRemoved p{r.required<std::string>("planId"), read::meta(v)};
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(p));
    }
    case 8: {
      JsonObjectReader r(v, "AvailableCommandsUpdate");
      AvailableCommandsUpdate u;
      u.available_commands = required_list<AvailableCommand>(r, v, "availableCommands");
      u.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 9: {
      JsonObjectReader r(v, "CurrentModeUpdate");
      CurrentModeUpdate u{r.required<std::string>("currentModeId"), read::meta(v)};
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 10: {
      JsonObjectReader r(v, "ConfigOptionUpdate");
      ConfigOptionUpdate u;
      u.config_options = required_list<SessionConfigOption>(r, v, "configOptions");
      u.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 11: {
      if (!v.is_object()) return json_invalid_type(v, "struct SessionInfoUpdate");
      return SessionUpdate(SessionInfoUpdate{read::lenient<std::string>(v, "title"),
                                             read::lenient<std::string>(v, "updatedAt"),
                                             read::meta(v)});
    }
    case 12: {
      JsonObjectReader r(v, "UsageUpdate");
      UsageUpdate u;
      u.used = r.required<std::uint64_t>("used");
      u.size = r.required<std::uint64_t>("size");
      u.cost = read::lenient<Cost>(v, "cost");
      u.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 13: {
      JsonObjectReader r(v, "Notice");
      Notice n;
      n.severity = r.required<std::string>("severity");
      n.title = r.required<std::string>("title");
      n.description = read::lenient<std::string>(v, "description");
      n.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      if (n.title.empty()) return json_invalid_length(0, "a notice title of at least 1 character");
      return SessionUpdate(std::move(n));
    }
    case 14: {
      JsonObjectReader r(v, "CompactionUpdate");
      CompactionUpdate u;
      u.compaction_id = r.required<std::string>("compactionId");
      u.status = r.required<std::string>("status");
      u.summary = lenient_blocks(v, "summary");
      u.error = read::lenient<std::string>(v, "error");
      u.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 15: {
      JsonObjectReader r(v, "CompactionSummaryChunk");
      std::string id = r.required<std::string>("compactionId");
      const json* block = read::required_raw(r, "content");
      if (auto s = r.finish(); !s) return std::move(s).error();
      auto b = ContentBlock::read_json(*block);
      if (!b) return std::move(b).error();
      return SessionUpdate(CompactionSummaryChunk{std::move(id), std::move(*b), read::meta(v)});
    }
    case 16: {
      JsonObjectReader r(v, "SubagentUpdate");
      SubagentUpdate u;
      u.session_id = r.required<std::string>("sessionId");
      // cwd and additionalDirectories have no default-on-error rule: ill-typed is an error.
      u.cwd = r.optional<std::string>("cwd");
      u.additional_directories = r.optional<std::vector<std::string>>("additionalDirectories");
      u.title = read::lenient<std::string>(v, "title");
      u.description = read::lenient<std::string>(v, "description");
      if (auto c = read::raw(v, "capabilities"); c && c->is_object()) u.capabilities = std::move(*c);
      if (auto st = read::raw(v, "state");
          st && st->is_object() && st->contains("state") && (*st)["state"].is_string())
        u.state = std::move(*st);
      u.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(u));
    }
    case 17: {
      JsonObjectReader r(v, "SessionMessage");
      SessionMessage m;
      m.message_id = r.required<std::string>("messageId");
      m.sender_session_id = read::lenient<std::string>(v, "senderSessionId");
      m.recipient_session_id = read::lenient<std::string>(v, "recipientSessionId");
      m.sender_message_id = read::lenient<std::string>(v, "senderMessageId");
      m.recipient_message_id = read::lenient<std::string>(v, "recipientMessageId");
      m.content = lenient_blocks(v, "content");
      m.meta = read::meta(v);
      if (auto s = r.finish(); !s) return std::move(s).error();
      return SessionUpdate(std::move(m));
    }
    case 18: {
      JsonObjectReader r(v, "SessionMessageChunk");
      std::string id = r.required<std::string>("messageId");
      const json* block = read::required_raw(r, "content");
      if (auto s = r.finish(); !s) return std::move(s).error();
      auto b = ContentBlock::read_json(*block);
      if (!b) return std::move(b).error();
      return SessionUpdate(SessionMessageChunk{std::move(id), std::move(*b), read::meta(v)});
    }
    default: break;
  }
  return fail_plain("unreachable session update kind");
}

}  // namespace

Result<Cost> Cost::read_json(const json& v) {
  JsonObjectReader r(v, "Cost");
  Cost c;
  c.amount = r.required<double>("amount");
  c.currency = r.required<std::string>("currency");
  c.meta = read::meta(v);
  return r.finish(std::move(c));
}

std::string_view session_update_kind(const SessionUpdate& update) {
  if (auto* u = std::get_if<UnknownUpdate>(&update)) return u->kind;
  return kSessionUpdateKinds[update.index()];
}

Result<SessionUpdate> read_session_update(const json& update) {
  const std::string* kind = read::text_member(update, "sessionUpdate");
  if (!kind) {
    JsonObjectReader r(update, "SessionUpdate");
    (void)r.required<std::string>("sessionUpdate");
    return std::move(r.finish()).error();
  }
  // An empty name names no kind, known or new: it is a malformed update, not an unknown one.
  if (kind->empty()) return json_invalid_length(0, "an update kind of at least 1 character");
  const auto it = std::find(kSessionUpdateKinds.begin(), kSessionUpdateKinds.end(), *kind);
  if (it == kSessionUpdateKinds.end()) return SessionUpdate(UnknownUpdate{*kind, update});
  return read_kind(static_cast<std::size_t>(it - kSessionUpdateKinds.begin()), update);
}

Result<SessionNotification> SessionNotification::read_json(const json& params) {
  SessionNotification n;
  const std::string* session_id = read::text_member(params, "sessionId");
  const json* update = read::member(params, "update");
  if (!session_id || !update) {
    JsonObjectReader r(params, "SessionNotification");
    (void)r.required<std::string>("sessionId");
    (void)read::required_raw(r, "update");
    return std::move(r.finish()).error();
  }
  n.session_id = *session_id;
  auto u = read_session_update(*update);
  if (!u) return std::move(u).error();
  n.update = std::move(*u);
  n.meta = read::meta(params);
  return n;
}

}  // namespace corvane::acp::protocol
