// Compaction with a real agent child through /ipc and a real database: a manual "/compact"
// dispatched as its own worker turn and its record moved to its end (or to the uncertain record
// the user settles), and an automatic compaction inside a prompt turn recorded against its run.
// The ACP test agent reports the compaction notices; each test holds the turn where it checks.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "agent_turn_fixture.h"
#include "app/setup.h"
#include "commands/compaction_dispatch.h"
#include "support/steering_agent.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOp = "0b6c4e0a-6d1f-4c36-9f1e-3a2b1c0d9e8f";

json compaction_init() {
  return {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities",
             {{"loadSession", true},
              {"_meta",
               {{"corvaneCompaction",
                 {{"v", 1}, {"lifecycle", true}, {"manual", true}, {"fence", "native_idle"},
                  {"skipWithoutBoundary", "manual_only"}}}}}}},
            {"authMethods", corvane::test::gateway_auth()}}}};
}

// A notice of the "/compact" request in prompt 1 (manual) or of an automatic compaction in the
// turn of prompt 1, `seq` its source sequence.
json manual_notice(int seq, json event) {
  return {{"compaction",
           {{"v", 1}, {"operationId", "$prompt[1].compactionOperationId"}, {"generation", 1}, {"mode", "manual"},
            {"sourceSequence", seq}, {"observedAt", "2026-12-19T10:00:00Z"}, {"event", std::move(event)}}}};
}
json auto_notice(int seq, json event) {
  return {{"compaction",
           {{"v", 1}, {"operationId", "auto-1"}, {"generation", 1}, {"mode", "auto"}, {"sourceSequence", seq},
            {"observedAt", "2026-12-19T10:00:00Z"}, {"event", std::move(event)}}},
          {"trace", "$prompt[1].corvaneTrace"}};
}
const json kStarted = {{"kind", "started"}};
const json kSucceeded = {{"kind", "succeeded"}};
const json kBoundary = {{"kind", "boundary"}, {"before_tokens", 120000}, {"after_tokens", 9000}};
const json kFence = {{"kind", "fence"}, {"verified_skip", false}};

