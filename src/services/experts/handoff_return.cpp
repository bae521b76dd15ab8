/*
 * Answers two questions about a stored hand-off: whether its sources can still be reached, and
 * which text goes back to the source session. Both entry points gather their rows in one database
 * run through the loaders below and build the reply after it; artifacts are opened through the
 * artifact service, outside that run. Inspection turns a lost source into flags and one reason,
 * while a return fails at the first broken condition. For a return the artifact is opened before
 * the database run, which then checks its row again.
 */
#include "services/experts/handoff_return.h"

#include "core/text.h"
#include "services/artifacts/artifact_store.h"
#include "services/artifacts/artifacts.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"
#include "services/experts/handoff_checks.h"

namespace corvane::services::experts {

namespace {

// What one database run collects for an inspection. An empty source means that the session row is
// gone, which is an answer here and not an error.
struct InspectionRows {
  ExpertSessionHandoff handoff;
  std::optional<Session> source;
  std::optional<bool> message_available;  // none: the reference names no message
};

Result<InspectionRows> load_handoff_inspection(db::Connection& conn, std::string_view session_id,
                                               std::string_view handoff_id) {
  auto handoff = load_expert_session_handoff(conn, session_id, handoff_id);
  if (!handoff) return std::move(handoff).error();
  auto source = db::query_session(conn, handoff->reference.source_session_id);
  if (!source) return std::move(source).error();
  InspectionRows out{std::move(*handoff), std::move(*source), std::nullopt};
  // The reference is read from out, because handoff was moved into it just above. With the source
  // session gone the message stays false: it was named but cannot be found.
  if (const auto& wanted = out.handoff.reference.source_message_id) {
    out.message_available = false;
    if (out.source) {
      // A listing that fails counts as the message being gone: inspection reports, it does not
      // fail on its sources.
      if (auto messages = db::query_message(conn, out.source->id))
        for (const Message& m : *messages)
          if (m.id == *wanted) out.message_available = true;
    }
  }
  return out;
}

struct ReturnRows {
  ExpertHandoffReference reference;
  Session source;
  std::string body;
};

// The id and path of the artifact as it was opened, carried into the database run so that the row
// found there can be compared with them.
struct ResultArtifact {
  std::string id;
  std::string relative_path;
};

// Searches the session's own listing, so an id that belongs to another session gives an empty
// optional, the same as an unknown id.
Result<std::optional<Message>> message_of(db::Connection& conn, std::string_view session_id,
                                          std::string_view message_id) {
  auto messages = db::query_message(conn, session_id);
  if (!messages) return std::move(messages).error();
  for (Message& m : *messages)
    if (m.id == message_id) return std::optional<Message>(std::move(m));
  return std::optional<Message>();
}

// Needs artifact to be set whenever req.result_message_id is not, since the artifact branch
// dereferences it unchecked; resolve_handoff_return ensures this. The source is checked before the
// result, so a lost source is the error reported when both are bad.
Result<ReturnRows> load_handoff_return(db::Connection& conn, const HandoffReturnRequest& req,
                                       const std::optional<ResultArtifact>& artifact) {
  auto handoff = load_expert_session_handoff(conn, req.expert_session_id, req.handoff_id);
  if (!handoff) return std::move(handoff).error();
  const ExpertHandoffReference& ref = handoff->reference;
  auto source = load_session_checked(conn, ref.source_session_id, kSourceSessionLabel);
  if (!source) return std::move(source).error();
  if (Status s = check_handoff_same_project(*source, handoff->session); !s) return std::move(s).error();
  if (ref.source_message_id) {
    auto m = message_of(conn, ref.source_session_id, *ref.source_message_id);
    if (!m) return std::move(m).error();
    if (!*m) return Error::plain("来源消息已不可用");
    if ((*m)->role == "system") return Error::plain("系统消息不能作为交接来源");
  }
  std::string body;
  if (req.result_message_id) {
    auto m = message_of(conn, req.expert_session_id, *req.result_message_id);
    if (!m) return std::move(m).error();
    if (!*m) return Error::plain("Expert 结果消息不存在");
    // A blank reply counts as unfinished, so an assistant message holding nothing but whitespace
    // is refused.
    if ((*m)->role != "assistant" || is_blank((*m)->content)) return Error::plain("只能带回已完成的 Expert 回复");
    body = std::move((*m)->content);
  } else {
    if (!handoff->session.project_path) return Error::plain("目标 Expert 会话没有可用项目");
    auto dir = validate_project_dir(*handoff->session.project_path);
    if (!dir) return std::move(dir).error();
    // The lookup key comes from the expert session's project folder as it resolves now, so the
    // artifact has to belong to that project.
    auto row = artifacts::get_artifact(conn, artifact->id, project_key(*dir));
    if (!row) return std::move(row).error();
    if (!*row) return Error::plain("Expert 成果当前不可用");
    // The row may have changed since the artifact was opened, so its role is tested again and its
    // path must equal the one that was opened.
    if ((*row)->role != "result" || (*row)->relative_path != artifact->relative_path)
      return Error::plain("只能带回当前项目中的结果成果");
    // A file result travels as its path, not its content: out/a.md becomes "[项目文件] out/a.md".
    body = "[项目文件] " + (*row)->relative_path;
  }
  // ref points into handoff->reference, so this move has to come after its last use.
  return ReturnRows{std::move(handoff->reference), std::move(*source), std::move(body)};
}

}  // namespace

Task<Result<ExpertHandoffInspection>> inspect_handoff(const artifacts::ArtifactServices& s,
                                                      std::string expert_session_id, std::string handoff_id) {
  auto rows = co_await s.db->run([&](db::Connection& c) {
    return load_handoff_inspection(c, expert_session_id, handoff_id);
  });
  if (!rows) co_return std::move(rows).error();
  ExpertHandoffInspection out;
  out.reference = rows->handoff.reference;
  // Keeps the first reason given, so the order of the checks below is their priority: session,
  // then message, then artifact. If the session is archived and the message is gone too, the text
  // speaks of the archived session.
  auto unavailable = [&out](std::string reason) {
    if (!out.unavailable_reason) out.unavailable_reason = std::move(reason);
  };
  if (!rows->source) {
    out.source_available = false;
    unavailable("来源会话已删除");
  } else if (rows->source->archived_at) {
    out.source_available = false;
    unavailable("来源会话已归档");
  } else if (Status same = check_handoff_same_project(*rows->source, rows->handoff.session); !same) {
    out.source_available = false;
    unavailable(same.error().text());
  }
  out.source_message_available = rows->message_available;
  // An empty optional does not equal false, so a hand-off that names no message gives no reason
  // here.
  if (rows->message_available == false) unavailable("来源消息已不可用");
  if (const auto& artifact_id = out.reference.source_artifact_id) {
    auto opened = co_await artifacts::open_session_artifact(s, expert_session_id, *artifact_id);
    // The artifact is opened through the expert session, so it can still be available when the
    // source session is gone. A failed open counts as unavailable and does not fail the
    // inspection.
    out.source_artifact_available = opened && opened->file.availability == "available";
    if (!*out.source_artifact_available) unavailable("来源成果已不可用；仍可查看交接时保存的摘要");
  }
  co_return out;
}

Task<Result<ExpertHandoffReturn>> resolve_handoff_return(const artifacts::ArtifactServices& s,
                                                         HandoffReturnRequest req) {
  // Equal has_value() results mean both ids or neither were given; past this line exactly one is
  // set.
  if (req.result_message_id.has_value() == req.result_artifact_id.has_value())
    co_return Error::plain("请选择一条 Expert 消息或一个成果带回原任务");
  std::optional<ResultArtifact> artifact;
  if (req.result_artifact_id) {
    auto opened = co_await artifacts::open_session_artifact(s, req.expert_session_id, *req.result_artifact_id);
    if (!opened) co_return std::move(opened).error();
    if (opened->file.availability != "available") co_return Error::plain("Expert 成果当前不可读取");
    if (opened->row.role != "result") co_return Error::plain("只能带回结果成果");
    artifact = ResultArtifact{opened->row.id, opened->row.relative_path};
  }
  auto rows = co_await s.db->run([&](db::Connection& c) { return load_handoff_return(c, req, artifact); });
  if (!rows) co_return std::move(rows).error();
  ExpertHandoffReturn out;
  // With expert A, summary B and body " C " the draft has three lines: "[Expert 结果 · A]", "交接摘要：B"
  // and "C". It is built before the reference is moved out below.
  out.draft_text = "[Expert 结果 · " + rows->reference.fallback.target_expert_name + "]\n交接摘要：" +
                   rows->reference.summary + "\n" + std::string(trim(rows->body));
  out.reference = std::move(rows->reference);
  out.source_session = std::move(rows->source);
  co_return out;
}

}  // namespace corvane::services::experts
