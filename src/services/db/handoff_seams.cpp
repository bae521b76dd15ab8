/*
 * Decides whether a hand-off may start or be saved into an expert session, by comparing the
 * reference with stored sessions, messages and artifacts. The save check first tests the message
 * and its own session, then calls the new-session check with that session's project path, so both
 * moments share the source rules. Each check stops at the first broken rule, and database errors
 * are passed on unchanged.
 */
#include "services/db/handoff_seams.h"

#include "core/json_strict.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"

namespace corvane::services {

namespace db {

Status validate_handoff_for_new_session(Connection& conn, const ExpertHandoffReference& ref,
                                        std::string_view project_path, std::string_view expert_id) {
  if (ref.handoff_id.empty() || ref.source_session_id.empty())
    return Error::plain("Expert 交接引用缺少来源");
  if (ref.target_expert_id != expert_id)
    return Error::plain("交接引用的目标 Expert 与所选 Expert 不一致");
  auto source = query_session(conn, ref.source_session_id);
  if (!source) return std::move(source).error();
  if (!*source) return Error::plain("来源会话不存在");
  if (!(*source)->project_path) return Error::plain("来源会话没有可用项目");
  // Both paths are resolved before they are compared, so a symbolic link or trailing slash does
  // not matter: a link to /home/u/app and "/home/u/app/" both give "/home/u/app". A source folder
  // that has since been removed fails here.
  auto source_dir = validate_project_dir(*(*source)->project_path);
  if (!source_dir) return std::move(source_dir).error();
  auto chosen_dir = validate_project_dir(project_path);
  if (!chosen_dir) return std::move(chosen_dir).error();
  if (*source_dir != *chosen_dir)
    return Error::plain("交接只能在来源会话的同一项目中创建 Expert 会话");
  if (ref.source_message_id) {
    auto message = query_message_by_id(conn, ref.source_session_id, *ref.source_message_id);
    if (!message) return std::move(message).error();
    if (!*message) return Error::plain("来源消息不存在或不属于来源会话");
    if ((*message)->role == "system") return Error::plain("系统消息不能作为交接来源");
  }
  if (ref.source_artifact_id) {
    // The artifact is matched by project key, not by source session, so one from another session
    // of the same project passes.
    auto found =
        conn.query_i64("SELECT EXISTS(SELECT 1 FROM artifacts WHERE id = ?1 AND project_key = ?2)",
                       {*ref.source_artifact_id, project_key(*chosen_dir)});
    if (!found) return std::move(found).error();
    if (!*found) return Error::plain("来源成果不存在或不属于当前项目");
  }
  return {};
}

Status validate_handoff_block_for_save(Connection& conn, const Message& m) {
  auto ref = parse_handoff_references(m.blocks);
  if (!ref) return std::move(ref).error();
  if (!*ref) return {};
  const ExpertHandoffReference& h = **ref;
  if (m.role != "user") return Error::plain("Expert 交接引用只能保存到首条用户消息");
  if (h.source_session_id == m.session_id)
    return Error::plain("来源会话和目标 Expert 会话不能相同");
  // This must run before the message is inserted; afterwards the count would be at least 1 and the
  // block refused.
  auto count =
      conn.query_i64("SELECT COUNT(*) FROM messages WHERE session_id = ?1", {m.session_id});
  if (!count) return std::move(count).error();
  if (*count > 0) return Error::plain("Expert 交接引用只能保存到空会话的首条消息");
  auto expert_id = conn.query_row<std::optional<std::string>>(
      "SELECT expert_profile_id FROM sessions WHERE id = ?1 AND expert_snapshot_json IS NOT NULL",
      {m.session_id}, [](const Row& row) { return row.opt_text(0); });
  if (!expert_id) return std::move(expert_id).error();
  // Three layers: the Result, the row, the column. No row, or a null profile id, means no expert
  // session.
  if (!*expert_id || !**expert_id) return Error::plain("目标会话不是 Expert 会话");
  if (***expert_id != h.target_expert_id)
    return Error::plain("交接引用的目标 Expert 与会话快照不一致");
  auto source = query_session(conn, h.source_session_id);
  if (!source) return std::move(source).error();
  if (!*source || !(*source)->project_path) return Error::plain("来源会话没有可用项目");
  auto target = query_session(conn, m.session_id);
  if (!target) return std::move(target).error();
  if (!*target || !(*target)->project_path) return Error::plain("目标 Expert 会话没有可用项目");
  return validate_handoff_for_new_session(conn, h, *(*target)->project_path, h.target_expert_id);
}

}  // namespace db
}  // namespace corvane::services
