/*
 * Reads and writes small account records in SQLite on a connection the caller supplies: device
 * identity, report status, token usage, sign-in, gateway bindings, message history pages and
 * legacy import decisions. Token usage moves through a queue: a message is recorded as pending,
 * handed out in batches, then marked uploaded or failed, and failed rows go back into the next
 * batch. Single-record tables use the fixed row id 1, so saving again replaces that row. Database
 * errors go back to the caller as a Result or Status, except for two lookups whose loss is
 * tolerated.
 */
#include "services/db/account_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "services/db/credential_codec.h"
#include "services/db/session_store.h"

namespace corvane::services::db {

namespace {

// Three outcomes reach the caller: an error, no row yet, or the stored identity, whose install_id
// may still be empty.
Result<std::optional<DeviceIdentity>> read_device_identity(Connection& conn) {
  return conn.query_row<DeviceIdentity>(
      "SELECT install_id, first_report_sent, created_at FROM device_config WHERE id = 1", {},
      [](const Row& row) {
        using D = DeviceIdentity;
        return read_row(row, &D::install_id, &D::first_report_sent, &D::created_at);
      });
}

// The stored ReportStatus, or nothing when the text does not read as one.
struct StoredReportStatus {
  nlohmann::ordered_json last_attempt;
  std::int64_t last_completed_at = 0;
  std::optional<std::int64_t> last_transport_success_at;
};

// A missing or null lastTransportSuccessAt means no success so far, but a value of another type
// rejects the whole record. A missing lastAttempt or a non-integer completedAt rejects it too,
// because the merge in record_device_report_attempt needs that time for its comparison.
std::optional<StoredReportStatus> read_report_status(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto attempt = parsed->find("lastAttempt");
  auto success = parsed->find("lastTransportSuccessAt");
  if (attempt == parsed->end() || !attempt->is_object()) return std::nullopt;
  auto completed = attempt->find("completedAt");
  if (completed == attempt->end() || !completed->is_number_integer()) return std::nullopt;
  // The whole attempt object is kept, not just its time, so fields this code does not know survive
  // when the stored attempt is written back.
  StoredReportStatus s;
  s.last_attempt = *attempt;
  s.last_completed_at = completed->get<std::int64_t>();
  if (success != parsed->end() && !success->is_null()) {
    if (!success->is_number_integer()) return std::nullopt;
    s.last_transport_success_at = success->get<std::int64_t>();
  }
  return s;
}

// Columns are matched by position, not by name, so the SELECT list in pending_token_usage must
// keep exactly this order.
Result<TokenUsageRow> map_token_usage_row(const Row& row) {
  using U = TokenUsageRow;
  return read_row(row, &U::id, &U::message_id, &U::session_id, &U::project_id, &U::provider, &U::model,
                  &U::input_tokens, &U::output_tokens, &U::cache_tokens, &U::total_tokens, &U::timestamp,
                  &U::upload_status, &U::upload_attempts, &U::last_error, &U::uploaded_at);
}

// Shared by both legacy queries, which must select these three columns in this order.
Result<LegacySyncRow> map_legacy_row(const Row& row) {
  using L = LegacySyncRow;
  return read_row(row, &L::source_fingerprint, &L::decision, &L::last_error);
}

}  // namespace

// ---- device identity and reports -----------------------------------------------------------

Result<DeviceIdentity> ensure_device_identity(Connection& conn) {
  auto existing = read_device_identity(conn);
  if (!existing) return std::move(existing).error();
  if (*existing && !(*existing)->install_id.empty()) return std::move(**existing);
  // The first read treats a missing row and a row with an empty install_id alike. This query
  // separates them: an existing empty row is reported as an error, since the insert below would
  // hit its id and change nothing.
  auto empty =
      conn.query_i64("SELECT EXISTS(SELECT 1 FROM device_config WHERE id = 1 AND install_id = '')");
  if (!empty) return std::move(empty).error();
  if (*empty) return Error::plain("device_identity_empty");
  // If another connection inserts the row after the first read, DO NOTHING keeps that row and
  // drops the UUID made here.
  auto inserted = conn.execute(
      "INSERT INTO device_config (id, install_id, first_report_sent, created_at, updated_at) "
      "VALUES (1, ?1, ?2, ?3, datetime('now')) ON CONFLICT(id) DO NOTHING",
      {new_uuid_v4(), 0, now_epoch_millis()});
  if (!inserted) return std::move(inserted).error();
  // Reading back, instead of returning the generated UUID, gives both sides of such a race the
  // same stored identity.
  auto again = read_device_identity(conn);
  if (!again) return std::move(again).error();
  if (!*again || (*again)->install_id.empty()) return Error::plain("device_identity_empty");
  return std::move(**again);
}

// Without a device_config row the update matches nothing and still returns success, so
// ensure_device_identity has to run first for the flag to be kept.
Status mark_first_report_sent(Connection& conn) {
  auto r = conn.execute(
      "UPDATE device_config SET first_report_sent = 1, updated_at = datetime('now') WHERE id = 1");
  if (!r) return std::move(r).error();
  return {};
}

Status record_device_report_attempt(Connection& conn, const nlohmann::ordered_json& attempt) {
  // For a value that is not an object both iterators become end(), so the single check below
  // rejects it along with missing or mistyped fields.
  auto completed = attempt.is_object() ? attempt.find("completedAt") : attempt.end();
  auto success = attempt.is_object() ? attempt.find("transportSuccess") : attempt.end();
  if (completed == attempt.end() || !completed->is_number_integer() || success == attempt.end() ||
      !success->is_boolean())
    return Error::plain("invalid device report attempt: completedAt and transportSuccess required");
  const std::int64_t completed_at = completed->get<std::int64_t>();
  const bool transport_success = success->get<bool>();

  // An immediate transaction takes the write lock before the read, so no other writer can change
  // the status between reading, merging and storing it.
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto stored_text = query_setting(conn, kDeviceReportingStatusKey);
  if (!stored_text) return std::move(stored_text).error();
  std::optional<StoredReportStatus> stored;
  // Stored text that does not parse counts as no status, and the attempt being recorded then
  // replaces it.
  if (*stored_text) stored = read_report_status(**stored_text);

  std::optional<std::int64_t> success_at =
      stored ? stored->last_transport_success_at : std::nullopt;
  // Attempts may arrive out of order, so the success time only moves forward. With a stored
  // attempt completed at 2000 and a stored success at 1000, a successful attempt completed at 1500
  // moves the success time to 1500, while lastAttempt stays the one from 2000.
  if (transport_success)
    success_at = success_at ? std::max(*success_at, completed_at) : completed_at;
  nlohmann::ordered_json last = attempt;
  // The comparison is strict: when both completed at the same time, the new attempt replaces the
  // stored one.
  if (stored && stored->last_completed_at > completed_at) last = stored->last_attempt;

  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["lastAttempt"] = std::move(last);
  status["lastTransportSuccessAt"] =
      success_at ? nlohmann::ordered_json(*success_at) : nlohmann::ordered_json(nullptr);
  // A failed write returns before commit() is reached.
  if (auto s = upsert_setting(conn, kDeviceReportingStatusKey, dump_compact(status)); !s) return s;
  return tx->commit();
}

// ---- token usage ---------------------------------------------------------------------------

Status record_token_usage(Connection& conn, const Message& m) {
  // Messages from other roles, or without usage, are a successful no-op, so callers can pass any
  // message.
  if (m.role != "assistant" || !m.usage) return {};
  auto project = conn.query_row<std::optional<std::string>>(
      "SELECT project_path FROM sessions WHERE id = ?1", {m.session_id},
      [](const Row& row) { return row.opt_text(0); });
  // The project only labels the row: a lookup that fails leaves it NULL rather than losing the
  // usage of the message.
  std::optional<std::string> project_id = project && *project ? **project : std::nullopt;

  // The provider is the part of the model name before the first slash: "acme/large" gives "acme",
  // and a name without a slash, or no model, gives "claude". The model column keeps the full name,
  // prefix included.
  std::string provider = "claude";
  if (m.model) {
    auto slash = m.model->find('/');
    if (slash != std::string::npos) provider = m.model->substr(0, slash);
  }
  // Negative counts become 0 before they are summed, so they cannot lower the total: input -5,
  // output 20 and cache 7 are stored as 0, 20 and 7 with a total of 27.
  const std::int64_t input = std::max<std::int64_t>(m.usage->input_tokens, 0);
  const std::int64_t output = std::max<std::int64_t>(m.usage->output_tokens, 0);
  const std::int64_t cache =
      m.usage->cache_tokens && *m.usage->cache_tokens > 0 ? *m.usage->cache_tokens : 0;
  // A creation time that yields no milliseconds falls back to the current time, so the row still
  // gets a place in the upload order.
  const std::int64_t timestamp = timestamp_millis(m.created_at).value_or(now_epoch_millis());
  // OR IGNORE skips a row that breaks a uniqueness or NOT NULL constraint and still reports
  // success. The id is a new UUID on each call, so a repeated message can be recognised only
  // through the table's other constraints.
  auto r = conn.execute(
      "INSERT OR IGNORE INTO token_usage (id, message_id, session_id, project_id, provider, "
      "model, input_tokens, output_tokens, cache_tokens, total_tokens, timestamp, upload_status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending')",
      {new_uuid_v4(), m.id, m.session_id, project_id, provider, m.model.value_or("unknown"), input,
       output, cache, input + output + cache, timestamp});
  if (!r) return std::move(r).error();
  return {};
}

// Failed rows count as pending because they are to be sent again. The status filter must match the
// one in pending_token_usage, or the count and the batches would disagree.
Result<std::int64_t> count_pending_token_usage(Connection& conn) {
  return conn.query_i64(
      "SELECT COUNT(*) FROM token_usage WHERE upload_status IN ('pending', 'failed')");
}

// Hands out the oldest usage first, whatever its number of earlier attempts. A limit of 0 gives an
// empty list, and SQLite reads a negative limit as no limit. The rows are not claimed: until they
// are marked, the next call returns them again.
Result<std::vector<TokenUsageRow>> pending_token_usage(Connection& conn, std::int64_t limit) {
  std::vector<TokenUsageRow> rows;
  Status s = conn.for_each(
      "SELECT id, message_id, session_id, project_id, provider, model, input_tokens, "
      "output_tokens, cache_tokens, total_tokens, timestamp, upload_status, upload_attempts, "
      "last_error, uploaded_at FROM token_usage WHERE upload_status IN ('pending', 'failed') "
      "ORDER BY timestamp ASC LIMIT ?1",
      {limit}, [&](const Row& row) -> Status {
        auto u = map_token_usage_row(row);
        // One row that cannot be mapped ends the loop and fails the call, so the caller does not
        // get a partial batch.
        if (!u) return std::move(u).error();
        rows.push_back(std::move(*u));
        return {};
      });
  if (!s) return std::move(s).error();
  return rows;
}

Status mark_token_usage_uploaded(Connection& conn, const std::vector<std::string>& ids) {
  // Nothing to mark, so no write lock is taken.
  if (ids.empty()) return {};
  const std::int64_t now = now_epoch_millis();
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  for (const std::string& id : ids) {
    // An id that matches no row is passed over without an error. Clearing last_error also removes
    // the row from the candidates for latest_error in token_usage_status, while upload_attempts
    // keeps its count of failures.
    auto r = conn.execute(
        "UPDATE token_usage SET upload_status = 'uploaded', uploaded_at = ?1, last_error = NULL, "
        "updated_at = datetime('now') WHERE id = ?2",
        {now, id});
    if (!r) return std::move(r).error();
  }
  return tx->commit();
}

// The row stays in the upload queue, since 'failed' is one of the two statuses that
// pending_token_usage selects.
Status mark_token_usage_failed(Connection& conn, std::string_view id, std::string_view error) {
  auto r = conn.execute(
      "UPDATE token_usage SET upload_status = 'failed', upload_attempts = upload_attempts + 1, "
      "last_error = ?1, updated_at = datetime('now') WHERE id = ?2",
      {error, id});
  if (!r) return std::move(r).error();
  return {};
}

Result<TokenUsageStatus> token_usage_status(Connection& conn) {
  TokenUsageStatus status;
  auto count = count_pending_token_usage(conn);
  if (!count) return std::move(count).error();
  status.unsent = *count;
  // updated_at has a resolution of one second, so rowid breaks ties between rows changed within
  // the same second. Having no error at all leaves latest_error empty.
  auto latest = conn.query_row<std::string>(
      "SELECT last_error FROM token_usage WHERE last_error IS NOT NULL "
      "ORDER BY updated_at DESC, rowid DESC LIMIT 1",
      {}, [](const Row& row) { return row.text(0); });
  // The latest error is a diagnostic extra: failing to read it must not fail the count.
  if (latest) status.latest_error = std::move(*latest);
  return status;
}

// ---- sign-in state ---------------------------------------------------------------------------

Result<AuthState> load_auth_session(Connection& conn, const CredentialCodec& codec) {
  struct Stored {
    std::string token, user_info;
    std::int64_t expires_at = 0;
  };
  auto row = conn.query_row<Stored>(
      "SELECT access_token, user_info, expires_at FROM auth_session WHERE id = 1", {},
      [](const Row& row) { return read_row(row, &Stored::token, &Stored::user_info, &Stored::expires_at); });
  if (!row) return std::move(row).error();
  // No stored row means nobody is signed in, which is a default AuthState and not an error.
  if (!*row) return AuthState{};
  Stored& stored = **row;
  // The profile must parse before the token is looked at; if it does not, the call fails. Index 1
  // in the message is the zero-based position of user_info in the SELECT.
  auto user = read_json_text<UserInfo>(stored.user_info);
  if (!user)
    return Error::plain(
        fmt::format("Conversion error from type Text at index: 1, {}", user.error().message));
  AuthState state;
  state.is_authenticated = true;
  state.user_info = std::move(*user);
  state.expires_at = stored.expires_at;
  // The prefix decides how the token is read. Text without one is taken as the token itself, and
  // is stored in encoded form the next time save_auth_session writes it.
  if (is_stored_credential(stored.token)) {
    state.access_token = codec.decode(stored.token);
    if (!state.access_token)
      spdlog::warn("stored sign-in token does not decode on this installation; signed out");
  } else {
    state.access_token = std::move(stored.token);
  }
  return state;
}

// Token, user info and expiry are stored together or not at all: if one is missing, the existing
// row is deleted, so saving a signed-out state signs out. Otherwise the upsert replaces all of
// them at once.
Status save_auth_session(Connection& conn, const CredentialCodec& codec, const AuthState& s) {
  if (!s.access_token || !s.user_info || !s.expires_at) return clear_auth_session(conn);
  auto r = conn.execute(
      "INSERT INTO auth_session (id, access_token, user_info, expires_at, updated_at) "
      "VALUES (1, ?1, ?2, ?3, datetime('now')) ON CONFLICT(id) DO UPDATE SET "
      "access_token = excluded.access_token, user_info = excluded.user_info, "
      "expires_at = excluded.expires_at, updated_at = excluded.updated_at",
      {codec.encode(*s.access_token), s.user_info->to_json_text(), *s.expires_at});
  if (!r) return std::move(r).error();
  return {};
}

// Deleting a row that does not exist also succeeds, so this can be called in any state.
Status clear_auth_session(Connection& conn) {
  auto r = conn.execute("DELETE FROM auth_session WHERE id = 1");
  if (!r) return std::move(r).error();
  return {};
}

// ---- remote gateway --------------------------------------------------------------------------

Status delete_gateway_binding(Connection& conn, std::string_view binding_id) {
  auto r = conn.execute("DELETE FROM gateway_bindings WHERE binding_id = ?1", {binding_id});
  if (!r) return std::move(r).error();
  return {};
}

Result<std::optional<GatewayBinding>> load_gateway_binding(Connection& conn) {
  return conn.query_row<GatewayBinding>(
      "SELECT binding_id, device_id, created_at FROM gateway_bindings LIMIT 1", {}, [](const Row& row) {
        using B = GatewayBinding;
        return read_row(row, &B::binding_id, &B::device_id, &B::created_at);
      });
}

Result<nlohmann::json> load_message_history_page(Connection& conn, std::string_view session_id,
                                                 std::int64_t limit,
                                                 std::optional<std::int64_t> before) {
  // A limit of 0 becomes 1 and 500 becomes 200, so n is positive and the later cast to size_t and
  // the n + 1 cannot go wrong.
  const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 200);
  nlohmann::json::array_t entries;  // newest first until reversed below
  entries.reserve(static_cast<std::size_t>(n) + 1);
  // Used by both queries, which must select role, content and created_at in this order. The
  // columns are checked before their views are read, and the first bad one ends the page with an
  // error.
  auto collect = [&](const Row& row) -> Status {
    for (int col = 0; col < 3; ++col) {
      if (auto t = row.check_text(col); !t) return t;
    }
    entries.push_back(history_entry(row.text_view(0), row.text_view(1), row.text_view(2)));
    return {};
  };
  // One row more than the page says whether older ones exist; both forms walk the index on
  // (session_id, julianday(created_at)) backwards and stop there.
  Status s;
  if (before) {
    // Division truncates toward zero, so 1700000000123 splits into 1700000000 and 123, giving a
    // bound that ends in .123. For -1500 the parts are -1 and -500, and the negative fraction
    // sends it to the epoch, while -2000 has no fraction and is kept.
    std::int64_t secs = *before / 1000;
    std::int64_t millis = *before % 1000;
    // Outside the representable range, or a negative fraction: the epoch.
    constexpr std::int64_t kMaxSeconds = 9'000'000'000LL;
    if (millis < 0 || secs > kMaxSeconds || secs < -kMaxSeconds) secs = millis = 0;
    std::string bound =
        format_sqlite_datetime(from_epoch_millis(secs * 1000)) + fmt::format(".{:03}", millis);
    // julianday() compares points in time and not text, so differing date formats still order
    // correctly. The bound is exclusive: a message created exactly at `before` is left out.
    s = conn.for_each(
        "SELECT role, content, created_at FROM messages WHERE session_id = ?1 AND "
        "julianday(created_at) < julianday(?2) ORDER BY julianday(created_at) DESC, rowid DESC "
        "LIMIT ?3",
        {session_id, bound, n + 1}, collect);
  } else {
    s = conn.for_each(
        "SELECT role, content, created_at FROM messages WHERE session_id = ?1 "
        "ORDER BY julianday(created_at) DESC, rowid DESC LIMIT ?2",
        {session_id, n + 1}, collect);
  }
  if (!s) return std::move(s).error();
  // With a limit of 50 the query asks for 51 rows. If 51 arrive, has_more is true and the last,
  // which is the oldest, is dropped. This must happen before the reversal, or the newest message
  // would be lost instead.
  const bool has_more = entries.size() > static_cast<std::size_t>(n);
  if (has_more) entries.pop_back();
  nlohmann::json page = nlohmann::json::object();
  page["session_id"] = session_id;
  std::reverse(entries.begin(), entries.end());
  page["messages"] = nlohmann::json(std::move(entries));
  page["has_more"] = has_more;
  return page;
}

