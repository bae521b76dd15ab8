// A session's selection change against a real database and a fake pool: live switches that
// answer, refuse or stall, instances that change during a wait, reload records, preparation
// tokens, and the connection pool's one reservation table.
#include <gtest/gtest.h>

#include <functional>

#include "acp/ledger/pool.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/session_selection.h"
#include "support/pool_test_peer.h"

namespace corvane::services::endpoints {
namespace session_selection_test {

struct Detached : DetachedRuntime {
  explicit Detached(std::uint64_t id) : id(id) {}
  std::uint64_t instance_id() const override { return id; }
  Task<void> dispose() override { co_return; }
  std::uint64_t id;
};

struct FakeToken : PreparationToken {
  bool valid = true;
  int claims = 0;
  std::function<void()> during_claim;  // runs inside the row write
  Status claim() override {
    ++claims;
    if (during_claim) during_claim();
    if (!valid) return Error::from_text(kPreparationInvalidated);
    return {};
  }
};

// The pool state the selection operations see, and what they did to it.
// One test drives one operation at a time, so the state needs no lock of its own.
struct PoolState {
  std::optional<Error> admission;
  bool reserved = true;
  std::optional<std::string> key = "run-1";
  std::optional<std::string> endpoint, model;
  std::optional<std::uint64_t> instance;
  SessionReloadState reload;
  bool has_reload = false;
  std::shared_ptr<FakeToken> token;
  std::optional<ProjectAssociation> project;
  std::vector<PendingReloadContext> pending;
  std::vector<std::string> reload_requests;
  std::vector<std::uint64_t> removed, disposed;
  std::vector<std::string> switched_to;
  // The live switch: its answer, a stall, and a change made while it waits.
  Status switch_answer;
  bool switch_stalls = false;
  std::function<void(PoolState&)> during_switch;
};

class FakeSwitchPool : public SwitchPool, public SwitchGuard {
 public:
  explicit FakeSwitchPool(PoolState& s) : s_(s) {}
  SwitchSnapshot snap;
  // What the connection looks like when the check's final step runs (set: replaced).
  std::optional<std::uint64_t> instance_at_finish;
  std::vector<std::string> calls;

  Task<Result<SwitchSnapshot>> begin(const std::string&, const std::string&, bool) override {
    calls.push_back("begin");
    co_return snap;
  }
  Task<Status> confirm_ready(const std::string&) override { co_return Status{}; }
  Task<Status> recheck(const std::string&, const SwitchSnapshot&, std::string_view) override {
    co_return Status{};
  }
  ContextChannel* channel(const std::string&) override { return nullptr; }
  SwitchGuard& guard() override { return *this; }
  Task<Status> check(std::string_view, std::optional<std::uint64_t>, std::uint64_t) override {
    co_return Status{};
  }
  Task<Status> retire(const std::string&, std::uint64_t id) override {
    calls.push_back("retire " + std::to_string(id));
    co_return Status{};
  }
  Task<Result<std::optional<std::uint64_t>>> finish(const std::string&, const SwitchSnapshot&,
                                                    std::optional<std::uint64_t> c) override {
    calls.push_back("finish");
    if (c && s_.instance == c) s_.instance.reset();  // the retired connection leaves the pool
    if (instance_at_finish) s_.instance = instance_at_finish;
    co_return c;
  }