class Compaction : public test::AgentTurnTest {
 protected:
  // The agent's requests are handled as start-up wires them, so a permission can be answered.
  void SetUp() override {
    with_neighbours = [this](acp::worker::WorkerNeighbours& n) { n.connection_requests = request_handling(state); };
    AgentTurnTest::SetUp();
  }
  Result<json> compact(const std::string& instructions, const std::string& op = kOp) {
    spoken();
    return call("chat_compact", {{"session_id", "s1"},
                                 {"project_path", project_.string()},
                                 {"operation_id", op},
                                 {"instructions", instructions}});
  }
  // A session without messages is not compacted: s1 gets one once its agent holds the
  // conversation (a message before the agent's session would be history it cannot restore).
  void spoken() {
    if (spoken_) return;
    spoken_ = true;
    (void)call("chat_preheat", {{"session_id", "s1"}, {"project_path", project_.string()}});
    // The end of the start-up announces the connection's compaction support, whatever it is.
    EXPECT_TRUE(eventually([&] { return !events_->payloads("compaction://capability").empty(); }));
    sql("INSERT OR IGNORE INTO messages (id, session_id, role, content) VALUES ('m-earlier', 's1', 'user', 'earlier')");
  }
  bool spoken_ = false;
  json record(const std::string& op = kOp) {
    auto r = call("chat_compaction_maintenance_state", {{"session_id", "s1"}, {"operation_id", op}});
    return r.ok() ? *r : json{{"error", r.error().text()}};
  }
  bool closed() { return record()["maintenance"].value("closed", false); }
  // The window sends again once it hears the record closed; by then the session must be free.
  bool close_heard() const {
    for (const json& p : events_->payloads("compaction://maintenance"))
      if (p["maintenance"].value("closed", false)) return true;
    return false;
  }
  bool uncertain() { return record()["maintenance"].value("recoveryPending", false); }
  std::string query(const std::string& text) {
    auto job = [text](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(text, {}, [](const services::db::Row& r) { return r.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("");
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    return v.ok() ? *v : "error: " + v.error().text();
  }
  std::string queue_pause() { return query("SELECT COALESCE(queue_pause_reason,'') FROM sessions WHERE id='s1'"); }
  bool supported() {
    auto s = call("chat_compaction_supported", {{"session_id", "s1"}});
    return s.ok() && s->is_boolean() && s->get<bool>();
  }
  std::vector<json> compaction_updates() const {
    std::vector<json> out;
    for (const json& p : events_->payloads("acp://event"))
      if (p.value("type", "") == "compaction_update") out.push_back(p);
    return out;
  }
  std::size_t errors_for(const std::string& op) const {
    std::size_t n = 0;
    for (const json& p : events_->payloads("compaction://error"))
      if (p.value("operationId", "") == op && p.value("message", "") == "压缩状态尚未确认，请核对原执行") ++n;
    return n;
  }
  void release() { std::ofstream(hold_) << "go"; }
  void unconfirmed_answer(const json& answer);
  json hold() const { return {{"hold", {{"file", hold_.string()}}}}; }
  // The uncertain record the user settles: recovery pending with its text, the queue paused.
  void expect_uncertain() {
    ASSERT_TRUE(eventually([&] { return uncertain(); })) << record().dump();
    const json m = record()["maintenance"];
    EXPECT_FALSE(m["closed"].get<bool>());
    EXPECT_EQ(m["error"], "压缩执行或保存尚未确认，请核对原实例");
    EXPECT_TRUE(eventually([&] { return errors_for(kOp) >= 1; }));
    EXPECT_EQ(queue_pause(), "compaction_recovery_required");
    // A runtime whose compaction is in doubt takes no second "/compact".
    EXPECT_FALSE(supported());
  }
};

// The whole manual road: the record dispatched before the prompt, the operation recorded and
// fenced during the turn, the record closed, and the session free for the next prompt.
TEST_F(Compaction, AManualCompactionIsRecordedClosedAndTheNextPromptIsAdmitted) {
  agent({{"prompts",
          {{manual_notice(1, kStarted), manual_notice(2, kSucceeded), manual_notice(3, kBoundary),
            manual_notice(4, kFence), {{"stopReason", "end_turn"}}},
           {{{"text", "next"}}, {{"stopReason", "end_turn"}}}}}},
        compaction_init());
  auto answered = compact(" \n keep X\t ");
  ASSERT_TRUE(answered.ok()) << error_of(answered);
  EXPECT_EQ((*answered)["maintenance"]["operationId"], kOp);
  // Bound to the live runtime's process group before the hand-over.
  EXPECT_EQ((*answered)["maintenance"]["instanceId"], "1");
  EXPECT_TRUE((*answered)["maintenance"]["unixProcessGroup"].is_object());

  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  const json state = record();
  EXPECT_FALSE(state["maintenance"]["recoveryPending"].get<bool>());
  EXPECT_TRUE(state["maintenance"]["requestEnded"].get<bool>());
  EXPECT_TRUE(state["maintenance"]["error"].is_null());
  EXPECT_EQ(state["operation"]["status"], "succeeded");
  EXPECT_EQ(state["operation"]["installation"], "installed");
  EXPECT_TRUE(state["operation"]["fenced"].get<bool>());
  EXPECT_EQ(state["operation"]["afterTokens"], 9000);
  EXPECT_EQ(state["operation"]["mode"], "manual");

  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["params"]["prompt"], json::parse(R"([{"type":"text","text":"/compact keep X"}])"));
  EXPECT_EQ(prompts[0]["params"]["_meta"],
            json::parse(std::string(R"({"corvaneCompaction":{"v":1,"operationId":")") + kOp + R"("}})"));
  // Every recording went out with its revision; the last one is the fenced record.
  const auto updates = compaction_updates();
  ASSERT_GE(updates.size(), 4u);
  EXPECT_EQ(updates.back()["operation"]["revision"], state["operation"]["revision"]);
  EXPECT_TRUE(events_->payloads("compaction://error").empty());
  auto traced = [&] {
    return query("SELECT COUNT(*)||'' FROM session_trace_events WHERE event_type='compaction/update'");
  };
  EXPECT_TRUE(eventually([&] { return traced() == std::to_string(updates.size()); })) << traced();
  auto history = call("chat_compaction_list", {{"session_id", "s1"}});
  ASSERT_TRUE(history.ok()) << error_of(history);
  EXPECT_EQ(history->size(), 1u);

  ASSERT_TRUE(eventually([&] { return close_heard(); }));
  send_direct("u-next", "next turn");
  EXPECT_EQ(finish_turn("u-next"), "closed");
}

// The installed agent's own reports, as recorded: its standard compaction_update lifecycle is read
// as the request's operation, which closes the record.
TEST_F(Compaction, TheInstalledAgentsStandardReportsCloseTheRecord) {
  std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/compaction.json");
  const json recorded = json::parse(in, nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << "the recorded compaction is unreadable";
  json actions = json::array();
  for (const json& u : recorded["manual"]["updates"]) actions.push_back({{"update", u["update"]}});
  actions.push_back({{"result", recorded["manual"]["answer"]}});
  agent({{"prompts", json::array({actions})}}, installed_init());
  auto answered = compact("keep the notes");
  ASSERT_TRUE(answered.ok()) << error_of(answered);
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  const json state = record();
  EXPECT_FALSE(state["maintenance"]["recoveryPending"].get<bool>());
  EXPECT_EQ(state["operation"]["operationId"], kOp);
  EXPECT_EQ(state["operation"]["mode"], "manual");
  EXPECT_EQ(state["operation"]["status"], "succeeded");
  EXPECT_TRUE(state["operation"]["fenced"].get<bool>());
  EXPECT_FALSE(state["operation"]["protocolAnomaly"].get<bool>());
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"/compact keep the notes"});
  EXPECT_EQ(errors_for(kOp), 0u);
}

// "/compact" where the installed agent holds no messages, as recorded: a text, no report, a
// normal answer. Nothing to compact: the record closes with its operation succeeded and the
// context kept, the session is not held for a check.
TEST_F(Compaction, TheInstalledAgentsUnreportedCompactionClosesAsNothingToCompact) {
  std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/compaction-idle.json");
  const json recorded = json::parse(in, nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << "the recorded compaction is unreadable";
  json actions = json::array();
  for (const json& u : recorded["empty"]["updates"]) actions.push_back({{"update", u["update"]}});
  actions.push_back({{"result", recorded["empty"]["answer"]}});
  agent({{"prompts", json::array({actions, json::array({{{"text", "next"}}, {{"stopReason", "end_turn"}}})})}},
        installed_init());
  ASSERT_TRUE(compact("").ok());
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  const json state = record();
  EXPECT_FALSE(state["maintenance"]["recoveryPending"].get<bool>());
  EXPECT_TRUE(state["maintenance"]["error"].is_null());
  EXPECT_EQ(state["operation"]["mode"], "manual");
  EXPECT_EQ(state["operation"]["status"], "succeeded");
  EXPECT_EQ(state["operation"]["installation"], "skipped");
  EXPECT_TRUE(state["operation"]["startedAt"].is_null());
  EXPECT_EQ(errors_for(kOp), 0u);
  EXPECT_EQ(queue_pause(), "");
  ASSERT_TRUE(eventually([&] { return close_heard(); }));
  send_direct("u-next", "next turn");
  EXPECT_EQ(finish_turn("u-next"), "closed");
}

// A session without messages is refused before anything is recorded or sent, and stays free.
TEST_F(Compaction, ASessionWithoutMessagesIsRefused) {
  agent({}, installed_init());
  auto refused = call("chat_compact", {{"session_id", "s1"}, {"project_path", project_.string()}, {"operation_id", kOp}, {"instructions", ""}});
  EXPECT_EQ(error_of(refused), "COMPACTION_NOTHING_TO_COMPACT: 会话还没有消息，没有可压缩的内容");
  EXPECT_EQ(*call("chat_compaction_active", {{"session_id", "s1"}}), json(nullptr));
  EXPECT_EQ(queue_pause(), "");
  send_direct("u-1", "hello");
  EXPECT_EQ(finish_turn("u-1"), "closed");
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"hello"});
}

// The installed agent's automatic compaction inside a turn, as recorded: recorded against the
// turn's run, fenced, and the run closes.
TEST_F(Compaction, TheInstalledAgentsAutomaticCompactionIsRecordedAgainstItsRun) {
  std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/compaction.json");
  const json recorded = json::parse(in, nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << "the recorded compaction is unreadable";
  json actions = json::array();
  for (const json& u : recorded["automatic"]["updates"]) actions.push_back({{"update", u["update"]}});
  actions.push_back({{"result", recorded["automatic"]["answer"]}});
  agent({{"prompts", json::array({actions})}}, installed_init());
  send_direct("u-1", "work");
  EXPECT_EQ(finish_turn("u-1"), "closed");
  auto history = call("chat_compaction_list", {{"session_id", "s1"}});
  ASSERT_TRUE(history.ok()) << error_of(history);
  ASSERT_EQ(history->size(), 1u);
  const json& op = (*history)[0];
  EXPECT_EQ(op["mode"], "auto");
  EXPECT_EQ(op["status"], "succeeded");
  EXPECT_TRUE(op["fenced"].get<bool>());
  EXPECT_EQ(op["operationId"].get<std::string>().rfind("acp-compaction:", 0), 0u);
  EXPECT_EQ(op["runId"], query("SELECT run_id FROM session_run_checkpoints WHERE input_id='u-1'"));
}

// A repeat of the same request answers what is stored and sends nothing; another request under
// the same id is a conflict.
TEST_F(Compaction, ARepeatedIdAnswersTheStoredStateAndDispatchesNothing) {
  agent({{"prompts", {{manual_notice(1, kStarted), manual_notice(2, kSucceeded), manual_notice(3, kFence),
                       {{"stopReason", "end_turn"}}}}}},
        compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  // The row closes before the settle tells the window: its queue publication follows the closed
  // record's event, so the count is taken only once that publication is in.
  auto settle_published = [&] {
    bool closed_seen = false;
    for (const auto& [name, payload] : events_->events()) {
      if (name == "compaction://maintenance" && payload["maintenance"].value("closed", false)) closed_seen = true;
      if (closed_seen && name == "chat://queue") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(settle_published));
  const std::size_t queue_events = events_->payloads("chat://queue").size();
  auto again = compact("  keep X  ");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(*again, record());
  EXPECT_EQ(received("session/prompt").size(), 1u);
  EXPECT_EQ(events_->payloads("chat://queue").size(), queue_events);
  EXPECT_EQ(error_of(compact("keep Y")), "COMPACTION_REQUEST_CONFLICT");
}

// The agent failed the compaction, reported it and fenced it, then answered with an error: the
// failure is confirmed by the operation, so the record closes.
TEST_F(Compaction, AnErrorAnswerWithAFencedFailureClosesTheRecord) {
  agent({{"prompts", {{manual_notice(1, kStarted), manual_notice(2, {{"kind", "failed"}, {"reason", "too short"}}),
                       manual_notice(3, kFence), {{"fail", {{"message", "compaction failed"}}}}}}}},
        compaction_init());
  ASSERT_TRUE(compact("").ok());
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  const json state = record();
  EXPECT_EQ(state["operation"]["status"], "failed");
  EXPECT_EQ(state["operation"]["failureReason"], "too short");
  EXPECT_FALSE(state["maintenance"]["recoveryPending"].get<bool>());
  EXPECT_EQ(received("session/prompt")[0]["params"]["prompt"][0]["text"], "/compact");
  EXPECT_EQ(errors_for(kOp), 0u);
}

// An error answer that no operation confirms, and a success answer without any report at all:
// both become the uncertain record instead of an open one that blocks the session silently.
void Compaction::unconfirmed_answer(const json& answer) {
  agent({{"prompts", {{answer}}}}, compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  expect_uncertain();
  EXPECT_TRUE(record()["operation"].is_null());
  EXPECT_FALSE(try_send_direct("u-next", "next turn").ok());
}
TEST_F(Compaction, AnErrorAnswerWithoutAnOperationBecomesTheUncertainRecord) {
  unconfirmed_answer({{"fail", {{"message", "no"}}}});
}
TEST_F(Compaction, ASuccessAnswerWithoutAnyReportBecomesTheUncertainRecord) {
  unconfirmed_answer({{"stopReason", "end_turn"}});
}

// No message from the agent within the compaction idle limit fails the request; the agent's
// turn is left as it is (no cancel).
TEST_F(Compaction, SilenceBeyondTheIdleLimitFailsTheRequest) {
  state.timeouts->set(acp::worker::kCompactionIdleName, 300ms);
  agent({{"prompts", {{manual_notice(1, kStarted), hold(), {{"stopReason", "end_turn"}}}}}}, compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  expect_uncertain();
  EXPECT_TRUE(received("session/cancel").empty());
  release();
}

// Two stops: the first cancels the agent's turn, the second is ignored; the agent reports the
// compaction interrupted and the record closes with it.
TEST_F(Compaction, TwoStopsCancelOnceAndTheInterruptedOperationClosesTheRecord) {
  agent({{"prompts", {{manual_notice(1, kStarted), {{"awaitCancels", 1}}, hold(),
                       manual_notice(2, {{"kind", "interrupted"}}), {{"stopReason", "cancelled"}}}}}},
        compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  ASSERT_TRUE(eventually([&] { return !compaction_updates().empty(); }));
  ASSERT_TRUE(call("chat_stop", {{"session_id", "s1"}, {"project_path", project_.string()}}).ok());
  ASSERT_TRUE(eventually([&] { return received("session/cancel").size() == 1; }));
  ASSERT_TRUE(call("chat_stop", {{"session_id", "s1"}, {"project_path", project_.string()}}).ok());
  release();
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  EXPECT_EQ(record()["operation"]["status"], "interrupted");
  EXPECT_EQ(received("session/cancel").size(), 1u);
}

// A permission the agent asks for during the compaction is answered, and the agent goes on.
TEST_F(Compaction, APermissionDuringTheCompactionIsAnswered) {
  agent({{"prompts",
          {{manual_notice(1, kStarted),
            {{"permission", {{"allow", json::array({manual_notice(2, kSucceeded), manual_notice(3, kFence),
                                                    {{"stopReason", "end_turn"}}})},
                             {"reject", json::array({{{"stopReason", "end_turn"}}})}}}}}}}},
        compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  std::string request_id;
  ASSERT_TRUE(eventually([&] {
    for (const json& p : events_->payloads("acp://event"))
      if (p.value("type", "") == "permission_request") request_id = p.value("requestId", "");
    return !request_id.empty();
  }));
  auto answered = call("chat_respond_permission", {{"session_id", "s1"},
                                                   {"project_path", project_.string()},
                                                   {"request_id", request_id},
                                                   {"option_id", "allow"}});
  ASSERT_TRUE(answered.ok()) << error_of(answered);
  ASSERT_TRUE(eventually([&] { return closed(); })) << record().dump();
  EXPECT_EQ(record()["operation"]["status"], "succeeded");
  EXPECT_FALSE(record()["maintenance"]["recoveryPending"].get<bool>());
}

// A model switch forced into the compaction turn is no part of it: the request fails and the
// switch is dropped unanswered.
TEST_F(Compaction, AModelSwitchDuringTheCompactionFailsTheRequest) {
  agent({{"prompts", {{manual_notice(1, kStarted), hold(), {{"stopReason", "end_turn"}}}}}}, compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  ASSERT_TRUE(eventually([&] { return !compaction_updates().empty(); }));
  // Straight to the worker's channel, past the pool's own refusal during a turn.
  std::shared_ptr<acp::RuntimeControl> control;
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    const acp::AcpRuntimeHandle* entry = AcpPoolTestPeer::manager(state.acp_pool).session_entry("s1");
    ASSERT_NE(entry, nullptr);
    control = entry->control;
  }
  ASSERT_TRUE(control);
  EXPECT_FALSE(rt.block_on(control->set_model("opus")).ok());
  expect_uncertain();
  release();
}

// The connection goes away while the compaction runs: the channel closes, the request fails
// and the worker ends.
TEST_F(Compaction, AClosedCommandChannelFailsTheRequest) {
  agent({{"prompts", {{manual_notice(1, kStarted), hold(), {{"stopReason", "end_turn"}}}}}}, compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  ASSERT_TRUE(eventually([&] { return !compaction_updates().empty(); }));
  (void)rt.block_on(state.acp_launcher->remove_session_and_dispose("s1"));
  ASSERT_TRUE(eventually([&] { return uncertain(); })) << record().dump();
  EXPECT_EQ(errors_for(kOp), 1u);
}

// An agent without native compaction is never sent "/compact": the record closes as not
// dispatched and the queue says why.
TEST_F(Compaction, ARuntimeWithoutNativeCompactionClosesTheRecordAsNotDispatched) {
  agent({{"prompts", json::array()}}, {{"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()},
                                                   {"authMethods", corvane::test::gateway_auth()}}}});
  EXPECT_EQ(error_of(compact("keep X")), "COMPACTION_UNSUPPORTED: 当前运行时不支持可靠的手动压缩");
  const json m = record()["maintenance"];
  EXPECT_TRUE(m["closed"].get<bool>());
  EXPECT_FALSE(m["dispatched"].get<bool>());
  EXPECT_EQ(m["error"], "压缩准备未完成，原生命令尚未派发");
  EXPECT_EQ(queue_pause(), "compaction_not_dispatched");
  EXPECT_TRUE(received("session/prompt").empty());
}

// The agent dies mid-compaction while a grandchild still holds its process group: the request
// becomes the uncertain record; its recovery disposes of the dead runtime's scope, which ends the
// group, and then closes the record as interrupted with the queue paused for the user.
TEST_F(Compaction, AnAgentKilledMidCompactionIsRecoveredOnceItsGroupIsEnded) {
  agent({{"prompts", {{manual_notice(1, kStarted), {{"forkGrandchild", true}}, {{"crash", true}}}}}},
        compaction_init());
  ASSERT_TRUE(compact("keep X").ok());
  expect_uncertain();
  const int group = record()["maintenance"]["unixProcessGroup"]["pgid"].get<int>();
  auto recovered = call("chat_compaction_recover", {{"session_id", "s1"},
                                                    {"operation_id", kOp},
                                                    {"revision", record()["maintenance"]["revision"]},
                                                    {"finish_incomplete", false}});
  ASSERT_TRUE(recovered.ok()) << error_of(recovered);
  EXPECT_NE(::kill(-group, 0), 0) << "the agent's group outlived the recovery";
  const json m = record()["maintenance"];
  EXPECT_TRUE(m["closed"].get<bool>());
  EXPECT_FALSE(m["recoveryPending"].get<bool>());
  EXPECT_EQ(m["error"], "原压缩执行已结束，保留已确认的上下文证据");
  EXPECT_EQ(record()["operation"]["status"], "interrupted");
  EXPECT_EQ(queue_pause(), "compaction_interrupted");
}

// An automatic compaction inside a turn: recorded against the turn's run, its blocker held while
// it is open and cleared by its fence, its updates among the turn's events before the end.
TEST_F(Compaction, AnAutomaticCompactionInsideATurnHoldsTheRunUntilItsFence) {
  agent({{"prompts", {{auto_notice(1, kStarted), hold(), auto_notice(2, kSucceeded), auto_notice(3, kBoundary),
                       auto_notice(4, kFence), {{"text", "done"}}, {{"stopReason", "end_turn"}}}}}},
        compaction_init());
  send_direct("u-1", "work");
  auto blockers = [&] {
    return query("SELECT checkpoint_json FROM session_run_checkpoints WHERE input_id='u-1'");
  };
  ASSERT_TRUE(eventually([&] { return blockers().find("\"compaction\"") != std::string::npos; })) << blockers();
  const std::string run = query("SELECT run_id FROM session_run_checkpoints WHERE input_id='u-1'");
  release();
  EXPECT_EQ(finish_turn("u-1"), "closed");
  EXPECT_EQ(blockers().find("\"compaction\""), std::string::npos);

  // compaction_update events come before the turn's end, in the agent's order.
  std::vector<std::string> order;
  for (const json& p : events_->payloads("acp://event")) {
    const std::string type = p.value("type", "");
    if (type == "compaction_update") order.push_back(p["operation"]["status"].get<std::string>());
    if (type == "turn_complete") order.push_back("end");
  }
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order.back(), "end");
  EXPECT_EQ(order.front(), "running");
  auto history = call("chat_compaction_list", {{"session_id", "s1"}});
  ASSERT_TRUE(history.ok()) << error_of(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["runId"], run);
  EXPECT_EQ((*history)[0]["mode"], "auto");
  EXPECT_TRUE((*history)[0]["fenced"].get<bool>());
  auto traced = [&] {
    return query("SELECT COUNT(*)||'' FROM session_trace_events WHERE event_type='compaction/update'");
  };
  EXPECT_TRUE(eventually([&] { return traced() == "4"; })) << traced();
}

TEST(ManualCompactionCommand, IsTheTrimmedInstructions) {
  EXPECT_EQ(commands::manual_compaction_command(""), "/compact");
  EXPECT_EQ(commands::manual_compaction_command(" \n\t\u3000"), "/compact");
  EXPECT_EQ(commands::manual_compaction_command("\n  keep X and Y \r\n"), "/compact keep X and Y");
}

}  // namespace
}  // namespace corvane::app
