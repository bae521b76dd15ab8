/*
 * Turns the params of a session update notification into a typed SessionUpdate.
 * SessionNotification::read_json checks the envelope, read_session_update finds the kind's
 * position in kSessionUpdateKinds, and read_kind switches on that position to pick the reader. A
 * kind the table does not hold is kept whole as an UnknownUpdate, while a known kind that does not
 * read fails the whole notification. The position in the table, the case number and the variant's
 * index must all agree.
 */
#include "acp/protocol/session_update.h"

#include <algorithm>

namespace corvane::acp::protocol {

using nlohmann::json;

namespace {

// Kept by hand: chunks are most of the stream; a well-formed one is read without a strict reader.
Result<ContentChunk> read_chunk(const json& v) {
  if (const json* block = read::member(v, "content")) {
    auto b = ContentBlock::read_json(*block);
    if (!b) return std::move(b).error();
    return ContentChunk{std::move(*b), read::lenient<std::string>(v, "messageId"), read::meta(v)};
  }
  // Reached only when the lookup above found no content. The strict reader supplies the error for
  // that, and `block` is dereferenced only once finish() has succeeded.
  JsonObjectReader r(v, "ContentChunk");
  const json* block = read::required_raw(r, "content");
  if (auto s = r.finish(); !s) return std::move(s).error();
  auto b = ContentBlock::read_json(*block);
  if (!b) return std::move(b).error();
  return ContentChunk{std::move(*b), read::lenient<std::string>(v, "messageId"), read::meta(v)};
}

// T must derive from ContentChunk: the chunk is read once and moved into the base part of T, so
// the three chunk kinds differ only in type.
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

// Kept by hand: the plan is a union tagged by its own "type", nested in the update.
Result<SessionUpdate> read_plan_update(const json& v) {
  static constexpr std::string_view kTypes[] = {"items", "markdown"};
  JsonObjectReader r(v, "PlanUpdate");
  const json* plan_p = read::required_raw(r, "plan");
  // Must come before the dereference below, since a missing plan leaves no value to point at.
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
  // Two different `_meta` values are kept: the nested plan's own, and that of the update around
  // it.
  out.plan_meta = read::meta(plan);
  out.meta = read::meta(v);
  return SessionUpdate(std::move(out));
}

template <class T>
Result<SessionUpdate> as_update(Result<T> r) {
  if (!r) return std::move(r).error();
  return SessionUpdate(std::move(*r));
}

// The kinds whose members are declared with their records (session_update.h). Not inlined:
// read_kind stays small for the chunks that are most of the stream.
template <class T>
[[gnu::noinline]] Result<SessionUpdate> declared(const json& v) {
  return as_update(read_json_record<T>(v));
}

[[gnu::noinline]] Result<SessionUpdate> read_notice(const json& v) {
  auto n = read_json_record<Notice>(v);
  // A failed read skips this check and passes its own error on through as_update. An empty title
  // is refused even though it is a string.
  if (n && n->title.empty()) return json_invalid_length(0, "a notice title of at least 1 character");
  return as_update(std::move(n));
}

// `kind` is a position in kSessionUpdateKinds, so the case numbers follow that table's order. A
// kind added or moved there needs the matching change here and in the SessionUpdate variant,
// because session_update_kind maps the variant's index back through the same table.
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
    case 5: return declared<PlanUpdateKind>(v);
    case 6: return read_plan_update(v);
    case 7: return declared<PlanRemoved>(v);
    case 8: return declared<AvailableCommandsUpdate>(v);
    case 9: return declared<CurrentModeUpdate>(v);
    case 10: return declared<ConfigOptionUpdate>(v);
    case 11: return declared<SessionInfoUpdate>(v);
    case 12: return declared<UsageUpdate>(v);
    case 13: return read_notice(v);
    case 14: return declared<CompactionUpdate>(v);
    // Kept by hand: a missing member is reported before anything wrong in the chunk's block.
    case 15: {
      JsonObjectReader r(v, "CompactionSummaryChunk");
      std::string id = r.required<std::string>("compactionId");
      const json* block = read::required_raw(r, "content");
      if (auto s = r.finish(); !s) return std::move(s).error();
      auto b = ContentBlock::read_json(*block);
      if (!b) return std::move(b).error();
      return SessionUpdate(CompactionSummaryChunk{std::move(id), std::move(*b), read::meta(v)});
    }
    case 16: return declared<SubagentUpdate>(v);
    case 17: return declared<SessionMessage>(v);
    case 18: {
      JsonObjectReader r(v, "SessionMessageChunk");
      std::string id = r.required<std::string>("messageId");
      const json* block = read::required_raw(r, "content");
      // As for the compaction chunk, a missing messageId or content is reported before the block
      // itself is parsed.
      if (auto s = r.finish(); !s) return std::move(s).error();
      auto b = ContentBlock::read_json(*block);
      if (!b) return std::move(b).error();
      return SessionUpdate(SessionMessageChunk{std::move(id), std::move(*b), read::meta(v)});
    }
    default: break;
  }
  // The caller passes only positions found in the table, so this is reached only if the table
  // holds an entry that has no case above.
  return fail_plain("unreachable session update kind");
}

}  // namespace

Result<json> SubagentState::read(const json& v) {
  // contains() has to come before the lookup: operator[] on a const json with a missing key is
  // undefined. The whole object is returned, so members besides "state" are kept.
  if (v.is_object() && v.contains("state") && v["state"].is_string()) return v;
  return Error::plain("the subagent state has no state name");
}

std::string_view session_update_kind(const SessionUpdate& update) {
  // An UnknownUpdate has no name in the table and carries its own. For the others the variant
  // index is the table position: index 3, a ToolCallStarted, gives the fourth name.
  if (auto* u = std::get_if<UnknownUpdate>(&update)) return u->kind;
  return kSessionUpdateKinds[update.index()];
}

Result<SessionUpdate> read_session_update(const json& update) {
  const std::string* kind = read::text_member(update, "sessionUpdate");
  if (!kind) {
    // The text lookup says only that the kind is missing or not a string; the strict reader is run
    // to get an error that says which.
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
  // Well-formed params skip the strict reader. When either member is missing, both are read again
  // through it, purely to build the error.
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
