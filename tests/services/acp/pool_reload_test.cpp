// Reload requests and the per-session reload state: scopes, generations, phases, retries, the
// admissions they decide, selection resolution and the window form of the state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp/connection/pool.h"

namespace corvane::acp {
namespace pool_reload_test {

// Success becomes a text of its own, so comparing with an expected error fails with a readable
// message instead of reading an error that is not there.
std::string text(const Status& s) { return s ? "<ok>" : s.error().text(); }

// The turn flag is set before the handle is stored, so a request made afterwards already sees a
// streaming session as busy.
AcpRuntimeHandlePtr runtime(AcpConnectionManager& m, const std::string& session, bool streaming = false) {
  auto h = std::make_shared<AcpRuntimeHandle>();
  h->instance_id = 1;
  h->turn_active->store(streaming);
  EXPECT_TRUE(m.store_connection(session, h));
  return h;
}

std::string status_json(const AcpConnectionManager& m, const std::string& session) {
  return reload_status_json(m.runtime_reload_status(session)).dump();
}

TEST(Reloads, FreshStatusAndASessionScopeWithoutARuntime) {
  AcpConnectionManager m(AcpPoolConfig{});
  // With no request made yet the session has no entry, and the answer falls back to ready at the
  // manager's generation, still 0.
  EXPECT_EQ(status_json(m, "s"), R"({"generation":0,"status":"ready","error":null})");
  EXPECT_EQ(m.request_runtime_reload(ReloadScope::session("s"), "session_selection_changed"), 1u);
  EXPECT_EQ(status_json(m, "s"), R"({"generation":1,"status":"pending","error":null})");
  EXPECT_FALSE(m.reload_worker_running()) << "a request alone starts no worker";
  // Admitted work makes it wait for its turn.
  ASSERT_TRUE(m.admit_session_work("busy").ok());
  m.request_runtime_reload(ReloadScope::session("busy"), "x");
  EXPECT_EQ(m.runtime_reload_status("busy").status, SessionReloadPhase::waiting_for_turn);
  EXPECT_EQ(m.reload_record().status, GlobalReloadStatus::pending);
}

// The generation is one counter for the whole manager. The four requests here take 1 to 4, and a
// session in scope jumps to the newest number, skipping those that did not concern it.
TEST(Reloads, ScopesGenerationsAndSwitchesInFlight) {
  AcpConnectionManager m(AcpPoolConfig{});
  runtime(m, "a");
  // No work is admitted for b; the running turn alone is enough to make its reload wait.
  runtime(m, "b", /*streaming=*/true);
  runtime(m, "c");
  m.set_session_endpoint("a", "e1");
  m.set_session_endpoint("b", "e1");
  m.set_session_endpoint("c", "e2");
  // The verbatim prefix and the backslashes must reduce to the same path key as the plain C:/proj
  // used in the project request further down.
  m.set_project_path("c", {"\\\\?\\C:\\proj", true});
  const auto g = m.request_runtime_reload(ReloadScope::endpoint("e1"), "endpoint_save");
  EXPECT_EQ(m.runtime_reload_status("a").status, SessionReloadPhase::pending);
  EXPECT_EQ(m.runtime_reload_status("b").status, SessionReloadPhase::waiting_for_turn) << "mid-turn";
  EXPECT_EQ(m.runtime_reload_status("c").status, SessionReloadPhase::ready) << "not in scope";
  // Writes the switch straight into the record, without planning one. The next request must then
  // raise the generation of a but leave it switching, not put it back to pending.
  m.instance_switches()["a"] = InstanceSwitch{1, true};
  const auto g2 = m.request_runtime_reload(ReloadScope::endpoint("e1"), "endpoint_save");
  EXPECT_EQ(g2, g + 1);
  EXPECT_EQ(m.runtime_reload_status("a").status, SessionReloadPhase::switching);
  EXPECT_EQ(m.runtime_reload_status("a").generation, g2);
  EXPECT_EQ(m.runtime_reload_status("c").generation, g2) << "no entry: the desired generation";
  m.request_runtime_reload(ReloadScope::project({"C:/proj", true}), "project_rules");
  EXPECT_EQ(m.runtime_reload_status("c").status, SessionReloadPhase::pending) << "path keys match";
  EXPECT_EQ(m.runtime_reload_status("b").generation, g2) << "an unaffected session keeps its generation";
  m.set_capability_set("b", {"mcp-x"});
  m.request_runtime_reload(ReloadScope::capability("mcp-x"), "capability_revoked");
  // b was last touched at generation 2. The project request took 3 without reaching it, so the
  // capability request brings it to 4.
  EXPECT_EQ(m.runtime_reload_status("b").generation, g2 + 2);
}

TEST(Reloads, RequestsInvalidatePreparationsInScope) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.hold_session_gate("sw");
  m.hold_session_gate("d");
  m.hold_session_gate("out");
  // Two kinds of preparation share endpoint e1 and a third uses e2, so one request for e1 must
  // invalidate the model switch and the first dispatch and leave the last alone.
  auto sw = m.begin_model_switch_preparation("sw", {"/p", true}, std::string("e1"));
  auto d = m.begin_dispatch_preparation("d", {"/p", true}, std::string("e1"));
  auto out = m.begin_dispatch_preparation("out", {"/p", true}, std::string("e2"));
  ASSERT_TRUE(sw.ok() && d.ok() && out.ok());
  m.request_runtime_reload(ReloadScope::endpoint("e1"), "endpoint_models");
  EXPECT_EQ(text(sw->flags()->claim()), kPreparationInvalidated);
  EXPECT_EQ(text(m.check_preparation("d", *d, nullptr)), kPreparationInvalidated);
  EXPECT_FALSE(out->flags()->invalidated());
}

TEST(Reloads, RetriesAndModelSwitchAdmission) {
  AcpConnectionManager m(AcpPoolConfig{});
  EXPECT_EQ(text(m.retry_runtime_reload("never")), kReloadNotRequired);
  // An entry that is ready can be retried, whereas a session without any entry is told that no
  // reload is required.
  m.session_reloads()["r"] = SessionReloadState{SessionReloadPhase::ready, 3, std::nullopt};
  ASSERT_TRUE(m.retry_runtime_reload("r").ok());
  EXPECT_EQ(m.runtime_reload_status("r").status, SessionReloadPhase::pending);
  EXPECT_TRUE(m.reload_worker_running()) << "a retry starts the worker";

  m.session_reloads()["f"] = SessionReloadState{SessionReloadPhase::failed, 4, std::string("broke")};
  EXPECT_EQ(status_json(m, "f"), R"({"generation":4,"status":"failed","error":"broke"})");
  // While a switch is recorded the retry reports success but changes nothing, and a model switch
  // is refused. The entry is erased afterwards so that the admission below can succeed.
  m.instance_switches()["f"] = InstanceSwitch{1, true};
  ASSERT_TRUE(m.retry_runtime_reload("f").ok());
  EXPECT_EQ(m.runtime_reload_status("f").status, SessionReloadPhase::failed) << "a switch under way: no change";
  EXPECT_EQ(text(m.check_model_switch_admission("f")), kSwitchInFlight);
  m.instance_switches().erase("f");

  // A failed session admitted for its model switch may prepare it; other work is refused.
  EXPECT_EQ(text(m.check_reload_admission("f")), kRuntimeReloadFailed);
  // This check has a lasting effect when it succeeds: the failed session, refused one line
  // earlier, now passes the reload admission. The order of these calls therefore matters.
  ASSERT_TRUE(m.check_model_switch_admission("f").ok());
  EXPECT_TRUE(m.check_reload_admission("f").ok());
  EXPECT_TRUE(m.begin_model_switch_preparation("f", {"/p", true}, std::nullopt).ok());
  // Reserving the session for a run ends that exception, and the failed reload blocks work again.
  ASSERT_TRUE(m.check_run_reservation("f", "r1").ok());
  EXPECT_EQ(text(m.check_reload_admission("f")), kRuntimeReloadFailed) << "unless a run holds it";

  // A retry keeps generation 4 and clears the error text; only a new request takes a new
  // generation.
  ASSERT_TRUE(m.retry_runtime_reload("f").ok());
  EXPECT_EQ(status_json(m, "f"), R"({"generation":4,"status":"pending","error":null})");
}

TEST(Reloads, SelectionResolution) {
  using services::ApiEndpoint;
  using services::ApiModel;
  AcpConnectionManager m(AcpPoolConfig{});
  AcpConnectionManager::SelectionInputs none;
  EXPECT_EQ(m.resolve_session_selection("s", none).error().text(), services::endpoints::kNoEndpoint);
  ApiEndpoint a, b;
  a.id = "a";
  b.id = "b";
  ApiModel x;
  x.id = "x";
  b.models = {x};
  // No endpoint offers this default model, so the choice falls back to the first in the list.
  AcpConnectionManager::SelectionInputs in{{a, b}, std::string("nobody-has-it"), std::nullopt, std::nullopt};
  EXPECT_EQ(*m.resolve_session_selection("s", in), "a") << "the first endpoint";
  in.default_model = "x";
  EXPECT_EQ(*m.resolve_session_selection("t", in), "b") << "the endpoint offering the default, active or not";
  // The first resolution bound s to a, so the later change of the default model, which sends t to
  // b, does not move it.
  EXPECT_EQ(*m.resolve_session_selection("s", in), "a") << "bound";
  // A binding does not help while a reload is pending: resolution is refused until the reload is
  // done.
  m.request_runtime_reload(ReloadScope::session("s"), "x");
  EXPECT_EQ(m.resolve_session_selection("s", in).error().text(), kRuntimeReloading);
}

TEST(Reloads, ARoundEndsAppliedOrDegraded) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.request_runtime_reload(ReloadScope::session("s"), "x");
  // Removing the entry leaves no session owing a reload, so the round can end as applied at
  // generation 1.
  m.session_reloads().erase("s");
  m.ensure_reload_worker();
  m.end_reload_round();
  EXPECT_EQ(m.reload_record().status, GlobalReloadStatus::applied);
  EXPECT_EQ(m.reload_record().applied_generation, 1u);
  EXPECT_FALSE(m.reload_worker_running());
  m.request_runtime_reload(ReloadScope::session("s"), "x");
  // One failed session is enough for the round to end degraded, with the general error text on the
  // global record.
  m.session_reloads()["s"].status = SessionReloadPhase::failed;
  m.end_reload_round();
  EXPECT_EQ(m.reload_record().status, GlobalReloadStatus::degraded);
  EXPECT_EQ(m.reload_record().last_error, std::string(kDegradedReload));
  EXPECT_TRUE(m.request_extension_reload()) << "the failed session is re-armed";
  EXPECT_EQ(m.runtime_reload_status("s").status, SessionReloadPhase::pending);
}

}  // namespace pool_reload_test
}  // namespace corvane::acp