 private:
  PoolState& s_;
};

class FakeLocked : public LockedSelectionPool {
 public:
  FakeLocked(PoolState& s, AsyncMutex::Guard g) : s_(s), g_(std::move(g)) {}
  Status check_reload_admission(const std::string&) override {
    return s_.admission ? Status(*s_.admission) : Status{};
  }
  bool holds_run_reservation(const std::string&) override { return s_.reserved; }
  std::optional<std::string> reservation_key(const std::string&) override { return s_.key; }
  std::optional<std::string> session_endpoint(const std::string&) override { return s_.endpoint; }
  std::optional<std::string> session_model(const std::string&) override { return s_.model; }
  void set_session_endpoint(const std::string&, const std::string& id) override { s_.endpoint = id; }
  void set_session_model(const std::string&, const std::string& id) override { s_.model = id; }
  std::optional<std::uint64_t> session_instance(const std::string&) override { return s_.instance; }
  SessionReloadState runtime_reload_status(const std::string&) override { return s_.reload; }
  bool has_reload_state(const std::string&) override { return s_.has_reload; }
  std::shared_ptr<PreparationToken> model_selection_token(const std::string&) override { return s_.token; }
  std::optional<ProjectAssociation> project_association(const std::string&) override { return s_.project; }
  std::optional<ProjectAssociation> pending_reload_project(const std::string& sid) override {
    for (const auto& p : s_.pending)
      if (p.session_id == sid) return p.project;
    return std::nullopt;
  }
  void replace_pending_reload_context(PendingReloadContext e) override {
    std::erase_if(s_.pending, [&](const PendingReloadContext& p) { return p.session_id == e.session_id; });
    s_.pending.push_back(std::move(e));
  }
  void request_session_reload(const std::string& sid, std::string_view source) override {
    s_.reload_requests.push_back(sid + " " + std::string(source));
  }
  DetachedRuntimePtr remove_connection(const std::string&) override {
    if (!s_.instance) return nullptr;
    s_.removed.push_back(*s_.instance);
    return std::make_shared<Detached>(*std::exchange(s_.instance, std::nullopt));
  }
  Task<Status> switch_model(const std::string&, std::string model_id) override {
    s_.switched_to.push_back(model_id);
    return answer(s_);
  }

 private:
  static Task<Status> answer(PoolState& s) {
    if (s.switch_stalls) co_await sleep(std::chrono::seconds(30));
    if (s.during_switch) s.during_switch(s);
    co_return s.switch_answer;
  }
  PoolState& s_;
  AsyncMutex::Guard g_;
};

class FakePool : public SelectionPool {
 public:
  PoolState s;
  FakeSwitchPool capacity{s};
  Task<std::unique_ptr<LockedSelectionPool>> lock() override {
    auto g = co_await mu_.lock();
    co_return std::make_unique<FakeLocked>(s, std::move(g));
  }
  Task<void> remove_instance_and_dispose(std::string, std::uint64_t id) override {
    if (s.instance == id) s.instance.reset();
    s.disposed.push_back(id);
    co_return;
  }
  SwitchPool& capacity_pool() override { return capacity; }

 private:
  AsyncMutex mu_;
};

class Selection : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    add_session("s", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
    sql("UPDATE sessions SET endpoint_id = 'e', model = 'm' WHERE id = 's'");
    pool.s.endpoint = "e";
    pool.s.model = "m";
    timeouts.set(kLiveSwitchTimeoutName, std::chrono::milliseconds(50));
  }
  StoredSessionBinding binding() {
    auto b = await(db->run([](db::Connection& c) { return load_stored_binding(c, "s"); }));
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : StoredSessionBinding{};
  }
  SelectionOutcome apply(const std::string& endpoint, const std::string& model) {
    return await(apply_model_selection(pool, *db, "s", binding(), endpoint, model, timeouts));
  }
  SelectionOutcome persist(const std::string& endpoint, const std::string& model, bool checked) {
    return await(persist_session_selection(pool, *db, "s", endpoint, model, binding(), checked, timeouts));
  }
  std::string row() { return sql_text("SELECT endpoint_id || '/' || model FROM sessions WHERE id = 's'"); }
  // An endpoint whose one model has this window, so the capacity check asks the pool.
  void add_endpoint(const std::string& id, const std::string& model, std::uint64_t window) {
    ApiEndpoint e;
    e.id = id;
    e.name = id;
    e.url = "https://x.test";
    e.api_key = "k";
    e.status = "unverified";
    ApiModel m;
    m.id = model;
    m.name = model;
    m.context_window = window;
    m.is_active = true;
    e.models.push_back(m);
    auto codec = db->credentials_ptr();
    ASSERT_TRUE(await(db->run([codec, e](db::Connection& c) { return save_endpoint(c, *codec, e, false); })).ok());
  }

