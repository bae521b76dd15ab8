/*
 * Reads and changes the expert bound to a session, which the session row keeps as an id column and
 * a JSON copy. load_session_binding is the one place that applies the consistency rules; the async
 * getter wraps it, and bind_session_expert calls it on its own write before committing. A binding
 * that the reader would refuse is therefore not committed.
 */
#include "services/experts/session_binding.h"

#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"

namespace corvane::services::experts {

using db::Connection;

// Missing parts are written as null instead of being left out, so the three keys are present in
// every value.
nlohmann::ordered_json SessionExpertBinding::to_value() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["expert"] = expert ? expert->to_value() : nlohmann::ordered_json(nullptr);
  out["endpointId"] = endpoint_id ? nlohmann::ordered_json(*endpoint_id) : nlohmann::ordered_json(nullptr);
  out["modelId"] = model_id;
  return out;
}

Result<SessionExpertBinding> load_session_binding(Connection& conn, std::string_view session_id) {
  struct Stored {
    std::optional<std::string> expert_id, snapshot, endpoint_id;
    std::string model;
    std::optional<std::string> project_path;
  };
  auto row = conn.query_row<Stored>(
      "SELECT expert_profile_id, expert_snapshot_json, endpoint_id, model, project_path FROM sessions WHERE id = ?1",
      {session_id}, [](const db::Row& row) -> Result<Stored> {
        db::RowReader r(row);
        Stored s;
        s.expert_id = r.opt_text(0);
        s.snapshot = r.opt_text(1);
        s.endpoint_id = r.opt_text(2);
        s.model = r.text(3);
        s.project_path = r.opt_text(4);
        return r.finish(std::move(s));
      });
  // Two layers: the outer result is a failed query or column read, the inner optional is a session
  // id without a row.
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kBindingSessionMissing), kBindingSessionMissingReason);
  Stored& s = **row;
  SessionExpertBinding b;
  b.endpoint_id = std::move(s.endpoint_id);
  b.model_id = std::move(s.model);
  // Neither column set is a plain session, returned with its endpoint and model; exactly one set
  // is a broken row, caught by the next line.
  if (!s.expert_id && !s.snapshot) return b;
  if (!s.expert_id || !s.snapshot) return Error::plain(std::string(kBindingIncomplete));
  auto copy = ExpertProfile::from_json_text(*s.snapshot);
  if (!copy) return Error::plain(std::string(kBindingDamaged));
  if (!s.project_path) return Error::plain(std::string(kBindingMismatch));
  auto dir = validate_project_dir(*s.project_path);
  // The copy is compared with the resolved folder, not with the stored text. A folder that no
  // longer resolves gives the same mismatch error as a different project or id.
  if (!dir || copy->project_path != *dir || copy->id != *s.expert_id)
    return Error::plain(std::string(kBindingMismatch));
  b.expert = std::move(*copy);
  return b;
}

Task<Result<SessionExpertBinding>> get_session_binding(Database& db, std::string session_id) {
  co_return co_await db.run(
      [id = std::move(session_id)](Connection& conn) { return load_session_binding(conn, id); });
}

Result<SessionExpertBinding> bind_session_expert(Connection& conn, std::string_view session_id,
                                                 const std::optional<ExpertProfile>& copy) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the session's project between the check and the write.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto session = db::query_session(conn, session_id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain(std::string(kBindingSessionMissing), kBindingSessionMissingReason);
  // Both stay empty without a copy, which is how an expert is unbound; that path needs no project.
  std::optional<std::string> id, text;
  if (copy) {
    if (!(*session)->project_path) return Error::plain(std::string(kBindSessionNoProject));
    auto dir = validate_project_dir(*(*session)->project_path);
    if (!dir) return std::move(dir).error();
    if (*dir != copy->project_path) return Error::plain(std::string(kBindProjectChanged));
    id = copy->id;
    text = copy->serialize();
  }
  if (Status set = db::set_session_expert_copy(conn, session_id, id, text); !set) return std::move(set).error();
  // Read back inside the transaction: an error here returns before the commit is reached.
  auto bound = load_session_binding(conn, session_id);
  if (!bound) return bound;
  if (Status c = tx->commit(); !c) return std::move(c).error();
  return bound;
}

}  // namespace corvane::services::experts
