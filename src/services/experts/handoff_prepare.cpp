/*
 * Turns a request that names a message, an artifact or both into a draft: a hand-off reference and
 * the prompt that goes with it. Session, message and expert are read in one database step, then
 * the artifact is opened, and the rest is put together in memory. The message text is cut once for
 * summary and prompt, and cut again for the excerpt in the reference. The finished reference has
 * to pass the shape test that a save applies, or no draft is returned.
 */
#include "services/experts/handoff_prepare.h"

#include <chrono>

#include "core/text.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "services/artifacts/artifacts.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_records.h"
#include "services/db/session_store.h"
#include "services/experts/expert_store.h"
#include "services/experts/handoff_checks.h"

namespace corvane::services::experts {

namespace {

// Owns its values, since they are used after the database step that loaded them has ended.
// `message` stays empty when the request names only an artifact.
struct PrepareSources {
  Session session;
  std::optional<Message> message;
  ExpertProfile expert;
};

// One database step: the session, the message and the expert, then the project they share.
Result<PrepareSources> load_handoff_prepare_sources(db::Connection& conn, const HandoffPrepareRequest& req) {
  auto session = db::query_session(conn, req.source_session_id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain("来源会话不存在");
  if ((*session)->archived_at) return Error::plain("来源会话已归档，无法发起交接");
  PrepareSources out{std::move(**session), std::nullopt, {}};
  if (req.source_message_id) {
    auto messages = db::query_message(conn, req.source_session_id);
    if (!messages) return std::move(messages).error();
    for (Message& m : *messages)
      if (m.id == *req.source_message_id) out.message = std::move(m);
    if (!out.message) return Error::plain("来源消息不存在或不属于来源会话");
    if (out.message->role == "system") return Error::plain("系统消息不能作为交接来源");
  }
  auto expert = load_expert_profile(conn, req.target_expert_id);
  if (!expert) return std::move(expert).error();
  out.expert = std::move(*expert);
  if (!out.session.project_path) return Error::plain("来源会话没有可用项目");
  auto dir = validate_project_dir(*out.session.project_path);
  if (!dir) return std::move(dir).error();
  // An expert with an empty project path is global and fits any project; another one must carry
  // exactly the normalised folder of the source session.
  if (!out.expert.project_path.empty() && out.expert.project_path != *dir)
    return Error::plain("目标专家不属于来源会话项目");
  return out;
}

}  // namespace

// The ellipsis counts towards `n`: "abcdefg" cut to 5 gives "abcd…", and a limit of 1 leaves only
// "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  // Without this exit, n - 1 below would wrap to the largest size_t.
  if (n == 0) return {};
  if (char_count(text) <= n) return std::string(text);
  std::string out(truncate_chars(text, n - 1));
  out += "…";
  return out;
}

// The sources are asked in order: the user's own text, the artifact title, the first non-blank
// line of the message, then the default. The first that has something to say wins.
Result<std::string> resolve_handoff_summary(std::string_view user_summary,
                                            const std::optional<std::string>& artifact_title,
                                            const std::optional<std::string>& source_text) {
  std::optional<std::string> chosen;
  if (std::string_view t = trim(user_summary); !t.empty()) chosen = std::string(t);
  // A blank title would make a blank summary the store refuses: the next source is asked.
  if (!chosen && artifact_title && !is_blank(*artifact_title)) chosen = *artifact_title;
  if (!chosen && source_text) {
    std::string_view rest = *source_text;
    while (!chosen) {
      // For "\r\nFix it\r\nmore" the first line is empty once its "\r" is dropped, and the second
      // gives "Fix it". On the last line `end` is npos and substr takes the rest.
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!trim(line).empty()) chosen = std::string(line);
      // The loop has to stop before remove_prefix: npos + 1 wraps to 0, so nothing would be
      // removed and a blank last line would be read forever.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!chosen) chosen = std::string(kDefaultHandoffSummary);
  // Too long a summary is refused, not cut, whichever source it came from.
  if (char_count(*chosen) > kHandoffSummaryMaxChars)
    return Error::plain("交接摘要不能超过 " + std::to_string(kHandoffSummaryMaxChars) + " 个字符");
  return std::move(*chosen);
}

std::string build_handoff_prompt(const ExpertHandoffReference& ref, const std::optional<std::string>& source_text) {
  std::string out = "请处理下面这项由当前项目任务交接来的工作。完成后给出一份可直接带回原任务的明确结果。";
  out += "\n\n交接摘要：" + ref.summary;
  out += "\n\n来源会话：" + ref.fallback.source_session_title;
  if (source_text) out += "\n\n来源消息：\n" + *source_text;
  if (ref.source_artifact_id)
    out += "\n\n[项目文件] " + ref.fallback.artifact_relative_path.value_or(std::string());
  return out;
}

Task<Result<ExpertHandoffDraft>> prepare_handoff(const artifacts::ArtifactServices& s, HandoffPrepareRequest req) {
  if (!req.source_message_id && !req.source_artifact_id)
    co_return Error::plain("请选择一条消息或一个成果作为交接来源");
  // The lambda may hold `req` by reference because `req` lives in the coroutine frame, which stays
  // in place while the step is awaited.
  auto sources = co_await s.db->run([&req](db::Connection& c) { return load_handoff_prepare_sources(c, req); });
  if (!sources) co_return std::move(sources).error();

  std::optional<artifacts::ArtifactRecord> artifact;
  if (req.source_artifact_id) {
    auto opened = co_await artifacts::open_session_artifact(s, req.source_session_id, *req.source_artifact_id);
    // Whatever kept the artifact from opening, the user gets this one text; the underlying error
    // is not passed on.
    if (!opened) co_return Error::plain("来源成果不可用");
    if (opened->file.availability != "available") co_return Error::plain("来源成果当前不可读取");
    artifact = std::move(*opened);
  }

  std::optional<std::string> source_text;
  // A message with blank content still counts as the source and its id goes into the reference. It
  // only gives no text, so the summary falls back to the title or the default and the prompt has
  // no message section.
  if (sources->message) {
    std::string_view trimmed = trim(sources->message->content);
    if (!trimmed.empty()) source_text = truncate_with_ellipsis(trimmed, kHandoffSourceTextMaxChars);
  }
  std::optional<std::string> title;
  if (artifact) title = artifact->row.title;
  auto summary = resolve_handoff_summary(req.summary, title, source_text);
  if (!summary) co_return std::move(summary).error();

  ExpertHandoffReference ref;
  ref.version = 1;
  ref.handoff_id = new_uuid_v4();
  ref.source_session_id = sources->session.id;
  if (sources->message) ref.source_message_id = sources->message->id;
  if (artifact) ref.source_artifact_id = artifact->row.id;
  ref.target_expert_id = sources->expert.id;
  ref.summary = std::move(*summary);
  // Title, expert name and excerpt are cut to the very limits that validate_handoff_reference
  // applies, so their length cannot make the check below fail.
  ref.fallback.source_session_title = truncate_with_ellipsis(shown_session_title(sources->session.title), kHandoffTitleMaxChars);
  ref.fallback.target_expert_name = truncate_with_ellipsis(sources->expert.name, kHandoffExpertNameMaxChars);
  if (source_text) ref.fallback.source_message_excerpt = truncate_with_ellipsis(*source_text, kHandoffExcerptMaxChars);
  // Copied unchanged from the row, because validate_handoff_sources later requires it to equal the
  // registered path exactly.
  if (artifact) ref.fallback.artifact_relative_path = artifact->row.relative_path;
  ref.created_at = format_rfc3339(std::chrono::system_clock::now());
  // What is handed out must be what the store accepts: a blank stored title or expert id would
  // otherwise only fail later, at the save.
  if (Status valid = validate_handoff_reference(ref); !valid) co_return std::move(valid).error();

  ExpertHandoffDraft draft;
  // The prompt reads `ref`, so it is built before the next line moves `ref` into the draft.
  draft.prompt = build_handoff_prompt(ref, source_text);
  draft.reference = std::move(ref);
  co_return draft;
}

}  // namespace corvane::services::experts
