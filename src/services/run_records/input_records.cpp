#include "services/run_records/input_records.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/sqlite.h"
#include "services/run_records/run_row.h"

namespace corvane::services {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kDeliveryNames{
    "pending", "dispatching", "delivered", "delivery_unknown", "failed", "cancelled"};

// The phase text of a closed run in `session_run_checkpoints.phase`.
constexpr std::string_view kClosedRunPhase = "closed";

// The phase of the input's run comes along: whether a delivered input still holds the queue up
// depends only on whether its run closed.
constexpr std::string_view kListInputsSql =
    "SELECT i.sequence,i.revision,i.status,i.run_id,i.dispatched,i.draft_json,i.created_at,"
    "i.input_id,i.reviewed,r.phase FROM session_inputs AS i "
    "LEFT JOIN session_run_checkpoints AS r ON r.run_id=i.run_id "
    "WHERE i.session_id=?1 AND i.purpose=?2 ORDER BY i.sequence";
constexpr std::string_view kListRunInputsSql =
    "SELECT i.sequence,i.revision,i.status,i.run_id,i.dispatched,i.draft_json,i.created_at,"
    "i.input_id,i.reviewed,r.phase FROM session_inputs AS i "
    "LEFT JOIN session_run_checkpoints AS r ON r.run_id=i.run_id "
    "WHERE i.session_id=?1 AND i.purpose=?2 AND i.run_id=?3 ORDER BY i.sequence";
// The run's steering rows that are not settled (a status other than delivered, failed or
// cancelled) and the row ?3 whatever its status.
constexpr std::string_view kListOpenRunInputsSql =
    "SELECT i.sequence,i.revision,i.status,i.run_id,i.dispatched,i.draft_json,i.created_at,"
    "i.input_id,i.reviewed,r.phase FROM session_inputs AS i "
    "LEFT JOIN session_run_checkpoints AS r ON r.run_id=i.run_id "
    "WHERE i.session_id=?1 AND i.purpose='steering' AND i.run_id=?2 AND "
    "(i.input_id=?3 OR i.status NOT IN ('delivered','failed','cancelled')) ORDER BY i.sequence";
// The same rows less those whose stored columns alone say they are settled (so their drafts are
// never parsed), keeping every row bound to ?3 (when given). A row whose status or flag cannot
// be read is kept, and fails the read as before.
constexpr std::string_view kListOpenInputsSql =
    "SELECT i.sequence,i.revision,i.status,i.run_id,i.dispatched,i.draft_json,i.created_at,"
    "i.input_id,i.reviewed,r.phase FROM session_inputs AS i "
    "LEFT JOIN session_run_checkpoints AS r ON r.run_id=i.run_id "
    "WHERE i.session_id=?1 AND i.purpose='queue' AND ((?2 IS NOT NULL AND i.run_id=?2) OR NOT ("
    "i.status IN ('failed','cancelled') OR (i.status='delivery_unknown' AND i.reviewed=1) OR "
    "(i.status='delivered' AND r.phase='closed'))) ORDER BY i.sequence";
constexpr std::string_view kQueueStateSql =
    "SELECT queue_paused,queue_pause_reason,queue_revision FROM sessions WHERE id=?1";

// A row as stored, before it is interpreted.
struct InputRow {
  std::int64_t sequence = 0;
  std::int64_t revision = 0;
  std::string status;
  std::optional<std::string> run_id;
  bool dispatched = false;
  std::string draft_json;
  std::string created_at;
  std::string input_id;
  bool reviewed = false;
  std::optional<std::string> run_phase;  // none when the input has no run row
};

// The members every stored draft has; the rest belongs to the queue's own reader.
bool draft_well_formed(const ordered_json& d) {
  if (!d.is_object()) return false;
  for (const char* key : {"inputId", "sessionId", "content"}) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return false;
  }
  auto config = d.find("config");
  return config != d.end() && config->is_object();
}

// Drafts read on this thread, by input id with the text each was read from. A run's steering
// view holds every draft of the run, and every operation on the run lists them again (the
// registration, the claim, the acknowledgement, the worker's publication); the same text always
// reads as the same draft, so a repeat is a copy. Large drafts (pasted files, pictures) are read
// each time rather than kept, and the whole set is dropped when it outgrows its budget.
struct KeptDrafts {
  std::unordered_map<std::string, std::pair<std::string, ordered_json>> by_id;
  std::size_t bytes = 0;
};
constexpr std::size_t kKeptDraftMaxBytes = 16 * 1024;
constexpr std::size_t kKeptDraftsBytes = 512 * 1024;
thread_local KeptDrafts t_kept_drafts;

// The well-formed draft that `text` holds; none when it is not one.
std::optional<ordered_json> read_draft(const std::string& input_id, const std::string& text) {
  KeptDrafts& kept = t_kept_drafts;
  if (auto it = kept.by_id.find(input_id); it != kept.by_id.end() && it->second.first == text)
    return it->second.second;
  auto draft = parse_ordered_json_strict(text);
  if (!draft || !draft_well_formed(*draft)) return std::nullopt;
  if (text.size() <= kKeptDraftMaxBytes) {
    if (kept.bytes + text.size() > kKeptDraftsBytes) {
      kept.by_id.clear();
      kept.bytes = 0;
    }
    auto [it, fresh] = kept.by_id.try_emplace(input_id);
    if (!fresh) kept.bytes -= it->second.first.size();
    it->second = {text, *draft};
    kept.bytes += text.size();
  }
  return std::move(*draft);
}

}  // namespace

