// The run-aware pieces of dispatch against a real database file and the real pool, without an
// agent: binding a run to an instance, the lease check before the hand-off, the repeat lookup,
// the retry-policy road's refusals (no run is left open by one) and the owner probe of legs.
#include <gtest/gtest.h>

#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "chat/dispatch/chat_request.h"
#include "chat/dispatch/input_dispatch.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/admission.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::chat::dispatch {
namespace run_binding_test {

using nlohmann::json;
using services::run_store::RunCheckpoint;
using services::run_store::RunPhase;

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().text(); }

// What the managed road hands over with a run: its project, content, blocks and Auto.
services::chat_dispatch::PromptRequest prompt(std::string content, std::optional<json> blocks = std::nullopt,
                                              bool auto_model = false) {
  services::chat_dispatch::PromptRequest p;
  p.project_path = "/p";
  p.content = std::move(content);
  p.blocks = std::move(blocks);
  p.selection.auto_model = auto_model;
  return p;
}
template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

class RunBinding : public services::run_store::RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    s.db = db;
    s.runs = std::make_shared<services::run_store::RunStore>(db);
    s.pool = acp::AcpPool::create(rt.executor());
    s.runtime = &rt;
    {
      auto lock = await(s.pool->lock());
      ASSERT_TRUE(s.pool->reconcile_startup_reservations({}, {}).ok());
    }
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't');"
        "INSERT INTO messages (id, session_id, role, content, tokens_used, created_at) VALUES "
        "('m1', 's1', 'user', 'hello', 0, '2026-12-17T07:00:00+00:00'),"
        "('m2', 's1', 'user', 'again', 0, '2026-12-17T07:00:01+00:00')");
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "e";
    e.url = "https://example.invalid";
    services::ApiModel text_only;
    text_only.id = "sonnet";
    text_only.is_active = true;
    services::ApiModel other = text_only;
    other.id = "opus";
    e.models = {text_only, other};
    Status saved = await(db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  RunCheckpoint admit(const std::string& input, bool auto_model = false) {
    services::run_store::RunAdmission a{"s1", input, "e1", "sonnet", input, services::run_store::RunOrigin::local_ui, auto_model};
    auto r = await(services::run_store::admit_run(db, a, true));
    EXPECT_TRUE(r.ok()) << text_of(r);
    return r.ok() ? *r : RunCheckpoint{};
  }
  void pool_entry(std::uint64_t instance, acp::AcpRuntimeHandle::Kind kind = acp::AcpRuntimeHandle::Kind::mock) {
    auto h = std::make_shared<acp::AcpRuntimeHandle>();
    h->kind = kind;
    h->instance_id = instance;
    auto lock = await(s.pool->lock());
    (void)AcpPoolTestPeer::manager(s.pool).remove_connection("s1");
    ASSERT_TRUE(AcpPoolTestPeer::manager(s.pool).store_connection("s1", h));
  }

  chat::dispatch::DispatchServices s;
};

TEST_F(RunBinding, ARunIsBoundOnlyToTheSessionsCurrentInstanceAndOnlyOnce) {
  RunCheckpoint run = admit("m1");
  // No connection, then another instance: nothing written.
  EXPECT_EQ(text_of(await(bind_run_instance(s, "s1", 7, run))), "RUN_INSTANCE_CHANGED");
  pool_entry(8);
  EXPECT_EQ(text_of(await(bind_run_instance(s, "s1", 7, run))), "RUN_INSTANCE_CHANGED");
  EXPECT_EQ(load(run.run_id).revision, run.revision);
  // A live agent whose process group is not known yet cannot own a run.
  pool_entry(9, acp::AcpRuntimeHandle::Kind::live);
  EXPECT_EQ(text_of(await(bind_run_instance(s, "s1", 9, run))), "RUN_JOB_NOT_READY");

  pool_entry(0);
  auto bound = await(bind_run_instance(s, "s1", 0, run));
  ASSERT_TRUE(bound.ok()) << text_of(bound);
  EXPECT_EQ(bound->lease.instance_id, "0");
  EXPECT_EQ(bound->step_offset, 0u);
  EXPECT_FALSE(bound->continues_run);
  EXPECT_FALSE(bound->handoff_from);
  EXPECT_EQ(load(run.run_id).phase, RunPhase::running);
  // The same checkpoint again is stale; the current one is already running.
  EXPECT_EQ(text_of(await(bind_run_instance(s, "s1", 0, run))), "RUN_STALE: 执行记录已更新或需要恢复");
  EXPECT_EQ(text_of(await(bind_run_instance(s, "s1", 0, load(run.run_id)))), "RUN_BUSY: 不可重复派发");

  // The lease check before the hand-off: the bound leg passes, a replaced one does not.
  EXPECT_EQ(text_of(await(chat::dispatch::check_dispatch_lease(*s.runs, bound->lease))), "ok");
  services::run_store::RunLease other = bound->lease;
  other.leg_id = "another";
  EXPECT_EQ(text_of(await(chat::dispatch::check_dispatch_lease(*s.runs, other))), std::string(chat::dispatch::kLeaseNotSent));
}

