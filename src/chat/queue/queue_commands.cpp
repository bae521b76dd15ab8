/*
 * Carries out the queue commands as short sequences of reads, checks and one store step per
 * session. Enqueueing a new input, confirming configurations and marking a change first register
 * as the session's queue writer and give the registration back after the store step. Editing and
 * pausing take no registration and hand the caller's revision to the store instead. Failures come
 * back as the Result's error, so each command stops at the first step that fails.
 */
#include "chat/queue/queue_commands.h"

#include <algorithm>
#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/session_queue/queue_capture.h"
#include "services/session_queue/queue_store.h"

namespace corvane::chat::queue {
namespace sq = services::session_queue;
namespace {

// The queue-write registration of a session, given back however the write ends.
class QueueWrite {
 public:
  // The constructor is private, so whoever holds a QueueWrite has been admitted and has a token to
  // release.
  static Task<Result<QueueWrite>> admit(std::shared_ptr<acp::AcpPool> pool, std::string session_id) {
    acp::SessionLedger ledger(std::move(pool), std::move(session_id));
    auto token = co_await ledger.admit_queue_write();
    if (!token) co_return std::move(token).error();
    co_return QueueWrite(std::move(ledger), *token);
  }
  Task<Status> check() const { return ledger_.check_queue_write(token_); }
  Task<void> release() { return ledger_.release_queue_write(token_); }