std::string_view to_text(InputDelivery v) { return kDeliveryNames[static_cast<std::size_t>(v)]; }

Result<InputDelivery> input_delivery_from_text(std::string_view text) {
  auto index = read_variant(nlohmann::json(std::string(text)),
                            std::span<const std::string_view>(kDeliveryNames));
  if (!index) return std::move(index).error();
  return static_cast<InputDelivery>(*index);
}

bool input_unsettled(InputDelivery status, bool run_closed, bool reviewed) {
  switch (status) {
    case InputDelivery::pending:
    case InputDelivery::dispatching:
      return true;
    case InputDelivery::delivered:
      return !run_closed;
    case InputDelivery::delivery_unknown:
      return !reviewed;
    case InputDelivery::failed:
    case InputDelivery::cancelled:
      return false;
  }
  return true;  // not reached: every state is listed above
}

namespace {

// The members of an input in their window order, handed to `put(key, value)`: the one list
// that both its document and its text are written from.
template <class Put>
void each_input_member(const QueuedInput& in, Put&& put) {
  put("sequence", in.sequence);
  put("revision", in.revision);
  put("status", to_text(in.status));
  put("runId", in.run_id);
  put("dispatched", in.dispatched);
  put("draft", in.draft);
  put("createdAt", in.created_at);
  put("unsettled", in.unsettled);
  put("reviewed", in.reviewed);
}

// One member's value as dump_compact writes it.
void append_member_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void append_member_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_member_value(std::string& out, std::string_view v) { append_json_quoted(out, v); }
void append_member_value(std::string& out, const std::string& v) { append_json_quoted(out, v); }
void append_member_value(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_quoted(out, *v);
  else
    out += "null";
}
void append_member_value(std::string& out, const ordered_json& v) { out += dump_compact(v); }

void append_input_text(std::string& out, const QueuedInput& in) {
  char open = '{';
  each_input_member(in, [&out, &open](std::string_view key, const auto& value) {
    out += open;
    open = ',';
    append_json_quoted(out, key);
    out += ':';
    append_member_value(out, value);
  });
  out += '}';
}

}  // namespace

ordered_json QueuedInput::serialize() const {
  ordered_json out = ordered_json::object();
  each_input_member(*this, [&out](const char* key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::optional<std::string>>)
      out[key] = value ? ordered_json(*value) : ordered_json(nullptr);
    else
      out[key] = value;
  });
  return out;
}

bool QueueSnapshot::has_unsettled() const {
  return std::any_of(inputs.begin(), inputs.end(),
                     [](const QueuedInput& in) { return in.unsettled; });
}

ordered_json QueueSnapshot::serialize() const {
  ordered_json out = ordered_json::object();
  out["sessionId"] = session_id;
  out["revision"] = revision;
  out["paused"] = paused;
  out["pauseReason"] = pause_reason ? ordered_json(*pause_reason) : ordered_json(nullptr);
  ordered_json list = ordered_json::array();
  for (const QueuedInput& in : inputs) list.push_back(in.serialize());
  out["inputs"] = std::move(list);
  return out;
}