// ---- legacy import ---------------------------------------------------------------------------

Result<std::optional<LegacySyncRow>> get_legacy_sync_state(Connection& conn,
                                                           std::string_view fingerprint) {
  return conn.query_row<LegacySyncRow>(
      "SELECT source_fingerprint, decision, last_error FROM legacy_sync_state "
      "WHERE source_fingerprint = ?1",
      {fingerprint}, map_legacy_row);
}

// Rows with another decision are ignored here, though get_legacy_sync_state still returns them by
// fingerprint. The rowid orders decisions saved within the same second.
Result<std::optional<LegacySyncRow>> latest_legacy_sync_decision(Connection& conn) {
  return conn.query_row<LegacySyncRow>(
      "SELECT source_fingerprint, decision, last_error FROM legacy_sync_state "
      "WHERE decision IN ('completed', 'skipped') ORDER BY updated_at DESC, rowid DESC LIMIT 1",
      {}, map_legacy_row);
}

// Each fingerprint has one row, and a later decision overwrites the earlier one. Passing no error
// stores NULL and so clears an old message. The decision text is not checked here, but only
// 'completed' and 'skipped' are found by latest_legacy_sync_decision.
Status save_legacy_sync_decision(Connection& conn, std::string_view fingerprint,
                                 std::string_view decision,
                                 const std::optional<std::string>& error) {
  auto r = conn.execute(
      "INSERT INTO legacy_sync_state (source_fingerprint, decision, last_error, updated_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(source_fingerprint) DO UPDATE SET "
      "decision = excluded.decision, last_error = excluded.last_error, "
      "updated_at = excluded.updated_at",
      {fingerprint, decision, error});
  if (!r) return std::move(r).error();
  return {};
}

// Forgets the decisions for all fingerprints, so both lookups above then return no row.
Status reset_legacy_sync_state(Connection& conn) {
  auto r = conn.execute("DELETE FROM legacy_sync_state");
  if (!r) return std::move(r).error();
  return {};
}

Result<bool> has_sessions_before_device_identity(Connection& conn) {
  auto created = conn.query_row<std::optional<std::int64_t>>(
      "SELECT created_at FROM device_config WHERE id = 1", {},
      [](const Row& row) { return row.opt_i64(0); });
  if (!created) return std::move(created).error();
  // Without an identity row, or with a NULL creation time, there is nothing to compare against and
  // the answer is false.
  if (!*created || !**created) return false;
  // Dividing two integers drops the milliseconds: 1700000000999 becomes 1700000000, so a session
  // created within that same second does not count as earlier.
  auto count = conn.query_i64(
      "SELECT COUNT(*) FROM sessions WHERE "
      "julianday(created_at) < julianday(?1 / 1000, 'unixepoch')",
      {***created});
  if (!count) return std::move(count).error();
  return *count > 0;
}

}  // namespace corvane::services::db