 private:
  QueueWrite(acp::SessionLedger ledger, std::uint64_t token) : ledger_(std::move(ledger)), token_(token) {}
  acp::SessionLedger ledger_;
  std::uint64_t token_ = 0;
};

// Absent blocks equal only absent blocks: nullopt against a present JSON null or empty array is a
// difference.
bool same_blocks(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Expects the caller to hold the session's queue write, because the task suspends between the
// capture and the insert. The draft is validated before the database job starts, so an invalid one
// never reaches the store.
Task<Result<services::QueueSnapshot>> store_new_input(const QueueCommandServices& s, services::QueueRequest request) {
  auto fresh = co_await capture_queue_config(sq::CaptureServices{s.db, s.runtime}, request);
  if (!fresh) co_return std::move(fresh).error();
  services::QueueDraft draft{request.input_id, request.session_id, request.content, request.blocks, std::move(*fresh)};
  if (Status v = validate_queue_draft(draft); !v) co_return std::move(v).error();
  auto insert = [draft = std::move(draft)](services::db::Connection& c) { return sq::insert_queue_input(c, draft); };
  co_return co_await s.db->run(std::move(insert));
}

}  // namespace

Task<Result<services::QueueSnapshot>> enqueue_queue_request(QueueCommandServices s, services::QueueRequest r) {
  auto queue = co_await sq::load_queue_snapshot(s.db, r.session_id);
  if (!queue) co_return std::move(queue).error();
  if (const services::QueuedInput* stored = queue->input(r.input_id)) {
    // The stored path is compared with what this check answers, not with the path as the request
    // spells it. A project directory that no longer validates therefore fails a repeat with its
    // own error, not as a conflict. Without a runtime the check runs inline.
    auto validate = [p = r.project_path] { return services::validate_project_dir(p); };
    auto project = s.runtime ? co_await s.runtime->blocking(std::move(validate)) : validate();
    if (!project) co_return std::move(project).error();
    auto draft = services::QueueDraft::read_json(nlohmann::json(stored->draft));
    if (!draft) co_return Error("QUEUE_INPUT_INVALID", "");
    const services::QueueConfig& c = draft->config;
    // Only what the request itself carries is compared. The same text with model_id "a" stored and
    // "b" requested is a conflict, and nothing is captured or written either way.
    if (draft->content == r.content && same_blocks(draft->blocks, r.blocks) && c.project_path == *project &&
        c.endpoint_id == r.endpoint_id && c.auto_model == r.auto_model && c.model_id == r.model_id)
      co_return std::move(*queue);
    co_return Error("QUEUE_INPUT_CONFLICT", "输入身份已绑定其他内容或配置");
  }
  if (!s.queue_feature_on) co_return Error("QUEUE_DISABLED", "待发队列入口已关闭，输入已保留");
  auto write = co_await QueueWrite::admit(s.pool, r.session_id);
  if (!write) co_return std::move(write).error();
  // The result is kept in a local so that the registration is released after a failed insert as
  // well as after a good one.
  auto stored = co_await store_new_input(s, std::move(r));
  co_await write->release();
  co_return stored;
}

// Replaces only the text and the blocks; the ids and the captured configuration stay as stored.
// Passing nullopt for the blocks removes earlier ones, since the old value is overwritten in
// either case.
Task<Result<services::QueueSnapshot>> edit_queue_input(QueueCommandServices s, std::string session_id, std::string input_id,
                                             std::uint64_t revision, std::string content,
                                             std::optional<nlohmann::json> blocks) {
  auto queue = co_await sq::load_queue_snapshot(s.db, session_id);
  if (!queue) co_return std::move(queue).error();
  const services::QueuedInput* in = queue->input(input_id);
  if (!in) co_return Error("QUEUE_INPUT_NOT_FOUND", "");
  auto draft = services::QueueDraft::read_json(nlohmann::json(in->draft));
  if (!draft) co_return Error("QUEUE_INPUT_INVALID", "");
  draft->content = std::move(content);
  draft->blocks = std::move(blocks);
  // The edited draft is checked as a whole, so new text combined with the stored configuration
  // must be valid before the update runs.
  if (Status v = validate_queue_draft(*draft); !v) co_return std::move(v).error();
  auto update = [draft = std::move(*draft), revision](services::db::Connection& c) {
    return sq::update_queue_draft(c, draft, revision);
  };
  co_return co_await s.db->run(std::move(update));
}

Task<Result<services::QueueSnapshot>> pause_or_resume_queue(QueueCommandServices s, std::string session_id,
                                                  std::uint64_t revision, bool paused) {
  // Pausing skips this block and so works with the feature off. A resume with the feature off
  // still reaches the store when nothing is unsettled.
  if (!paused && !s.queue_feature_on) {
    auto queue = co_await sq::load_queue_snapshot(s.db, session_id);
    if (!queue) co_return std::move(queue).error();
    if (queue->has_unsettled()) co_return Error("QUEUE_DISABLED", "待发队列入口已关闭");
  }
  // The store gets the caller's revision, not that of the snapshot loaded above, so the command
  // stays tied to the state the caller acted on.
  auto set = [session_id, revision, paused](services::db::Connection& c) {
    return sq::set_queue_paused(c, session_id, revision, paused);
  };
  co_return co_await s.db->run(std::move(set));
}

Task<Result<services::QueueSnapshot>> resume_queue_configuration(QueueCommandServices s, std::string session_id,
                                                       std::uint64_t revision, std::vector<services::QueueRequest> requests) {
  if (!s.queue_feature_on) co_return Error("QUEUE_DISABLED", "待发队列入口已关闭");
  auto write = co_await QueueWrite::admit(s.pool, session_id);
  if (!write) co_return std::move(write).error();
  // The steps sit in an inner task so that each early co_return still passes the release below,
  // which is an awaited call. Capturing by reference holds because the task is awaited while this
  // frame's locals are alive.
  auto confirm = [&]() -> Task<Result<services::QueueSnapshot>> {
    auto queue = co_await sq::load_queue_snapshot(s.db, session_id);
    if (!queue) co_return std::move(queue).error();
    // Both conditions must hold. With revision 7 given, a paused queue at 8 and an unpaused one at
    // 7 are both stale.
    if (!queue->paused || queue->revision != revision) co_return Error("QUEUE_STALE", "");
    // Configurations are collected first and stored in one step: if the third request fails, the
    // first two have changed nothing.
    std::vector<std::pair<std::string, services::QueueConfig>> configs;
    for (services::QueueRequest& r : requests) {
      const services::QueuedInput* in = queue->input(r.input_id);
      if (!in) co_return Error("QUEUE_INPUT_NOT_FOUND", "");
      auto draft = services::QueueDraft::read_json(nlohmann::json(in->draft));
      if (!draft) co_return Error("QUEUE_INPUT_INVALID", "");
      // Endpoint and model may differ from the draft, as a new configuration is what is being
      // confirmed. Each request names its own session, so that is compared too.
      if (r.session_id != session_id || r.content != draft->content || !same_blocks(r.blocks, draft->blocks))
        co_return Error("QUEUE_INPUT_CONFLICT", "配置确认不能修改输入正文");
      auto fresh = co_await capture_queue_config(sq::CaptureServices{s.db, s.runtime}, r);
      if (!fresh) co_return std::move(fresh).error();
      configs.emplace_back(r.input_id, std::move(*fresh));
    }
    // The captures above suspend, so the registration is checked again just before the write. The
    // revision goes along as well, for the store to compare.
    if (Status still = co_await write->check(); !still) co_return std::move(still).error();
    auto store = [session_id, revision, configs = std::move(configs)](services::db::Connection& c) {
      return sq::confirm_queue_configuration(c, session_id, revision, configs);
    };
    co_return co_await s.db->run(std::move(store));
  };
  auto confirmed = co_await confirm();
  co_await write->release();
  co_return confirmed;
}

Task<Result<services::QueueSnapshot>> mark_queue_configuration_changed(QueueCommandServices s, std::string session_id) {
  auto write = co_await QueueWrite::admit(s.pool, session_id);
  if (!write) co_return std::move(write).error();
  auto mark = [&]() -> Task<Result<services::QueueSnapshot>> {
    auto queue = co_await sq::load_queue_snapshot(s.db, session_id);
    if (!queue) co_return std::move(queue).error();
    // Inputs past the pending state do not count. If none is pending, the snapshot is answered as
    // read and the queue is not paused.
    const bool pending = std::any_of(queue->inputs.begin(), queue->inputs.end(),
                                     [](const services::QueuedInput& in) { return in.status == services::InputDelivery::pending; });
    if (!pending) co_return std::move(*queue);
    // The revision comes from the snapshot just read, which ties the pause to the queue in which a
    // pending input was seen.
    auto pause = [session_id, revision = queue->revision](services::db::Connection& c) {
      return sq::pause_queue(c, session_id, sq::kPauseConfigurationChanged, revision);
    };
    co_return co_await s.db->run(std::move(pause));
  };
  auto marked = co_await mark();
  co_await write->release();
  co_return marked;
}

}  // namespace corvane::chat::queue
