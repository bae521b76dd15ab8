#include "services/lumidex/inbox.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/event_sink.h"
#include "core/hash.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/config_store.h"
#include "services/redaction/redactor.h"

namespace corvane::lumidex {
namespace {

std::string envelope(std::uint64_t generation, std::string_view payload) {
  std::string out = "{\"generation\":";
  out += std::to_string(generation);
  out += ",\"payload\":";
  out += payload;
  out += '}';
  return out;
}

// Under the revision lock, with the generation checked by the caller.
void emit_current(const InboxTaskContext& task, std::string_view event, std::string_view payload) {
  if (!task.deps.sink) return;
  if (Status sent = task.deps.sink->emit_text(event, envelope(task.generation, payload)); !sent)
    task.log->warn("stage=ipc_emit_failed generation={} event={} observed_at_ms={}", task.generation, event,
                   now_epoch_millis());
}

bool is_receipt_phase(std::string_view phase) {
  return phase == "badge_committed" || phase == "store_snapshot_applied" || phase == "store_event_applied";
}

}  // namespace

const LumidexConfigStore& InboxDeps::environments() const { return store ? *store : LumidexConfigStore::process(); }

std::uint64_t read_notification_revision(InboxSharedState& shared) {
  std::lock_guard lock(shared.revision_mu);
  return shared.revision;
}

void bump_notification_revision(InboxSharedState& shared) {
  {
    std::lock_guard lock(shared.revision_mu);
    ++shared.revision;
  }
  shared.wake.notify_one();
}

bool emit_inbox_snapshot(const InboxTaskContext& task, std::uint64_t revision_before,
                         const std::vector<LumidexHumanInteraction>& list) {
  {
    std::lock_guard lock(task.shared->revision_mu);
    if (task.shared->revision == revision_before) {
      if (task.current()) emit_current(task, kInboxSnapshotEvent, interactions_text(list));
      return true;
    }
  }
  task.shared->wake.notify_one();
  return false;
}

void emit_push_event(const InboxTaskContext& task, const LumidexPushEvent& event) {
  {
    std::lock_guard lock(task.shared->revision_mu);
    ++task.shared->revision;
    // Under the lock: the fingerprints are only worked out for a line that is written.
    if (task.log->should_log(spdlog::level::info))
      task.log->info("stage=event_ipc_emit generation={} observed_at_ms={} interaction_hash={} event_hash={}",
                     task.generation, now_epoch_millis(), path_fingerprint(event.payload.interaction_id),
                     path_fingerprint(event.event_id));
    if (task.current()) emit_current(task, kNotificationEvent, push_event_text(event));
  }
  task.shared->wake.notify_one();
}

void emit_inbox_status(const InboxTaskContext& task, bool connected, std::optional<std::string> error) {
  std::lock_guard lock(task.shared->revision_mu);
  if (!task.current()) return;
  InboxStatus status{connected, connected ? "websocket" : "polling", std::move(error)};
  emit_current(task, kNotificationStatusEvent, json_record_text(status));
}

// ---- LumidexInbox --------------------------------------------------------------------------

LumidexInbox::LumidexInbox() : counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

LumidexInbox::~LumidexInbox() {
  if (slot_) slot_->task.abort();
}

std::optional<LumidexInbox::Slot> LumidexInbox::retire_locked() {
  if (!slot_) {
    counter_->fetch_add(1);
    return std::nullopt;
  }
  {
    std::lock_guard lock(slot_->shared->revision_mu);
    counter_->fetch_add(1);
  }
  auto old = std::move(slot_);
  slot_.reset();
  old->shared->stopping.notify_one();
  return old;
}

Task<void> LumidexInbox::end_retired(std::optional<Slot> old, Duration bound) {
  if (!old) co_return;
  auto ended = co_await timeout(bound, old->task.join());
  if (!ended && ended.error().is(kDeadlineReason)) {
    old->task.abort();
    log_target(kInboxLogTarget)->warn("stage=exit_join_timeout generation={}", old->generation);
  }
}

Task<std::uint64_t> LumidexInbox::start(InboxDeps deps, SsoIdentity who) {
  auto guard = co_await mu_.lock();
  // The old task's connection is closed before the new one opens: the platform sees one
  // connection per page at most.
  auto old = retire_locked();
  const Duration bound = deps.timeouts ? deps.timeouts->get(kInboxExitName, kInboxExit) : Duration(kInboxExit);
  co_await end_retired(std::move(old), bound);
  const std::uint64_t generation = counter_->load();
  auto shared = std::make_shared<InboxSharedState>();
  InboxTaskContext task{std::move(deps), std::move(who), shared, generation, counter_,
                        log_target(kInboxLogTarget)};
  auto ex = co_await boost::asio::this_coro::executor;
  slot_ = Slot{spawn(ex, run_inbox_loops(std::move(task))), shared, generation};
  co_return generation;
}

Task<void> LumidexInbox::stop() {
  std::optional<Slot> old;
  {
    auto guard = co_await mu_.lock();
    old = retire_locked();
  }
  co_await end_retired(std::move(old), kInboxExit);
}

Task<void> LumidexInbox::shutdown(Duration bound) {
  std::optional<Slot> old;
  {
    auto guard = co_await mu_.lock();
    old = retire_locked();
  }
  co_await end_retired(std::move(old), bound);
}

bool LumidexInbox::record_observation(std::uint64_t generation, std::string_view phase, std::int64_t observed_at_ms,
                                      const std::vector<std::string>& interaction_ids,
                                      const std::optional<std::string>& event_id) const {
  if (generation != counter_->load() || !is_receipt_phase(phase)) return false;
  if (interaction_ids.size() > kMaxReceiptIds) return false;
  for (const auto& id : interaction_ids)
    if (id.size() > kMaxReceiptIdBytes) return false;
  if (event_id && event_id->size() > kMaxReceiptIdBytes) return false;
  std::vector<std::string> hashes;
  hashes.reserve(interaction_ids.size());
  for (const auto& id : interaction_ids) hashes.push_back(path_fingerprint(id));
  log_target(kInboxLogTarget)
      ->info("stage={} generation={} observed_at_ms={} logged_at_ms={} interaction_hashes=[{}] event_hash={}", phase,
             generation, observed_at_ms, now_epoch_millis(), fmt::join(hashes, ","),
             event_id ? path_fingerprint(*event_id) : std::string("none"));
  return true;
}

Task<Status> LumidexInbox::cancel(const InboxDeps& deps, services::AuthService& auth, std::string interaction_id) {
  const std::string id(trim(interaction_id));
  if (id.empty()) co_return Error::plain(std::string(kEmptyInteractionId));
  auto who = co_await signed_in_identity(auth);
  if (!who) co_return std::move(who).error();
  std::shared_ptr<InboxSharedState> shared;
  std::uint64_t generation = 0;
  {
    auto guard = co_await mu_.lock();
    if (slot_) {
      shared = slot_->shared;
      generation = slot_->generation;
    }
  }
  auto credential = co_await fetch_session_credential(deps, *who);
  if (!credential) co_return std::move(credential).error();
  auto base = active_api_base_url(deps.environments());
  if (!base) co_return std::move(base).error();
  std::string_view trimmed = *base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      deps.timeouts ? deps.timeouts->get(kCancelRequestName, kCancelRequest) : Duration(kCancelRequest));
  HttpRequest post;
  post.method = "POST";
  post.url = fmt::format("{}/me/human-interactions/{}/cancel", trimmed, percent_encode(id));
  post.headers = {{"Authorization", "Bearer " + *credential}, {"X-Auth-Token", *credential}};
  post.timeout_total = std::max(limit, std::chrono::milliseconds(1));
  post.timeout_connect = std::min(post.timeout_connect, post.timeout_total);
  post.max_body_bytes = kMaxReplyBytes;
  auto answer = co_await deps.http->send(std::move(post));
  if (!answer) co_return Error::plain(std::string(kCancelFailed) + answer.error().text());
  if (answer->status >= 200 && answer->status <= 299) {
    if (shared && counter_->load() == generation) bump_notification_revision(*shared);
    co_return Status{};
  }
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(
      static_cast<unsigned>(answer->status)));
  co_return Error::plain(fmt::format("{}{} {}: {}", kCancelRefused, answer->status,
                                     std::string_view(reason.data(), reason.size()), services::outside_text_excerpt(from_utf8_lossy(answer->body))));
}

}  // namespace corvane::lumidex
