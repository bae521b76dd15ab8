#include "services/session_queue/queue_records.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <span>
#include <utility>

#include "core/json_strict.h"
#include "services/chat_dispatch/input_blocks.h"
#include "services/db/sqlite.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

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

ordered_json QueuedInput::serialize() const {
  ordered_json out = ordered_json::object();
  out["sequence"] = sequence;
  out["revision"] = revision;
  out["status"] = to_text(status);
  out["runId"] = run_id ? ordered_json(*run_id) : ordered_json(nullptr);
  out["dispatched"] = dispatched;
  out["draft"] = draft;
  out["createdAt"] = created_at;
  out["unsettled"] = unsettled;
  out["reviewed"] = reviewed;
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

Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose) {
  std::vector<InputRow> rows;
  Status read = conn.for_each(kListInputsSql, {session_id, purpose}, [&](const Row& row) {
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
    auto draft = parse_ordered_json_strict(row.draft_json);
    if (!draft || !draft_well_formed(*draft) || row.sequence < 0 || row.revision < 0) {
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

Result<QueueSnapshot> read_queue_snapshot(Connection& conn, std::string_view session_id) {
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

  auto inputs = list_session_inputs(conn, session_id, "queue");
  if (!inputs) return std::move(inputs).error();
  QueueSnapshot out;
  out.session_id = std::string(session_id);
  out.revision = static_cast<std::uint64_t>(std::max<std::int64_t>((*state)->revision, 0));
  out.paused = (*state)->paused;
  out.pause_reason = std::move((*state)->reason);
  out.inputs = std::move(*inputs);
  return out;
}

}  // namespace db
}  // namespace corvane::services

namespace corvane::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The length of the Unicode white space character at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
    if (!w) break;
    i += w;
  }
  std::size_t j = i;
  while (j < s.size() && !white_space_at(s, j)) ++j;
  return s.substr(i, j - i);
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool is_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return hyphenated_uuid(s.substr(urn.size()));
  return hyphenated_uuid(s);
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = white_space_at(s, i);
    if (!w) return false;
    i += w;
  }
  return true;
}

}  // namespace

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

Status validate_queue_draft(const QueueDraft& d) {
  if (first_word(d.content) == "/compact")
    return Error("COMPACTION_ENTRY_REQUIRED", "请使用原生压缩维护入口");
  if (!is_uuid(d.input_id)) return Error("QUEUE_INPUT_ID_INVALID", "");
  if (blank(d.content) && !(d.blocks && d.blocks->is_array() && !d.blocks->empty()))
    return Error("QUEUE_INPUT_EMPTY", "");
  if (d.config.endpoint_id.empty() || d.config.model_id.empty() || d.config.fingerprint.empty())
    return Error("QUEUE_CONFIG_REQUIRED", "");
  if (d.blocks) {
    if (!d.blocks->is_array()) return Error("QUEUE_BLOCKS_INVALID", "");
    for (const json& b : *d.blocks)
      if (!b.is_object()) return Error("QUEUE_BLOCKS_INVALID", "");
  }
  auto checked = chat_dispatch::validate_input_blocks(run_store::queue_draft_to_user_message(d.serialize()));
  if (!checked) return std::move(checked).error();
  return {};
}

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
