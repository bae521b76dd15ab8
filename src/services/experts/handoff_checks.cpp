/*
 * Decides whether a hand-off reference may be stored or handed back, by comparing it with the
 * session, message, artifact and expert it names. There are three ways in: a message save, a
 * session creation and a read-back, and each runs the shape test, which needs no store, before it
 * uses the reference's fields. The save and the creation then share the source checks, and both
 * write on the connection that the checks used, only after these have passed. A failed query is
 * passed on as its own error, apart from the refusals worded here.
 */
#include "services/experts/handoff_checks.h"

#include "core/text.h"
#include "core/uuid.h"
#include "services/artifacts/artifact_store.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_create.h"
#include "services/db/session_store.h"
#include "services/experts/session_binding.h"

namespace corvane::services::experts {

namespace {

Status handoff_refusal(std::string_view text) { return Error::plain(std::string(text)); }

bool within_chars(std::string_view text, std::size_t max_chars) { return char_count(text) <= max_chars; }

// The message with that id among the session's messages, or none.
Result<std::optional<Message>> find_message(db::Connection& conn, std::string_view session_id,
                                            std::string_view message_id) {
  // Only this session's messages are searched, so the id of a message in another session finds
  // nothing; that is how ownership is proven. An error means the query failed, an empty optional
  // that there is no such message.
  auto messages = db::query_message(conn, session_id);
  if (!messages) return std::move(messages).error();
  for (Message& m : *messages)
    if (m.id == message_id) return std::optional<Message>(std::move(m));
  return std::optional<Message>();
}

// The session's bound expert must be the reference's target.
Status check_bound_expert(db::Connection& conn, std::string_view session_id,
                          const ExpertHandoffReference& ref, bool missing_is_plain_session) {
  // The flag changes only the wording for a session without an expert: "not an Expert session"
  // when true, a mismatch with the snapshot when false. Both cases are refused.
  auto binding = load_session_binding(conn, session_id);
  if (!binding) return std::move(binding).error();
  if (!binding->expert) {
    if (missing_is_plain_session) return handoff_refusal("目标会话不是 Expert 会话");
    return handoff_refusal("交接引用的目标 Expert 与会话快照不一致");
  }
  if (binding->expert->id != ref.target_expert_id)
    return handoff_refusal("交接引用的目标 Expert 与会话快照不一致");
  return {};
}

}  // namespace

Status validate_handoff_reference(const ExpertHandoffReference& ref) {
  if (ref.version != 1) return handoff_refusal("不支持的 Expert 交接引用版本");
  if (!Uuid::parse(ref.handoff_id)) return handoff_refusal("Expert 交接 ID 无效");
  const ExpertHandoffFallback& f = ref.fallback;
  // The session and expert ids and the summary must not be blank, while the fallback texts are
  // only limited in length. A summary of 400 characters passes and one of 401 does not. The
  // artifact path is not looked at here; validate_handoff_sources compares it with the registered
  // row.
  const bool texts_ok =
      !is_blank(ref.source_session_id) && !is_blank(ref.target_expert_id) && !is_blank(ref.summary) &&
      within_chars(ref.summary, kHandoffSummaryMaxChars) && within_chars(f.source_session_title, kHandoffTitleMaxChars) &&
      within_chars(f.target_expert_name, kHandoffExpertNameMaxChars) &&
      (!f.source_message_excerpt || within_chars(*f.source_message_excerpt, kHandoffExcerptMaxChars));
  if (!texts_ok) return handoff_refusal("Expert 交接引用内容无效");
  // Naming both a message and an artifact is allowed, and then both are checked against the store.
  if (!ref.source_message_id && !ref.source_artifact_id) return handoff_refusal("Expert 交接引用缺少来源");
  return {};
}

Result<Session> load_session_checked(db::Connection& conn, std::string_view id, std::string_view label) {
  auto row = db::query_session(conn, id);
  if (!row) return std::move(row).error();
  // Two layers are unwrapped: `!row` is a failed query, `!*row` a query that found no session. The
  // order matters, since reading the inner optional needs a successful result.
  if (!*row) return Error::plain(std::string(label) + "不存在");
  if ((*row)->archived_at) return Error::plain(std::string(label) + "已归档");
  return std::move(**row);
}

// Both paths are normalised before they are compared, so the stored spelling does not decide. The
// missing-path tests come first because the optionals are dereferenced below.
Status check_handoff_same_project(const Session& source, const Session& target) {
  if (!source.project_path) return handoff_refusal("来源会话没有可用项目");
  if (!target.project_path) return handoff_refusal("目标 Expert 会话没有可用项目");
  auto source_dir = validate_project_dir(*source.project_path);
  if (!source_dir) return std::move(source_dir).error();
  auto target_dir = validate_project_dir(*target.project_path);
  if (!target_dir) return std::move(target_dir).error();
  if (*source_dir != *target_dir) return handoff_refusal("来源会话与 Expert 会话已不在同一项目");
  return {};
}

// With neither source named this succeeds without a lookup, so callers must run
// validate_handoff_reference first, which refuses that case.
Status validate_handoff_sources(db::Connection& conn, const ExpertHandoffReference& ref,
                                std::string_view source_project_path) {
  if (ref.source_message_id) {
    auto message = find_message(conn, ref.source_session_id, *ref.source_message_id);
    if (!message) return std::move(message).error();
    if (!*message) return handoff_refusal("来源消息不存在或不属于来源会话");
    if ((*message)->role == "system") return handoff_refusal("系统消息不能作为交接来源");
  }
  if (ref.source_artifact_id) {
    auto dir = validate_project_dir(source_project_path);
    if (!dir) return std::move(dir).error();
    // The lookup is tied to the key of the source's normalised project, so an artifact registered
    // under another project is reported as missing.
    auto row = artifacts::get_artifact(conn, *ref.source_artifact_id, project_key(*dir));
    if (!row) return std::move(row).error();
    if (!*row) return handoff_refusal("来源成果不存在或不属于当前项目");
    const auto& shown = ref.fallback.artifact_relative_path;
    // The path has to be present and exactly equal, because build_handoff_prompt prints it to name
    // the file. A reference without a path is refused as a mismatch too.
    if (!shown || *shown != (*row)->relative_path) return handoff_refusal("交接引用中的成果路径与已登记成果不一致");
  }
  return {};
}

Status validate_handoff_block_for_save(db::Connection& conn, const Message& m) {
  auto found = parse_handoff_references(m.blocks);
  if (!found) return std::move(found).error();
  // A message without a hand-off block ends here, so an ordinary save costs no query in this
  // function.
  if (!*found) return {};
  const ExpertHandoffReference& ref = **found;
  if (Status s = validate_handoff_reference(ref); !s) return s;
  if (m.role != "user") return handoff_refusal("Expert 交接引用只能保存到首条用户消息");
  if (ref.source_session_id == m.session_id) return handoff_refusal("来源会话和目标 Expert 会话不能相同");
  // This must run before the message is inserted. Afterwards the session would hold the message
  // itself and no hand-off could pass the test for an empty session.
  auto held = db::query_message(conn, m.session_id);
  if (!held) return std::move(held).error();
  if (!held->empty()) return handoff_refusal("Expert 交接引用只能保存到空会话的首条消息");
  auto target = load_session_checked(conn, m.session_id, kTargetSessionLabel);
  if (!target) return std::move(target).error();
  if (Status s = check_bound_expert(conn, m.session_id, ref, true); !s) return s;
  auto source = load_session_checked(conn, ref.source_session_id, kSourceSessionLabel);
  if (!source) return std::move(source).error();
  if (Status s = check_handoff_same_project(*source, *target); !s) return s;
  // The source path can be dereferenced because check_handoff_same_project has refused a session
  // without one.
  return validate_handoff_sources(conn, ref, *source->project_path);
}

// The target session does not exist yet, so there is no row or binding to read: the chosen expert
// and project come in as arguments and are compared with the reference directly.
Status validate_handoff_for_new_session(db::Connection& conn, const ExpertHandoffReference& ref,
                                        std::string_view project_path, std::string_view expert_id) {
  if (Status s = validate_handoff_reference(ref); !s) return s;
  if (expert_id != ref.target_expert_id) return handoff_refusal("交接引用的目标 Expert 与所选 Expert 不一致");
  auto source = load_session_checked(conn, ref.source_session_id, kSourceSessionLabel);
  if (!source) return std::move(source).error();
  if (!source->project_path) return handoff_refusal("来源会话没有可用项目");
  auto source_dir = validate_project_dir(*source->project_path);
  if (!source_dir) return std::move(source_dir).error();
  auto new_dir = validate_project_dir(project_path);
  if (!new_dir) return std::move(new_dir).error();
  if (*source_dir != *new_dir) return handoff_refusal("交接只能在来源会话的同一项目中创建 Expert 会话");
  return validate_handoff_sources(conn, ref, *source->project_path);
}

Result<ExpertSessionHandoff> load_expert_session_handoff(db::Connection& conn, std::string_view session_id,
                                                         std::string_view handoff_id) {
  auto session = load_session_checked(conn, session_id, kExpertSessionLabel);
  if (!session) return std::move(session).error();
  auto messages = db::query_message(conn, session_id);
  if (!messages) return std::move(messages).error();
  std::optional<ExpertHandoffReference> ref;
  // The first user message that carries a reference decides, and later ones are not read. A block
  // that fails to parse before that ends the lookup with its error instead of being skipped.
  for (const Message& m : *messages) {
    if (m.role != "user") continue;
    auto found = parse_handoff_references(m.blocks);
    if (!found) return std::move(found).error();
    if (*found) {
      ref = std::move(**found);
      break;
    }
  }
  if (!ref) return Error::plain("当前 Expert 会话没有可用交接引用");
  // The reference read back passes the same shape test as at the save, before its fields are
  // compared.
  if (Status s = validate_handoff_reference(*ref); !s) return std::move(s).error();
  // The ids are compared as text, so the same UUID written in another letter case does not match.
  if (ref->handoff_id != handoff_id) return Error::plain("交接引用与当前 Expert 会话不匹配");
  if (Status s = check_bound_expert(conn, session_id, *ref, false); !s) return std::move(s).error();
  return ExpertSessionHandoff{std::move(*ref), std::move(*session)};
}

Task<Result<bool>> save_message(Database& db, Message m) {
  auto job = [m = std::move(m)](db::Connection& c) -> Result<bool> {
    auto check = db::save_message_checked(c, m);
    if (!check) return std::move(check).error();
    // A repeat must leave before the hand-off check: its first save already put a message into the
    // session, so the test for an empty session would refuse it.
    if (*check == SaveCheck::repeat) return false;
    if (Status s = validate_handoff_block_for_save(c, m); !s) return std::move(s).error();
    if (Status s = db::insert_message(c, m); !s) return std::move(s).error();
    return true;
  };
  co_return co_await db.run(std::move(job));
}

Status store_new_session(db::Connection& conn, const NewSessionRecord& record) {
  // Project and expert are tested before they are dereferenced for the check. A record without a
  // hand-off goes straight to the write and may lack both.
  if (record.handoff) {
    if (!record.project_path) return handoff_refusal(kHandoffNeedsProject);
    if (!record.expert) return handoff_refusal(kHandoffNeedsExpert);
    if (Status s = validate_handoff_for_new_session(conn, *record.handoff, *record.project_path,
                                                    record.expert->id);
        !s)
      return s;
  }
  return db::create_session_record(conn, record);
}

}  // namespace corvane::services::experts