namespace db {

namespace {

// The rows `sql` selects (the columns of kListInputsSql), each read strictly.
Result<std::vector<QueuedInput>> read_inputs(Connection& conn, std::string_view sql, SqlArgs args,
                                             std::string_view session_id) {
  std::vector<InputRow> rows;
  Status read = conn.for_each(sql, args, [&](const Row& row) {
    RowReader r(row);
    InputRow in;
    in.sequence = r.i64(0);
    in.revision = r.i64(1);
    in.status = r.text(2);
    in.run_id = r.opt_text(3);
    in.dispatched = r.flag(4);
    in.draft_json = r.text(5);
    in.created_at = r.text(6);
    in.input_id = r.text(7);
    in.reviewed = r.flag(8);
    in.run_phase = r.opt_text(9);
    auto mapped = r.finish(std::move(in));
    if (!mapped) return Status(std::move(mapped).error());
    rows.push_back(std::move(*mapped));
    return Status{};
  });
  if (!read) return std::move(read).error();

  std::vector<QueuedInput> out;
  out.reserve(rows.size());
  for (InputRow& row : rows) {
    auto draft = read_draft(row.input_id, row.draft_json);
    if (!draft || row.sequence < 0 || row.revision < 0) {
      return Error("QUEUE_INPUT_INVALID", "");
    }
    if ((*draft)["inputId"].get_ref<const std::string&>() != row.input_id ||
        (*draft)["sessionId"].get_ref<const std::string&>() != session_id) {
      return Error("QUEUE_INPUT_IDENTITY_MISMATCH", "");
    }
    auto status = input_delivery_from_text(row.status);
    if (!status) return std::move(status).error();
    if (*status == InputDelivery::delivered && !row.run_id) return Error("QUEUE_RUN_MISSING", "");
    if (*status == InputDelivery::delivered && !row.run_phase) {
      // The run row is gone: the run store says why, as it does for every reader of runs.
      auto run = run_store::load_run_checkpoint(conn, *row.run_id);
      if (!run) return std::move(run).error();
      row.run_phase = std::string(run_store::to_text(run->phase));
    }

    QueuedInput in;
    in.sequence = static_cast<std::uint64_t>(row.sequence);
    in.revision = static_cast<std::uint64_t>(row.revision);
    in.status = *status;
    in.run_id = std::move(row.run_id);
    in.dispatched = row.dispatched;
    in.draft = std::move(*draft);
    in.created_at = std::move(row.created_at);
    in.reviewed = row.reviewed;
    in.input_id = std::move(row.input_id);
    in.unsettled = input_unsettled(in.status, row.run_phase == kClosedRunPhase, in.reviewed);
    out.push_back(std::move(in));
  }
  return out;
}

// The queue state of the session row and the inputs `list` reads.
template <typename List>
Result<QueueSnapshot> read_queue(Connection& conn, std::string_view session_id, List list) {
  struct State {
    bool paused = false;
    std::optional<std::string> reason;
    std::int64_t revision = 0;
  };
  auto state = conn.query_row<State>(kQueueStateSql, {session_id}, [](const Row& row) {
    RowReader r(row);
    State s;
    s.paused = r.flag(0);
    s.reason = r.opt_text(1);
    s.revision = r.i64(2);
    return r.finish(std::move(s));
  });
  if (!state) return std::move(state).error();
  if (!state->has_value()) return Error("QUEUE_SESSION_UNAVAILABLE", "");

  auto inputs = list();
  if (!inputs) return std::move(inputs).error();
  QueueSnapshot out;
  out.session_id = std::string(session_id);
  out.revision = static_cast<std::uint64_t>(std::max<std::int64_t>((*state)->revision, 0));
  out.paused = (*state)->paused;
  out.pause_reason = std::move((*state)->reason);
  out.inputs = std::move(*inputs);
  return out;
}

}  // namespace

Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose) {
  return read_inputs(conn, kListInputsSql, {session_id, purpose}, session_id);
}

Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose, std::string_view run_id) {
  return read_inputs(conn, kListRunInputsSql, {session_id, purpose, run_id}, session_id);
}

Result<std::vector<QueuedInput>> list_open_steering_inputs(Connection& conn, std::string_view session_id,
                                                           std::string_view run_id, std::string_view input_id) {
  return read_inputs(conn, kListOpenRunInputsSql, {session_id, run_id, input_id}, session_id);
}

Result<QueueSnapshot> read_queue_snapshot(Connection& conn, std::string_view session_id) {
  return read_queue(conn, session_id, [&] { return list_session_inputs(conn, session_id, "queue"); });
}

Result<QueueSnapshot> read_open_queue(Connection& conn, std::string_view session_id,
                                      std::optional<std::string_view> run_id) {
  return read_queue(conn, session_id,
                    [&] { return read_inputs(conn, kListOpenInputsSql, {session_id, run_id}, session_id); });
}

}  // namespace db
}  // namespace corvane::services

namespace corvane::services {

bool QueueConfig::matches(const QueueConfig& fresh) const {
  return endpoint_id == fresh.endpoint_id && auto_model == fresh.auto_model && fingerprint == fresh.fingerprint &&
         (auto_model || model_id == fresh.model_id);
}

Result<QueueDraft> QueueDraft::parse(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v) return std::move(v).error();
  return read_json(*v);
}

std::string QueueDraft::to_text() const { return serialize().dump(); }

const QueuedInput* QueueSnapshot::input(std::string_view input_id) const {
  for (const QueuedInput& in : inputs)
    if (in.input_id == input_id) return &in;
  return nullptr;
}

Result<const QueuedInput*> QueueSnapshot::find_input(std::string_view input_id, std::uint64_t revision) const {
  const QueuedInput* in = input(input_id);
  if (!in) return Error("QUEUE_INPUT_NOT_FOUND", "");
  if (in->revision != revision) return Error("QUEUE_INPUT_STALE", "输入已更新，请重新查看");
  if (in->status != InputDelivery::pending) return Error("QUEUE_INPUT_CLAIMED", "输入已开始发送或已取消");
  return in;
}

}  // namespace corvane::services

namespace corvane::services::run_store {

nlohmann::ordered_json SteeringView::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["run"] = run.serialize();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const QueuedInput& in : inputs) list.push_back(in.serialize());
  out["inputs"] = std::move(list);
  return out;
}

std::string SteeringView::to_text() const {
  std::string out = "{\"run\":";
  out += dump_compact(run.serialize());
  out += ",\"inputs\":[";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out += ',';
    append_input_text(out, inputs[i]);
  }
  out += "]}";
  return out;
}

}  // namespace corvane::services::run_store