  FakePool pool;
  Timeouts timeouts;
};

TEST_F(Selection, TargetInForceWritesWithoutCheckOrRebuild) {
  auto r = persist("e", "m", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(pool.capacity.calls.empty());
  EXPECT_EQ(row(), "e/m");
  EXPECT_EQ(pool.s.endpoint, "e");
}

TEST_F(Selection, PlainSessionSwitchesModelInPlace) {
  pool.s.instance = 4;
  auto r = apply("e", "m2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(pool.s.switched_to, std::vector<std::string>{"m2"});
  EXPECT_EQ(row(), "e/m2");
  EXPECT_EQ(pool.s.model, "m2");
  EXPECT_EQ(pool.s.instance, 4u);
  EXPECT_TRUE(pool.s.removed.empty());
  EXPECT_TRUE(pool.s.reload_requests.empty());
}

TEST_F(Selection, RebuildRemovesConnectionOrRequestsReload) {
  struct Case {
    const char* name;
    bool expert;
    std::string endpoint, model;
    bool has_reload;
    std::optional<ProjectAssociation> own, pending;
    std::string want_error;  // empty: success
    bool want_removed, want_reload;
  } cases[] = {
      {"other endpoint, no reload record", false, "e2", "m", false, {}, {}, "", true, false},
      {"expert, other model, no reload record", true, "e", "m2", false, {}, {}, "", true, false},
      {"expert, reload record with project", true, "e", "m2", true, ProjectAssociation{"/p", true}, {}, "", false, true},
      {"reload record, project from pending entry", false, "e2", "m", true, {}, ProjectAssociation{"/q", false}, "", false, true},
      {"reload record without project", false, "e2", "m", true, {}, {}, std::string(kReloadContextMissing), false, false},
  };
  // An expert session's row as the binding reads it: its project folder and a frozen copy of it.
  const std::string project = std::filesystem::canonical(dir.path()).string();
  const std::string copy = R"({"id":"x","projectPath":")" + project +
                           R"(","name":"n","role":"","skillIds":[],"mcpIds":[],"rules":""})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("UPDATE sessions SET endpoint_id = 'e', model = 'm', project_path = '" + project + "', expert_profile_id = " +
        std::string(c.expert ? "'x'" : "NULL") + ", expert_snapshot_json = " + (c.expert ? "'" + copy + "'" : "NULL"));
    pool.s.endpoint = "e";
    pool.s.model = "m";
    pool.s.instance = 7;
    pool.s.removed.clear();
    pool.s.reload_requests.clear();
    pool.s.switched_to.clear();
    pool.s.has_reload = c.has_reload;
    pool.s.project = c.own;
    pool.s.pending = {PendingReloadContext{"other", {"/o", false}, "e", "m"}};
    if (c.pending) pool.s.pending.push_back(PendingReloadContext{"s", *c.pending, "old", "old"});
    auto r = apply(c.endpoint, c.model);
    EXPECT_TRUE(pool.s.switched_to.empty());  // no live switch for a rebuild
    EXPECT_EQ(row(), c.endpoint + "/" + c.model);
    EXPECT_EQ(pool.s.endpoint, c.endpoint);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r != nullptr, c.want_removed);
    if (*r) EXPECT_EQ((*r)->instance_id(), 7u);
    if (c.want_reload) {
      EXPECT_EQ(pool.s.reload_requests, std::vector<std::string>{"s session_selection_changed"});
      const PendingReloadContext want{"s", c.own ? *c.own : *c.pending, c.endpoint, c.model};
      EXPECT_EQ(pool.s.pending, (std::vector<PendingReloadContext>{{"other", {"/o", false}, "e", "m"}, want}));
    } else {
      EXPECT_TRUE(pool.s.reload_requests.empty());
    }
  }
}

