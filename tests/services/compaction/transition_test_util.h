// The database fixture of the context transition tests: two stored endpoints, a session that
// uses the first one's large model and holds a native history, and the maintenance steps that
// carry a transition to each phase the way the application does (open, bind the source runtime,
// send "/compact", the agent's compaction notices, end of the request).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"

namespace corvane::services::compaction::test {

// Public, so that the cases' tables can call the steps through the fixture.
class TransitionDbTest : public services::test::DbTest {
 public:
  using DbTest::await;
  using DbTest::db;
  using DbTest::sql;
  using DbTest::sql_i64;
  using DbTest::sql_text;
  using State = CompactionMaintenanceState;
  using Kind = CompactionEventKind::Kind;

  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    save(endpoint("e1", {model("sonnet", 200000), model("haiku", 100000)}));
    save(endpoint("e2", {model("small", 120000)}));
    add_transition_session("s1", "e1", "sonnet", "native-1");
  }

  static ApiModel model(std::string id, std::uint64_t window, bool active = true) {
    ApiModel m;
    m.id = std::move(id);
    m.name = m.id + " name";
    m.context_window = window;
    m.is_active = active;
    return m;
  }
  static ApiEndpoint endpoint(std::string id, std::vector<ApiModel> models) {
    ApiEndpoint e;
    e.id = std::move(id);
    e.name = "endpoint " + e.id;
    e.url = "https://" + e.id + ".example/v1";
    e.api_key = "stored-key-" + e.id;
    e.status = "ok";
    e.models = std::move(models);
    e.default_model = e.models.empty() ? "" : e.models.front().id;
    e.default_subagent_model = "haiku";
    return e;
  }
  void save(const ApiEndpoint& e) {
    Status s = await(db->run([e](db::Connection& c) { return db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  void add_transition_session(const std::string& id, const std::string& endpoint_id,
                              const std::string& model_id, const std::string& native) {
    sql("INSERT INTO sessions (id, title, project_path, endpoint_id, model, acp_session_id) VALUES ('" +
        id + "', 't', '/p', '" + endpoint_id + "', '" + model_id + "', '" + native + "')");
  }

  // A job on the database thread, awaited.
  template <class F>
  auto on_conn(F f) {
    return await(db->run(std::move(f)));
  }

  // A transition of s1 built from the stored endpoints, in phase preparing.
  ContextTransition transition(const std::string& target_endpoint = "e1",
                               const std::string& target_model = "haiku",
                               const std::string& native = "native-1") {
    auto selections = await(resolve_context_selections(db, "e1", "sonnet", target_endpoint, target_model));
    EXPECT_TRUE(selections.ok()) << selections.error().text();
    ContextTransition t;
    if (selections.ok()) {
      t.source = selections->source;
      t.target = selections->target;
    }
    t.native_session_id = native;
    return t;
  }

  Result<State> begin(const std::optional<ContextTransition>& t, const std::string& op = "op1") {
    return await(begin_compaction_maintenance(db, op, "s1", compaction_request_fingerprint("/compact"), t));
  }

  // Opened and bound to the source runtime "7" (the state after the drive's owner binding).
  State bound(const std::string& op = "op1") {
    auto begun = begin(transition(), op);
    EXPECT_TRUE(begun.ok()) << begun.error().text();
    auto state = await(bind_compaction_owner(db, op, "7", run_store::ExecutionOwner{}, 1));
    EXPECT_TRUE(state.ok()) << state.error().text();
    return state.ok() ? *state : State{};
  }

  // One manual compaction notice of the operation on runtime "7".
  Result<State> notice(Kind kind, std::uint64_t seq, const std::string& op = "op1") {
    CompactionObservation o;
    o.event.kind = kind;
    o.operation_id = op;
    o.session_id = "s1";
    o.instance_id = "7";
    o.observed_at = "2026-01-01T00:00:00+00:00";
    // One operation per generation of the runtime: "op<n>" is generation n.
    o.generation = op.size() > 2 && op.find_first_not_of("0123456789", 2) == std::string::npos
                       ? std::stoull(op.substr(2))
                       : 1;
    o.source_sequence = seq;
    o.mode = CompactionMode::manual;
    return await(record_maintenance_compaction(db, o));
  }

  // "/compact" sent and the agent's notices up to `last` (started, succeeded, boundary, fence in
  // this order), then the request's end: with all four the transition reaches checking.
  State compacted(std::vector<Kind> kinds = {Kind::started, Kind::succeeded, Kind::boundary, Kind::fence},
                  const std::string& op = "op1") {
    bound(op);
    auto sent = await(mark_compaction_dispatched(db, op, "7"));
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    std::uint64_t seq = 0;
    for (Kind k : kinds) {
      auto n = notice(k, ++seq, op);
      EXPECT_TRUE(n.ok()) << n.error().text();
    }
    auto ended = await(end_compaction_request(db, op, "7", false));
    EXPECT_TRUE(ended.ok()) << ended.error().text();
    return ended.ok() ? *ended : State{};
  }

  // Rewrites the stored record as `change` says, through the store's own save (revision + 1):
  // for states the application reaches only through other components.
  State rewrite(const std::function<void(CompactionMaintenance&)>& change, const std::string& op = "op1") {
    auto r = on_conn([op, change](db::Connection& c) -> Result<State> {
      auto loaded = load_compaction_maintenance(c, op);
      if (!loaded) return std::move(loaded).error();
      CompactionMaintenance m = std::move(**loaded);
      change(m);
      if (Status s = save_compaction_maintenance(c, m); !s) return std::move(s).error();
      return maintenance_with_operation(c, std::move(m));
    });
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : State{};
  }

  State stored(const std::string& op = "op1") {
    auto r = await(compaction_maintenance_state(db, op));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : State{};
  }

  static std::string text_of(const Result<State>& r) { return r.ok() ? "ok" : r.error().text(); }
  static std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().text(); }

  std::string selection_of(const std::string& session = "s1") {
    return sql_text("SELECT coalesce(endpoint_id,'-') || '/' || model FROM sessions WHERE id='" + session + "'");
  }
  std::string pause_of(const std::string& session = "s1") {
    return sql_text("SELECT queue_paused || ':' || coalesce(queue_pause_reason,'-') || ':' || queue_revision "
                    "FROM sessions WHERE id='" + session + "'");
  }
};

}  // namespace corvane::services::compaction::test