TEST_F(RunBinding, TheRepeatLookupAnswersTheRunOnlyForItsOwnSelection) {
  auto none = await(chat::dispatch::load_dispatch_state(db, "s1", "m1", "sonnet", "e1", false));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(text_of(await(chat::dispatch::load_dispatch_state(db, "s1", "unsaved", "sonnet", "e1", false))),
            std::string(chat::dispatch::kInputLookupFailed));
  RunCheckpoint run = admit("m1");
  auto found = await(chat::dispatch::load_dispatch_state(db, "s1", "m1", "sonnet", "e1", false));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->run_id, run.run_id);
  struct Case {
    const char* model;
    const char* endpoint;
    bool auto_model;
  };
  for (const Case& c : {Case{"opus", "e1", false}, Case{"sonnet", "e2", false}, Case{"sonnet", "e1", true}})
    EXPECT_EQ(text_of(await(chat::dispatch::load_dispatch_state(db, "s1", "m1", c.model, c.endpoint, c.auto_model))),
              std::string(chat::dispatch::kInputBoundElsewhere))
        << c.model << " " << c.endpoint << " " << c.auto_model;
}

TEST_F(RunBinding, ARefusedDispatchClosesTheRunAsNotSentSoTheSessionNeverSticks) {
  // The session was never admitted, so its run reservation cannot be taken.
  RunCheckpoint run = admit("m1");
  auto refused = await(dispatch_with_retry_policy(s, prompt("hello"), run));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "RUN_NOT_SENT: RUN_RESERVATION_MISMATCH: 发送预留已变更");
  RunCheckpoint closed = load(run.run_id);
  EXPECT_EQ(closed.phase, RunPhase::closed);
  ASSERT_TRUE(closed.terminal);
  EXPECT_EQ(closed.terminal->reason, services::run_store::RunTerminalReason::not_sent);
  // Handed over again: no longer preparing, nothing is done.
  auto again = await(dispatch_with_retry_policy(s, prompt("hello"), closed));
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ((*again)->revision, closed.revision);

  // An Auto run with a picture whose model takes none: its policy is refused, the run closed.
  RunCheckpoint auto_run = admit("m2", true);
  {
    auto lock = await(s.pool->lock());
    ASSERT_TRUE(AcpPoolTestPeer::manager(s.pool).admit_session_work("s1").ok());
  }
  const json picture = json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", "AA=="}}});
  auto no_images =
      await(dispatch_with_retry_policy(s, prompt("look", picture, true), auto_run));
  ASSERT_FALSE(no_images.ok());
  EXPECT_EQ(no_images.error().text(), "RUN_NOT_SENT: AUTO_MODEL_CAPABILITY_CHANGED");
  EXPECT_EQ(load(auto_run.run_id).phase, RunPhase::closed);
  auto lock = await(s.pool->lock());
  EXPECT_FALSE(AcpPoolTestPeer::manager(s.pool).reservation_key("s1"));
}

TEST_F(RunBinding, TheOwnerProbeChecksOnlyDispatchedLegs) {
  RunCheckpoint run = admit("m1");
  run.legs.resize(3);
  for (std::size_t i = 0; i < run.legs.size(); ++i) {
    run.legs[i].leg_id = "leg" + std::to_string(i);
    run.legs[i].instance_id = std::to_string(i);
  }
  EXPECT_EQ(text_of(await(chat::dispatch::probe_run_execution_owner(rt, run, false, false))), "ok");
  run.legs[1].dispatched = true;
  EXPECT_EQ(text_of(await(chat::dispatch::probe_run_execution_owner(rt, run, false, false))),
            "RUN_RECOVERY_OWNER_UNKNOWN: 旧记录缺少可核验执行组身份");
  EXPECT_EQ(text_of(await(chat::dispatch::probe_run_execution_owner(rt, run, false, true))), "ok");
}

}  // namespace run_binding_test
}  // namespace corvane::chat::dispatch