TEST_F(Selection, ReloadUnderWayOrFailedLeavesTheConnection) {
  struct Case {
    SessionReloadPhase snapshot_status;
    std::function<void(PoolState&)> meanwhile;  // during the row write
  } cases[] = {
      {SessionReloadPhase::failed, nullptr},
      {SessionReloadPhase::ready, [](PoolState& s) { s.reload.status = SessionReloadPhase::pending; }},
      {SessionReloadPhase::ready, [](PoolState& s) { s.reload.generation = 9; }},
  };
  for (auto& c : cases) {
    sql("UPDATE sessions SET endpoint_id = 'e', model = 'm'");
    pool.s.endpoint = "e";
    pool.s.instance = 7;
    pool.s.reload = {c.snapshot_status, 1, std::nullopt};
    pool.s.token = std::make_shared<FakeToken>();
    pool.s.token->during_claim = [&, f = c.meanwhile] {
      if (f) f(pool.s);  // the write runs while the operation holds no pool lock
    };
    auto r = apply("e2", "m");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_EQ(pool.s.instance, 7u);
    EXPECT_TRUE(pool.s.switched_to.empty());
    EXPECT_EQ(row(), "e2/m");
  }
}

TEST_F(Selection, LiveSwitchFailures) {
  struct Case {
    const char* name;
    Status answer;
    bool stalls;
    std::string want;
    bool disposed;
  } cases[] = {
      {"too large keeps the instance", Error::plain("CONTEXT_WINDOW_TOO_LARGE: 太大"), false,
       "CONTEXT_WINDOW_TOO_LARGE: 太大", false},
      {"worker error disposes", Error::plain("set_model refused"), false, "set_model refused", true},
      {"stall past the limit", Status{}, true, std::string(kSwitchAckLost) + kDeadlineElapsed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool.s.instance = 4;
    pool.s.disposed.clear();
    pool.s.switch_answer = c.answer;
    pool.s.switch_stalls = c.stalls;
    const auto started = std::chrono::steady_clock::now();
    auto r = apply("e", "m2");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(pool.s.disposed, c.disposed ? std::vector<std::uint64_t>{4} : std::vector<std::uint64_t>{});
    EXPECT_EQ(row(), "e/m");  // nothing written
    EXPECT_EQ(pool.s.model, "m");
  }
}

// The installed agent lists only the endpoint models its native program knows for the model it
// started on; a switch to another is not refused: the runtime goes, and the selection is stored
// for the next prompt's agent, which starts on it.
TEST_F(Selection, AModelTheRunningAgentDoesNotListGivesUpItsRuntime) {
  pool.s.instance = 4;
  pool.s.switch_answer = Error::plain(
      "MODEL_CONFIRMATION_FAILED: 请根据原生错误核对端点、访问权限或网络；未提交目标选择。 原生错误（已脱敏）：Invalid "
      "params: Invalid value for config option model: m2");
  auto r = apply("e", "m2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(pool.s.switched_to, std::vector<std::string>{"m2"});
  EXPECT_EQ(pool.s.disposed, std::vector<std::uint64_t>{4});
  EXPECT_EQ(row(), "e/m2");
  EXPECT_EQ(pool.s.model, "m2");
}

TEST_F(Selection, CancelledWhileTheSwitchWaits) {
  timeouts.set(kLiveSwitchTimeoutName, std::chrono::seconds(30));
  pool.s.instance = 4;
  pool.s.switch_stalls = true;
  const auto started = std::chrono::steady_clock::now();
  auto r = await(timeout(std::chrono::milliseconds(30),
                         apply_model_selection(pool, *db, "s", binding(), "e", "m2", timeouts)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kDeadlineElapsed);
  EXPECT_EQ(row(), "e/m");
  // The pool's lock was not left behind.
  pool.s.switch_stalls = false;
  EXPECT_TRUE(apply("e", "m2").ok());
}

TEST_F(Selection, InstanceChangesDuringAWait) {
  // Replaced while the live switch was waiting.
  pool.s.instance = 4;
  pool.s.during_switch = [](PoolState& s) { s.instance = 5; };
  auto r = apply("e", "m2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kSwitchInstanceChanged);
  EXPECT_EQ(row(), "e/m");
  // Replaced while the row was written: the row stays written, the pool is not touched.
  pool.s.during_switch = nullptr;
  pool.s.instance = 4;
  pool.s.token = std::make_shared<FakeToken>();
  pool.s.token->during_claim = [&] { pool.s.instance = 6; };
  r = apply("e", "m3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kChangedDuringWrite);
  EXPECT_EQ(row(), "e/m3");
  EXPECT_EQ(pool.s.model, "m");
  EXPECT_EQ(pool.s.disposed, std::vector<std::uint64_t>{4});  // the switched instance goes
  // A connection that went away during the write is accepted.
  pool.s.instance = 4;
  pool.s.token->during_claim = [&] { pool.s.instance.reset(); };
  r = persist("e", "m4", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(pool.s.model, "m4");
}

TEST_F(Selection, RefusedBeforeAnyChange) {
  pool.s.reserved = false;
  auto r = apply("e", "m2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kReservationMissing);
  r = persist("e", "m2", true);
  EXPECT_EQ(r.error().text(), kReservationMissing);
  pool.s.reserved = true;
  pool.s.admission = Error::from_text("ACP_RUNTIME_RELOADING: 当前会话正在切换实例");
  r = persist("e", "m2", true);
  EXPECT_EQ(r.error().text(), "ACP_RUNTIME_RELOADING: 当前会话正在切换实例");
  EXPECT_EQ(row(), "e/m");
  EXPECT_EQ(pool.s.model, "m");
}

TEST_F(Selection, RowWriteRefusals) {
  // The row changed since the caller read it.
  StoredSessionBinding stale = binding();
  sql("UPDATE sessions SET model = 'other'");
  auto r = await(persist_session_selection(pool, *db, "s", "e", "m2", stale, true, timeouts));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kSessionConfigChanged);
  // A spent preparation token.
  pool.s.token = std::make_shared<FakeToken>();
  pool.s.token->valid = false;
  r = persist("e", "m2", true);
  EXPECT_EQ(r.error().text(), kPreparationInvalidated);
  EXPECT_EQ(row(), "e/other");
  EXPECT_EQ(pool.s.model, "m");
  pool.s.token.reset();
  // An archived session, after a live switch: the switched instance is disposed.
  sql("UPDATE sessions SET archived_at = datetime('now')");
  pool.s.instance = 3;
  r = apply("e", "m2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kSelectionSessionGone);
  EXPECT_EQ(pool.s.disposed, std::vector<std::uint64_t>{3});
  // A missing session.
  auto missing = await(db->run([](db::Connection& c) { return load_stored_binding(c, "nope"); }));
  EXPECT_EQ(missing.error().text(), kBindingSessionMissing);
}

TEST_F(Selection, CapacityCheckRetirementIsExpected) {
  add_endpoint("e2", "mid", 99999);
  pool.capacity.snap.idle_candidate = 7;
  pool.capacity.snap.expected_instance = 7;
  // No history: the idle connection is retired, and its absence is what the write expects.
  pool.s.instance = 7;
  auto r = persist("e2", "mid", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(pool.capacity.calls, (std::vector<std::string>{"begin", "retire 7", "finish"}));
  EXPECT_EQ(row(), "e2/mid");
  EXPECT_FALSE(*r);  // nothing left to remove
  // Another instance turned up while the check ran.
  sql("UPDATE sessions SET endpoint_id = 'e', model = 'm'");
  pool.s.endpoint = "e";
  pool.s.model = "m";
  pool.s.instance = 7;
  pool.capacity.instance_at_finish = 8;
  r = persist("e2", "mid", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kChangedDuringCapacityCheck);
  EXPECT_EQ(row(), "e/m");
  // The check's own refusal ends the operation.
  pool.capacity.instance_at_finish.reset();
  sql("INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, checkpoint_json) "
      "VALUES ('o', 's', 1, '{}')");
  pool.s.instance = 7;
  r = persist("e2", "mid", false);
  EXPECT_EQ(r.error().text(), kCompactFirst);
}

// The connection pool keeps one reservation table: what the run commands reserve is what the
// selection operations see, and the pool's resolution binds the session's endpoint.
TEST_F(Selection, TheConnectionPoolKeepsOneReservationTable) {
  auto shared = acp::AcpPool::create(rt.executor());
  run_store::ExecutionPool& runs = *shared;
  SelectionPool& pool = *shared->selection_pool();
  auto run = [&](const std::string& model) {
    return await(apply_model_selection(pool, *db, "s", binding(), "e2", model, timeouts));
  };
  auto locked = [&](auto f) {
    auto lock = await(shared->lock());
    return f(AcpPoolTestPeer::manager(shared));
  };
  EXPECT_EQ(run("m2").error().text(), acp::kStartupRecoveryPending) << "admissions start blocked";
  ASSERT_TRUE(locked([&](auto&) { return runs.reconcile_startup_reservations({}, {}); }).ok());
  EXPECT_EQ(run("m2").error().text(), kReservationMissing);
  ASSERT_TRUE(locked([&](auto&) { return runs.reserve_startup_run("s", "run-1"); }).ok());
  EXPECT_FALSE(locked([&](auto&) { return runs.reserve_startup_run("s", "run-2"); }).ok());
  auto r = run("m2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(row(), "e2/m2");
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_endpoint("s"); }), "e2");
  // With history and a small target nobody can confirm the fit.
  add_endpoint("e2", "mid", 99999);
  sql("UPDATE sessions SET acp_session_id = 'acp-1'");
  EXPECT_EQ(run("mid").error().text(), kCompactFirst);
  EXPECT_TRUE(locked([&](auto&) { return runs.finish_run("s", "run-1"); }));
  EXPECT_EQ(run("m3").error().text(), kReservationMissing);

  // The pool's resolution binds the stored endpoint with its stored model while it is offered.
  ApiEndpoint ep;
  ep.id = "e2";
  ApiModel m;
  m.id = "mid";
  m.is_active = true;
  ep.models = {m};
  auto resolve = [&](const std::string& session, acp::AcpConnectionManager::SelectionInputs in) {
    return locked([&](acp::AcpConnectionManager& mgr) { return mgr.resolve_session_selection(session, in); });
  };
  auto resolved = resolve("t", {{ep}, std::nullopt, "e2", "mid"});
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, "e2");
  EXPECT_EQ(locked([](acp::AcpConnectionManager& mgr) { return mgr.session_model("t"); }), "mid");
  ASSERT_TRUE(resolve("u", {{ep}, std::nullopt, "e2", "gone"}).ok());
  EXPECT_FALSE(locked([](acp::AcpConnectionManager& mgr) { return mgr.session_model("u"); }));
  // A bound endpoint that was deleted is reported, never replaced by another.
  EXPECT_EQ(resolve("t", {}).error().text(), kBoundEndpointGone);
}

// A model picked before a session's first message is applied while its saved input is being
// prepared, before the input has a run: the dispatch preparation bound to that input holds the
// session for the switch. Once the preparation ends the session is no longer held.
TEST_F(Selection, APickBeforeTheFirstMessageAppliesUnderTheInputsPreparation) {
  auto shared = acp::AcpPool::create(rt.executor());
  AcpPoolTestPeer::manager(shared).startup_recovery_pending = false;
  SelectionPool& pool = *shared->selection_pool();
  add_endpoint("e", "m", 200000);
  add_endpoint("e2", "small", 100000);
  auto run = [&](const std::string& model) {
    return await(apply_model_selection(pool, *db, "s", binding(), "e2", model, timeouts));
  };
  std::optional<acp::PreparationGuard> guard;
  {
    auto lock = await(shared->lock());
    acp::AcpConnectionManager& m = AcpPoolTestPeer::manager(shared);
    ASSERT_TRUE(m.check_input_admission("s").ok());
    acp::InputReservation r;
    r.session_id = "s";
    r.input_id = "first";
    r.endpoint_id = "e2";
    r.model_id = "small";
    r.dispatch_input = "first";
    m.record_input_reservation(r);
    auto g = m.begin_dispatch_preparation("s", acp::ProjectPath{"/p", false}, std::string("e2"));
    ASSERT_TRUE(g.ok()) << g.error().text();
    guard.emplace(std::move(*g));
    ASSERT_TRUE(m.bind_input_preparation("s", *guard, "first").ok());
  }
  auto r = run("small");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(row(), "e2/small");
  guard.reset();
  EXPECT_EQ(run("small").error().text(), kReservationMissing);
}

}  // namespace session_selection_test
}  // namespace corvane::services::endpoints
