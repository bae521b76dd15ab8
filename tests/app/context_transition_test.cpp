// Context transitions with a real agent child and a real database: a session with native
// history moved by chat_set_model to a model whose window is smaller. The ACP test agent answers
// each context inspection from its list (the source before, the source after compaction, the
// target), runs "/compact" as a turn that reports its operation, and switches its model.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "acp/connection/launch_preparation.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "agent_turn_fixture.h"
#include "app/setup.h"
#include "chat/context_transition/transition_drive.h"
#include "chat/context_transition/transition_start.h"
#include "commands/chat_send.h"
#include "platform/temp_files.h"
#include "services/db/registry_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/context_capacity.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json transition_init() {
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

// What the agent reports of the conversation: `model` with a window of `capacity`, `total`
// tokens in it.
json facts(const std::string& model, std::uint64_t capacity, std::uint64_t total) {
  return {{"model", model},          {"providerCapacity", capacity}, {"totalTokens", total},
          {"nativeCapacity", capacity}, {"effectiveCapacity", capacity}, {"threshold", nullptr},
          {"outputReserve", 32000},   {"maintenanceReserve", 13000}};
}
// One inspection's answer (an action list), and the same answer for every inspection.
json answer(json result) { return json::array({{{"result", std::move(result)}}}); }
json always(json result) { return {{"result", std::move(result)}}; }

json notice(int seq, json event) {
  return {{"compaction",
           {{"v", 1}, {"operationId", "$prompt[1].compactionOperationId"}, {"generation", 1}, {"mode", "manual"},
            {"sourceSequence", seq}, {"observedAt", "2026-12-19T10:00:00Z"}, {"event", std::move(event)}}}};
}
// The "/compact" turn: started, succeeded, the boundary, the fence.
json compact_turn(std::uint64_t before, std::uint64_t after) {
  return json::array({notice(1, {{"kind", "started"}}), notice(2, {{"kind", "succeeded"}}),
                      notice(3, {{"kind", "boundary"}, {"before_tokens", before}, {"after_tokens", after}}),
                      notice(4, {{"kind", "fence"}, {"verified_skip", false}}), {{"stopReason", "end_turn"}}});
}

class ContextTransition : public test::AgentTurnTest {
 protected:
  void SetUp() override {
    AgentTurnTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // e1 also lists "haiku" with half the window of the session's "sonnet".
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "mock";
    e.url = model_api_->base();
    e.api_key = state.db->credentials().encode("test-key");
    for (auto [id, window] : {std::pair<const char*, std::uint64_t>{"sonnet", 200000}, {"haiku", 100000}}) {
      services::ApiModel m;
      m.id = id;
      m.is_active = true;
      m.supports_images = true;
      m.context_window = window;
      e.models.push_back(m);
    }
    e.default_model = "sonnet";
    auto saved =
        rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    sql("UPDATE sessions SET endpoint_id='e1', model='sonnet', acp_session_id='native-1' WHERE id='s1'");
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    log_start_ = log_size();
  }

  Result<json> set_model(const std::string& model, const std::string& endpoint = "e1") {
    return call("chat_set_model",
                {{"session_id", "s1"}, {"project_path", project_.string()}, {"model_id", model}, {"endpoint_id", endpoint}});
  }
  std::string text(const std::string& q) {
    auto job = [q](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(q, {}, [](const services::db::Row& r) { return r.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("");
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    return v.ok() ? *v : "error: " + v.error().text();
  }
  std::string selection() { return text("SELECT endpoint_id || '/' || model FROM sessions WHERE id='s1'"); }
  std::string queue_pause() { return text("SELECT COALESCE(queue_pause_reason,'') FROM sessions WHERE id='s1'"); }
  // The pause the window was last told of.
  std::string published_pause() {
    const auto queue = events_->payloads("chat://queue");
    if (queue.empty() || !queue.back()["pauseReason"].is_string()) return "";
    return queue.back()["pauseReason"].get<std::string>();
  }
  json maintenance() {
    std::string row = text("SELECT checkpoint_json FROM session_compaction_maintenance WHERE session_id='s1'");
    return json::parse(row, nullptr, false);
  }
  std::size_t records() { return std::stoul(text("SELECT CAST(COUNT(*) AS TEXT) FROM session_compaction_maintenance")); }
  // The transition phases the window was shown, in order, without repeats.
  std::vector<std::string> shown_phases() const {
    std::vector<std::string> out;
    for (const json& p : events_->payloads("compaction://maintenance")) {
      const json& t = p["maintenance"]["contextTransition"];
      if (!t.is_object()) continue;
      const std::string phase = t.value("phase", "");
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }

  std::filesystem::path log_path() {
    auto dir = platform::private_temp_dir();
    return dir.ok() ? *dir / std::string(services::kAgentDiagnosticLog) : std::filesystem::path();
  }
  std::uintmax_t log_size() {
    std::error_code ec;
    const auto p = log_path();
    return std::filesystem::exists(p, ec) ? std::filesystem::file_size(p, ec) : 0;
  }
  // This process's "context_transition" diagnostics since the test began, by phase.
  std::map<std::string, json> diagnostics() {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::ifstream in(log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_start_));
    std::map<std::string, json> out;
    for (std::string line; std::getline(in, line);) {
      json record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("kind", "") == "context_transition" &&
          record.value("client_pid", -1) == static_cast<long>(::getpid()))
        out[record["fields"].value("phase", "")] = record["fields"];
    }
    return out;
  }
  // The method names the agent received, in order (requests and notifications).
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("method")) out.push_back(j["method"].get<std::string>());
    }
    return out;
  }

  std::uintmax_t log_start_ = 0;
};

// The whole same-runtime road: measured at 150k of 200k, compacted natively to 40k, moved to
// the 100k model on the same agent, and the session row, the record and the pool agree.
TEST_F(ContextTransition, SameRuntimeCompactsSwitchesTheModelAndCompletes) {
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000)),
                                         answer(facts("haiku", 100000, 40000))})},
         {"prompts", json::array({compact_turn(150000, 40000)})}},
        transition_init());

  auto switched = set_model("haiku");
  ASSERT_TRUE(switched.ok()) << error_of(switched);
  EXPECT_EQ(selection(), "e1/haiku");

  const json m = maintenance();
  ASSERT_TRUE(m.is_object());
  EXPECT_TRUE(m["closed"].get<bool>());
  EXPECT_FALSE(m["recoveryPending"].get<bool>());
  EXPECT_EQ(m["contextTransition"]["phase"], "completed");
  EXPECT_EQ(m["contextTransition"]["nativeSessionId"], "native-1");
  EXPECT_EQ(m["contextTransition"]["source"]["modelId"], "sonnet");
  EXPECT_EQ(m["contextTransition"]["target"]["capacity"], 100000);
  EXPECT_FALSE(m["contextTransition"].contains("targetRuntime"));
  EXPECT_EQ(shown_phases(), (std::vector<std::string>{"preparing", "compacting", "checking", "applying", "completed"}));

  // The agent loaded the stored conversation, compacted it, then took the new model (the start-up
  // aligned it to the session's model before): in that order.
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"/compact"});
  const auto sent = methods();
  const auto first = [&](const std::string& name) { return std::find(sent.begin(), sent.end(), name) - sent.begin(); };
  const auto last = [&](const std::string& name) {
    return sent.rend() - std::find(sent.rbegin(), sent.rend(), name) - 1;
  };
  EXPECT_LT(first("session/load"), first("session/prompt"));
  EXPECT_LT(first("session/prompt"), last("session/set_config_option"));
  const auto set = received("session/set_config_option");
  ASSERT_FALSE(set.empty());
  EXPECT_EQ(set.back()["params"]["value"], "haiku");
  for (std::size_t i = 0; i + 1 < set.size(); ++i) EXPECT_EQ(set[i]["params"]["value"], "sonnet");
  EXPECT_EQ(received("corvane/inspect_context").size(), 3u);

  auto d = diagnostics();
  ASSERT_TRUE(d.count("source_budget_verified")) << "no source_budget_verified diagnostic";
  EXPECT_EQ(d["source_budget_verified"]["providerCapacity"], 200000);
  EXPECT_EQ(d["source_budget_verified"]["historyTokens"], 150000);
  EXPECT_EQ(d["source_budget_verified"]["maintenanceReserve"], 13000);
  EXPECT_EQ(d["source_budget_verified"]["measurement"], "native_full_context");
  EXPECT_TRUE(d["source_budget_verified"]["usageAutoCompactThreshold"].is_null());
  ASSERT_TRUE(d.count("history_checked")) << "no history_checked diagnostic";
  // The source's figure after compaction, not the target's measurement.
  EXPECT_EQ(d["history_checked"]["historyTokens"], 40000);
  EXPECT_EQ(d["history_checked"]["instanceId"], 1);
  EXPECT_EQ(d["history_checked"]["sameQuery"], true);

  // The session is free again: the queue was published and nothing holds it.
  EXPECT_FALSE(events_->payloads("chat://queue").empty());
  EXPECT_EQ(queue_pause(), "");
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).session_model("s1"), "haiku");
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1"));
}


// An agent that answers the inspection "Method not found" and reports its context in the
// standard usage_update, as the installed one does. After a restart nothing is live: the stored
// usage of the last answer (150k of sonnet's 200k) is the source's measure; the compaction's own
// report (40k) the measure after it; the switch the agent confirms names the target.
TEST_F(ContextTransition, AnAgentThatReportsOnlyItsUsageIsMeasuredByItsReports) {
  json compaction = compact_turn(150000, 40000);
  compaction.insert(compaction.end() - 1, json{{"usage", {{"used", 40000}, {"size", 200000}}}});
  agent({{"prompts", json::array({compaction})}}, transition_init());
  sql("INSERT INTO messages (id, session_id, role, content, created_at, model, usage) VALUES "
      "('a1','s1','assistant','answer','2024-01-01 00:00:01','sonnet','{\"inputTokens\":149000,\"outputTokens\":1000}')");

  // The wait for the compaction wakes on its records, not on the re-read interval.
  state.timeouts->set(chat::context_transition::kCompactionRereadName, std::chrono::seconds(60));
  const auto began = std::chrono::steady_clock::now();
  auto switched = set_model("haiku");
  ASSERT_TRUE(switched.ok()) << error_of(switched);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(selection(), "e1/haiku");
  EXPECT_EQ(maintenance()["contextTransition"]["phase"], "completed");
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"/compact"});
  EXPECT_EQ(received("corvane/inspect_context").size(), 3u);
  auto d = diagnostics();
  EXPECT_EQ(d["source_budget_verified"]["historyTokens"], 150000);
  EXPECT_EQ(d["history_checked"]["historyTokens"], 40000);
}

// Such an agent with nothing reported since its start and no stored answer: the move is refused
// with what to do, before any record, and the session keeps its model.
TEST_F(ContextTransition, AnAgentThatHasReportedNothingYetIsNotMoved) {
  agent({{"prompts", json::array()}}, transition_init());
  auto refused = set_model("haiku");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_of(refused), services::endpoints::kUsageUnknown);
  EXPECT_EQ(selection(), "e1/sonnet");
  EXPECT_EQ(records(), 0u);
}


// After the compaction the history still does not fit (or did not shrink at all): the record
// closes "failed" with the reason, the queue is paused for the user, the model stays.
TEST_F(ContextTransition, ASourceThatStillDoesNotFitAfterCompactionIsRejected) {
  struct Row {
    const char* name;
    json before;
    json after;
  };
  // Row 2: the same history after the "compaction", with reserves that would let it fit.
  json equal_after = facts("sonnet", 200000, 54000);
  equal_after["outputReserve"] = 1000;
  equal_after["maintenanceReserve"] = 0;
  json equal_before = facts("sonnet", 200000, 54000);
  equal_before["outputReserve"] = 34000;
  equal_before["maintenanceReserve"] = 14000;
  const Row rows[] = {{"still too large", facts("sonnet", 200000, 150000), facts("sonnet", 200000, 90000)},
                      {"not smaller", equal_before, equal_after}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(record_);
    sql("DELETE FROM session_compaction_maintenance");
    sql("DELETE FROM session_compaction_operations");
    sql("UPDATE sessions SET queue_pause_reason=NULL, queue_paused=0 WHERE id='s1'");
    const std::uint64_t before = row.before["totalTokens"].get<std::uint64_t>();
    const std::uint64_t after = row.after["totalTokens"].get<std::uint64_t>();
    agent({{"inspectContext", json::array({answer(row.before), answer(row.after)})},
           {"prompts", json::array({compact_turn(before, after)})}},
          transition_init());
    log_start_ = log_size();

    auto refused = set_model("haiku");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择");
    EXPECT_EQ(selection(), "e1/sonnet");
    const json m = maintenance();
    EXPECT_EQ(m["contextTransition"]["phase"], "failed");
    EXPECT_TRUE(m["closed"].get<bool>());
    EXPECT_EQ(m["error"], refused.error().text());
    EXPECT_EQ(queue_pause(), "context_transition_budget_rejected");
    EXPECT_EQ(published_pause(), "context_transition_budget_rejected");
    // The target was never tried.
    for (const json& set : received("session/set_config_option")) EXPECT_EQ(set["params"]["value"], "sonnet");
    EXPECT_EQ(received("corvane/inspect_context").size(), 2u);
    auto d = diagnostics();
    ASSERT_TRUE(d.count("budget_rejected_after_confirmed_compact"));
    const json& f = d["budget_rejected_after_confirmed_compact"];
    EXPECT_EQ(f["beforeTokens"], before);
    EXPECT_EQ(f["afterTokens"], after);
    EXPECT_EQ(f["targetCapacity"], 100000);
    EXPECT_EQ(f["targetAttempted"], false);
    EXPECT_EQ(shown_phases().back(), "failed");
    // The hold is given back with the rejection: the session takes work again.
    {
      auto lock = rt.block_on(state.acp_pool->lock());
      EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1"));
    }
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->remove_session_and_dispose("s1")));
  }
}

// An agent that reports no compaction at all cannot be compacted safely: refused before any
// record, the selection unchanged.
TEST_F(ContextTransition, AnAgentWithoutCompactionReportsIsRefusedWithoutARecord) {
  json init = {{"result",
                {{"protocolVersion", 1},
                 {"agentCapabilities", {{"loadSession", true}, {"_meta", {{"claudeCode", {{"promptQueueing", true}}}}}}},
                 {"authMethods", corvane::test::gateway_auth()}}}};
  agent({{"inspectContext", always(facts("sonnet", 200000, 150000))}}, init);
  auto refused = set_model("haiku");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "CONTEXT_WINDOW_UNCONFIRMED: 原会话尚未空闲或不支持可靠整理");
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(selection(), "e1/sonnet");
  EXPECT_TRUE(prompt_texts().empty());
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1"));
}

// When nothing has to move the switch is the ordinary one, and no record is opened: a session
// without native history, and one whose conversation fits the target already.
TEST_F(ContextTransition, ASwitchThatNeedsNoTransitionIsTheOrdinaryOne) {
  agent({{"inspectContext", always(facts("sonnet", 200000, 20000))}}, transition_init());
  auto fits = set_model("haiku");
  ASSERT_TRUE(fits.ok()) << error_of(fits);
  EXPECT_EQ(selection(), "e1/haiku");
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(prompt_texts().empty());
  EXPECT_EQ(received("corvane/inspect_context").size(), 1u);

  sql("UPDATE sessions SET model='sonnet', acp_session_id=NULL WHERE id='s1'");
  auto fresh = set_model("haiku");
  ASSERT_TRUE(fresh.ok()) << error_of(fresh);
  EXPECT_EQ(selection(), "e1/haiku");
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(received("corvane/inspect_context").size(), 1u) << "no history: the agent is not asked";
}

// Each wait of the transition met by a change that takes the session's preparation away (the
// endpoint saved meanwhile): the exact text, and the record left where nothing stays blocked.
TEST_F(ContextTransition, EveryWaitEndsWhenThePreparationIsTakenAway) {
  const std::string invalidated = "ACP_PREPARATION_INVALIDATED: 准备期间配置已变化，本次输入未派发，请核对后明确重试";
  const auto hold_file = data.path() / "hold";
  struct Row {
    const char* wait;
    json scenario;
    std::function<bool()> reached;
    // The record afterwards: none, or its phase and whether it awaits recovery.
    std::optional<std::pair<std::string, bool>> record;
  };
  json slow_init = transition_init();
  slow_init["sleepMs"] = 1500;
  const Row rows[] = {
      {"the source's readiness",
       {{"initialize", slow_init}, {"inspectContext", always(facts("sonnet", 200000, 150000))}},
       [&] { return !received("initialize").empty(); },
       std::nullopt},
      {"the compaction's confirmation",
       {{"initialize", transition_init()},
        {"inspectContext", always(facts("sonnet", 200000, 150000))},
        {"prompts", json::array({json::array({{{"hold", {{"file", hold_file.string()}}}}, {{"stopReason", "end_turn"}}})})}},
       [&] { return !prompt_texts().empty(); },
       std::make_pair(std::string("compacting"), true)},
      {"the measurement after compaction",
       {{"initialize", transition_init()},
        {"inspectContext",
         json::array({answer(facts("sonnet", 200000, 150000)),
                      json::array({{{"sleepMs", 1500}}, {{"result", facts("sonnet", 200000, 40000)}}})})},
        {"prompts", json::array({compact_turn(150000, 40000)})}},
       [&] { return received("corvane/inspect_context").size() == 2; },
       std::make_pair(std::string("checking"), true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wait);
    // The reload the previous row asked for may still be ending its switch after that row's
    // runtime went; the next row starts from a settled session, as a user's next call would.
    ASSERT_TRUE(eventually([&] {
      auto lock = rt.block_on(state.acp_pool->lock());
      return AcpPoolTestPeer::manager(state.acp_pool).runtime_reload_status("s1").status != acp::SessionReloadPhase::switching;
    })) << "the previous row's reload never ended its switch";
    std::filesystem::remove(record_);
    sql("DELETE FROM session_compaction_maintenance");
    sql("DELETE FROM session_compaction_operations");
    sql("UPDATE sessions SET queue_pause_reason=NULL, queue_paused=0 WHERE id='s1'");
    std::filesystem::remove(hold_file);
    json scenario = row.scenario;
    json init = scenario["initialize"];
    scenario.erase("initialize");
    agent(scenario, init);

    auto pending = std::async(std::launch::async, [&] { return set_model("haiku"); });
    if (!eventually(row.reached)) {
      auto early = pending.get();
      FAIL() << "the transition never reached the wait: " << (early.ok() ? early->dump() : early.error().text());
    }
    state.acp_pool->request_endpoint_reload("e1", "endpoint_saved");
    auto ended = pending.get();
    std::ofstream(hold_file) << "go";
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text(), invalidated);
    EXPECT_EQ(selection(), "e1/sonnet");
    if (!row.record) {
      EXPECT_EQ(records(), 0u);
    } else {
      const json m = maintenance();
      EXPECT_EQ(m["contextTransition"]["phase"], row.record->first);
      EXPECT_EQ(m["recoveryPending"], row.record->second);
      EXPECT_EQ(m["error"], "压缩执行或保存尚未确认，请核对原实例");
      EXPECT_EQ(queue_pause(), "compaction_recovery_required");
      EXPECT_EQ(published_pause(), "compaction_recovery_required");
      // The hold stays for the recovery; the next row stands in for it.
      auto lock = rt.block_on(state.acp_pool->lock());
      EXPECT_TRUE(AcpPoolTestPeer::manager(state.acp_pool).finish_compaction_run("s1", m["operationId"].get<std::string>()));
    }
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->remove_session_and_dispose("s1")));
  }
}

// An agent that never acknowledges the model switch cannot hold the open record: the bounded
// wait ends the drive and the record is left for the recovery.
TEST_F(ContextTransition, AModelSwitchTheAgentNeverAnswersEndsTheTransition) {
  state.timeouts->set(services::endpoints::kLiveSwitchTimeoutName, 300ms);
  // The start-up's own alignment is answered; the transition's switch is not.
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000))})},
         {"setConfigOption", json::array({json::array({{{"result", {{"configOptions", json::array()}}}}}),
                                          json::array({{{"stall", true}}})})},
         {"prompts", json::array({compact_turn(150000, 40000)})}},
        transition_init());
  const auto t0 = std::chrono::steady_clock::now();
  auto ended = set_model("haiku");
  ASSERT_FALSE(ended.ok());
  // The worker bounds its request by the same limit as the drive its wait: whichever ends first
  // answers, the worker's refusal or the drive's own bound.
  const std::string text = ended.error().text();
  EXPECT_TRUE(text == "Model switch acknowledgement lost: deadline has elapsed" ||
              text.rfind("MODEL_CONFIRMATION_FAILED: ", 0) == 0)
      << text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(selection(), "e1/sonnet");
  const json m = maintenance();
  EXPECT_EQ(m["contextTransition"]["phase"], "applying");
  EXPECT_TRUE(m["recoveryPending"].get<bool>());
  EXPECT_FALSE(m["closed"].get<bool>());
  EXPECT_EQ(queue_pause(), "compaction_recovery_required");
}

// While the transition waits for its compaction, someone else keeps the database busy: the pool
// answers everyone else at once, because the drive never waits for the database holding it.
TEST_F(ContextTransition, TheDrivePollsTheStoreWithoutHoldingThePool) {
  const auto hold_file = data.path() / "hold";
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000)),
                                         answer(facts("haiku", 100000, 40000))})},
         {"prompts", json::array({json::array({notice(1, {{"kind", "started"}}), {{"hold", {{"file", hold_file.string()}}}},
                                               notice(2, {{"kind", "succeeded"}}),
                                               notice(3, {{"kind", "boundary"}, {"before_tokens", 150000}, {"after_tokens", 40000}}),
                                               notice(4, {{"kind", "fence"}, {"verified_skip", false}}),
                                               {{"stopReason", "end_turn"}}})})}},
        transition_init());
  auto pending = std::async(std::launch::async, [&] { return set_model("haiku"); });
  ASSERT_TRUE(eventually([&] { return !prompt_texts().empty(); }));
  std::chrono::milliseconds longest{};
  {
    test::BusyDatabase busy(rt, state, 150ms);
    std::this_thread::sleep_for(1s);
    longest = busy.finish();
  }
  EXPECT_LT(longest, 75ms);
  std::ofstream(hold_file) << "go";
  auto done = pending.get();
  ASSERT_TRUE(done.ok()) << error_of(done);
  EXPECT_EQ(selection(), "e1/haiku");
}


// To another endpoint: the source compacted, then replaced by a new agent for the target that
// loads the same conversation; the record names the new runtime's process group, and the old
// group is gone.
// A new runtime is started from a frozen runtime snapshot: the launches prepare as the
// application's do.
class ContextTransitionAcrossEndpoints : public ContextTransition {
 protected:
  void SetUp() override {
    with_preparer = [this]() -> std::shared_ptr<acp::RuntimePreparer> {
      acp::PreparationServices prep;
      prep.db = state.db;
      prep.runtime = &rt;
      prep.claude_dir = data.path() / "home" / ".corvane" / ".claude";
      const std::string node = corvane::test::machine_node();
      prep.node_program = [node]() -> std::optional<std::filesystem::path> { return std::filesystem::path(node); };
      prep.projects = std::make_shared<acp::ProjectPreparations>(rt.executor(), prep.extensions->project_consumer(),
                                                                state.timeouts);
      return acp::snapshot_runtime_preparer(std::move(prep));
    };
    ContextTransition::SetUp();
  }
};

TEST_F(ContextTransitionAcrossEndpoints, AnotherEndpointGetsANewRuntimeThatLoadsTheConversation) {
  services::ApiEndpoint e2;
  e2.id = "e2";
  e2.name = "other";
  e2.url = model_api_->base();
  e2.api_key = state.db->credentials().encode("test-key");
  services::ApiModel haiku;
  haiku.id = "haiku";
  haiku.is_active = true;
  haiku.context_window = 100000;
  e2.models.push_back(haiku);
  e2.default_model = "haiku";
  auto saved =
      rt.block_on(state.db->run([e2](services::db::Connection& c) { return services::db::save_endpoint_row(c, e2); }));
  ASSERT_TRUE(saved.ok()) << saved.error().text();

  const auto hold_file = data.path() / "hold";
  json held = compact_turn(150000, 40000);
  held.insert(held.begin(), {{"hold", {{"file", hold_file.string()}}}});
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000))})},
         {"prompts", json::array({held})}},
        transition_init());
  auto pending = std::async(std::launch::async, [&] { return set_model("haiku", "e2"); });
  ASSERT_TRUE(eventually([&] { return !prompt_texts().empty(); }));
  // The next agent started is the target's: it reports the target model.
  agent({{"inspectContext", always(facts("haiku", 100000, 40000))}}, transition_init());
  std::ofstream(hold_file) << "go";
  auto done = pending.get();
  ASSERT_TRUE(done.ok()) << error_of(done);

  EXPECT_EQ(selection(), "e2/haiku");
  const json m = maintenance();
  EXPECT_EQ(m["contextTransition"]["phase"], "completed");
  EXPECT_TRUE(m["closed"].get<bool>());
  const json& target = m["contextTransition"]["targetRuntime"];
  ASSERT_TRUE(target.is_object()) << m.dump();
  EXPECT_EQ(target["instanceId"], "2");
  EXPECT_TRUE(target["windowsJobName"].is_null());
  ASSERT_TRUE(target["unixProcessGroup"].is_object());
  ASSERT_TRUE(m["unixProcessGroup"].is_object());
  const int old_group = m["unixProcessGroup"]["pgid"].get<int>();
  EXPECT_NE(target["unixProcessGroup"]["pgid"].get<int>(), old_group);
  EXPECT_EQ(::kill(-old_group, 0), -1) << "the source's process group is still there";
  // Both agents loaded the stored conversation.
  const auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 2u);
  for (const json& l : loads) EXPECT_EQ(l["params"]["sessionId"], "native-1");
  auto d = diagnostics();
  ASSERT_TRUE(d.count("history_checked"));
  EXPECT_EQ(d["history_checked"]["sameQuery"], false);
  EXPECT_EQ(d["history_checked"]["instanceId"], 2);
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).session_endpoint("s1"), "e2");
  EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).connection_instance("s1"), 2u);
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1"));
}

// The same move with agents that report only their usage: the new agent loads the conversation
// and has reported nothing of it, so the source's last figure goes with it, for the model the
// new agent confirmed.
TEST_F(ContextTransitionAcrossEndpoints, ANewAgentThatReportsOnlyItsUsageTakesTheSourcesFigure) {
  services::ApiEndpoint e2;
  e2.id = "e2";
  e2.name = "other";
  e2.url = model_api_->base();
  e2.api_key = state.db->credentials().encode("test-key");
  services::ApiModel haiku;
  haiku.id = "haiku";
  haiku.is_active = true;
  haiku.context_window = 100000;
  e2.models.push_back(haiku);
  e2.default_model = "haiku";
  auto saved =
      rt.block_on(state.db->run([e2](services::db::Connection& c) { return services::db::save_endpoint_row(c, e2); }));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  sql("INSERT INTO messages (id, session_id, role, content, created_at, model, usage) VALUES "
      "('a1','s1','assistant','answer','2024-01-01 00:00:01','sonnet','{\"inputTokens\":150000,\"outputTokens\":0}')");

  const auto hold_file = data.path() / "hold";
  json held = compact_turn(150000, 40000);
  held.insert(held.begin(), {{"hold", {{"file", hold_file.string()}}}});
  held.insert(held.end() - 1, json{{"usage", {{"used", 40000}, {"size", 200000}}}});
  agent({{"prompts", json::array({held})}}, transition_init());
  auto pending = std::async(std::launch::async, [&] { return set_model("haiku", "e2"); });
  ASSERT_TRUE(eventually([&] { return !prompt_texts().empty(); }));
  agent({{"prompts", json::array()}}, transition_init());
  std::ofstream(hold_file) << "go";
  auto done = pending.get();
  ASSERT_TRUE(done.ok()) << error_of(done);

  EXPECT_EQ(selection(), "e2/haiku");
  EXPECT_EQ(maintenance()["contextTransition"]["phase"], "completed");
  auto d = diagnostics();
  EXPECT_EQ(d["history_checked"]["sameQuery"], false);
  EXPECT_EQ(d["history_checked"]["historyTokens"], 40000);
}

// The user adds the second endpoint while the session's agent already runs, as in the window:
// its save asks for a reload the session is not part of, so the pool's generation moves past
// the running agent's. The move to that endpoint still starts its agent and completes.
TEST_F(ContextTransitionAcrossEndpoints, AnEndpointSavedWhileTheSessionRunsCanBeMovedTo) {
  state.endpoints =
      std::make_shared<services::endpoints::EndpointState>(state.acp_pool, state.acp_pool->selection_pool());
  const auto hold_file = data.path() / "hold";
  json held = compact_turn(150000, 40000);
  held.insert(held.begin(), {{"hold", {{"file", hold_file.string()}}}});
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000))})},
         {"prompts", json::array({held})}},
        transition_init());
  auto opened = call("chat_preheat", {{"session_id", "s1"}, {"project_path", project_.string()}});
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  ASSERT_TRUE(eventually([&] { return received("session/load").size() == 1; }));

  const json haiku = {{"id", "haiku"}, {"name", "haiku"}, {"contextWindow", 100000}, {"isActive", true}};
  auto saved = call("endpoint_save", {{"endpoint",
                                       {{"id", ""},
                                        {"name", "other"},
                                        {"url", model_api_->base()},
                                        {"apiKey", "test-key"},
                                        {"status", "unverified"},
                                        {"models", json::array({haiku})},
                                        {"defaultModel", ""},
                                        {"defaultSubagentModel", ""}}},
                                      {"set_as_default", false}});
  ASSERT_TRUE(saved.ok()) << error_of(saved);
  const std::string e2 = (*saved)["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    auto lock = rt.block_on(state.acp_pool->lock());
    const auto& m = AcpPoolTestPeer::manager(state.acp_pool);
    return m.runtime_reload_summary().desired_generation > m.runtime_reload_status("s1").generation;
  })) << "the save asked for no reload beyond the running agent's generation";

  auto pending = std::async(std::launch::async, [&] { return set_model("haiku", e2); });
  ASSERT_TRUE(eventually([&] { return !prompt_texts().empty(); }));
  agent({{"inspectContext", always(facts("haiku", 100000, 40000))}}, transition_init());
  std::ofstream(hold_file) << "go";
  auto done = pending.get();
  ASSERT_TRUE(done.ok()) << error_of(done);

  EXPECT_EQ(selection(), e2 + "/haiku");
  const json m = maintenance();
  EXPECT_EQ(m["contextTransition"]["phase"], "completed") << m.dump();
  EXPECT_TRUE(m["closed"].get<bool>());
  EXPECT_FALSE(m["recoveryPending"].get<bool>());
  EXPECT_EQ(received("session/load").size(), 2u);
  auto lock = rt.block_on(state.acp_pool->lock());
  auto& pool = AcpPoolTestPeer::manager(state.acp_pool);
  EXPECT_EQ(pool.session_endpoint("s1"), e2);
  EXPECT_EQ(pool.connection_instance("s1"), 2u);
}


// An input sent with the smaller model moves the session's context first; it goes out only on
// the target, and stays undispatched when the move is refused.
TEST_F(ContextTransition, AnInputForASmallerModelGoesOutAfterTheTransition) {
  auto send = [&](const std::string& id, const std::string& content) {
    json message = {{"id", id},          {"sessionId", "s1"},   {"role", "user"},     {"content", content},
                    {"tokensUsed", 0},   {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                    {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    auto saved = call("chat_save_message",
                      {{"message", message},
                       {"input_selection", {{"endpointId", "e1"}, {"modelId", "haiku"}, {"auto", false}}}});
    if (!saved) return saved;
    return call("chat_send", {{"session_id", "s1"},
                              {"project_path", project_.string()},
                              {"content", content},
                              {"model_id", "haiku"},
                              {"endpoint_id", "e1"},
                              {"user_message_id", id}});
  };

  // Refused: the input is not sent, the selection stays.
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 90000))})},
         {"prompts", json::array({compact_turn(150000, 90000)})}},
        transition_init());
  auto refused = send("in-1", "first");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择");
  EXPECT_EQ(prompt_texts(), std::vector<std::string>{"/compact"});
  EXPECT_EQ(selection(), "e1/sonnet");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM session_run_checkpoints WHERE input_id='in-1'"), "0");
  if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->remove_session_and_dispose("s1")));

  // Moved: the input reaches the agent on the target model, after the compaction.
  std::filesystem::remove(record_);
  sql("DELETE FROM session_compaction_maintenance");
  sql("DELETE FROM session_compaction_operations");
  sql("UPDATE sessions SET queue_pause_reason=NULL, queue_paused=0 WHERE id='s1'");
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000)),
                                         answer(facts("haiku", 100000, 40000))})},
         {"prompts", json::array({compact_turn(150000, 40000), json::array({{{"text", "answer"}}, {{"stopReason", "end_turn"}}})})}},
        transition_init());
  auto sent = send("in-2", "second");
  ASSERT_TRUE(sent.ok()) << error_of(sent);
  EXPECT_EQ(finish_turn("in-2"), "closed");
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"/compact", "second"}));
  EXPECT_EQ(selection(), "e1/haiku");
  EXPECT_EQ(maintenance()["contextTransition"]["phase"], "completed");
  const auto set = received("session/set_config_option");
  ASSERT_FALSE(set.empty());
  EXPECT_EQ(set.back()["params"]["value"], "haiku");
}


// With manual compaction switched off a transition that must compact is refused before any
// record; one that needs no compaction does not depend on the switch.
TEST_F(ContextTransition, TheManualCompactionSwitchRefusesOnlyATransitionThatCompacts) {
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 20000))})}},
        transition_init());
  chat::dispatch::DispatchServices services = commands::dispatch_services(state);
  services.manual_compaction_on = false;
  const services::endpoints::StoredSessionBinding binding{std::nullopt, "e1", "sonnet"};
  auto run = [&]() -> Result<bool> {
    std::shared_ptr<acp::PreparationGuard> guard;
    {
      auto lock = rt.block_on(state.acp_pool->lock());
      auto& m = AcpPoolTestPeer::manager(state.acp_pool);
      auto admitted = m.check_model_switch_admission("s1");
      EXPECT_TRUE(admitted.ok()) << admitted.error().text();
      auto g = m.begin_model_switch_preparation("s1", acp::ProjectPath{project_.string(), false}, std::string("e1"));
      EXPECT_TRUE(g.ok());
      if (g.ok()) guard = std::make_shared<acp::PreparationGuard>(std::move(*g));
    }
    if (!guard) return Error::plain("no preparation");
    auto moved = rt.block_on(chat::context_transition::context_transition_boxed(services, "s1", binding, "e1", "haiku",
                                                                                guard));
    guard.reset();
    auto lock = rt.block_on(state.acp_pool->lock());
    AcpPoolTestPeer::manager(state.acp_pool).release_session_gate("s1");
    return moved;
  };
  auto refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "COMPACTION_DISABLED: 上下文维护入口已关闭，当前输入未派发");
  EXPECT_EQ(records(), 0u);
  // The second measurement fits the target already: nothing to compact, nothing to write.
  auto fits = run();
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_FALSE(*fits);
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(selection(), "e1/sonnet");
}


// A move to another endpoint whose conversation fits already opens a record without compacting;
// a drive that fails before anything went to the agent closes it "failed" and gives the
// session back.
TEST_F(ContextTransitionAcrossEndpoints, ADriveThatFailsBeforeAnythingWasSentClosesItsRecord) {
  services::ApiEndpoint e2;
  e2.id = "e2";
  e2.name = "other";
  e2.url = model_api_->base();
  e2.api_key = state.db->credentials().encode("test-key");
  services::ApiModel haiku;
  haiku.id = "haiku";
  haiku.is_active = true;
  haiku.context_window = 100000;
  e2.models.push_back(haiku);
  auto saved =
      rt.block_on(state.db->run([e2](services::db::Connection& c) { return services::db::save_endpoint_row(c, e2); }));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  agent({{"inspectContext",
          json::array({answer(facts("sonnet", 200000, 20000)),
                       json::array({{{"sleepMs", 1500}}, {{"result", facts("sonnet", 200000, 20000)}}})})}},
        transition_init());
  auto pending = std::async(std::launch::async, [&] { return set_model("haiku", "e2"); });
  ASSERT_TRUE(eventually([&] { return received("corvane/inspect_context").size() == 2; }));
  ASSERT_EQ(shown_phases(), std::vector<std::string>{"preparing"});
  state.acp_pool->request_endpoint_reload("e1", "endpoint_saved");
  auto ended = pending.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "ACP_PREPARATION_INVALIDATED: 准备期间配置已变化，本次输入未派发，请核对后明确重试");
  EXPECT_TRUE(prompt_texts().empty());
  EXPECT_EQ(selection(), "e1/sonnet");
  const json m = maintenance();
  EXPECT_EQ(m["contextTransition"]["phase"], "failed");
  EXPECT_TRUE(m["closed"].get<bool>());
  EXPECT_FALSE(m["dispatched"].get<bool>());
  EXPECT_EQ(queue_pause(), "compaction_not_dispatched");
  EXPECT_EQ(published_pause(), "compaction_not_dispatched");
  EXPECT_EQ(shown_phases().back(), "failed");
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1")) << "the hold is given back";
}


// The window goes away while the transition waits for its compaction: the command is abandoned,
// the transition is not, and reaches its end with the session on the target.
TEST_F(ContextTransition, AnAbandonedModelSwitchStillCompletesItsTransition) {
  const auto hold_file = data.path() / "hold";
  json held = compact_turn(150000, 40000);
  held.insert(held.begin(), {{"hold", {{"file", hold_file.string()}}}});
  agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000)),
                                         answer(facts("haiku", 100000, 40000))})},
         {"prompts", json::array({held})}},
        transition_init());
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "chat_set_model");
  ASSERT_NE(entry, nullptr);
  const json args = {{"session_id", "s1"}, {"project_path", project_.string()}, {"model_id", "haiku"}, {"endpoint_id", "e1"}};
  auto command = spawn(rt.executor(), entry->handler(state, commands::CommandContext{"main"}, args));
  ASSERT_TRUE(eventually([&] { return !prompt_texts().empty(); }));
  command.abort();
  ASSERT_TRUE(eventually([&] { return command.is_finished(); }));
  std::ofstream(hold_file) << "go";
  ASSERT_TRUE(eventually([&] { return maintenance().value("closed", false); })) << maintenance().dump();
  EXPECT_EQ(maintenance()["contextTransition"]["phase"], "completed");
  EXPECT_EQ(selection(), "e1/haiku");
  // The hold and the gate are given back by the bookkeeping that follows the record's close.
  EXPECT_TRUE(eventually([&] {
    auto lock = rt.block_on(state.acp_pool->lock());
    return !AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1") && !AcpPoolTestPeer::gate_held(*state.acp_pool, "s1");
  }));
}


// The source's own figures must describe its selection before anything is written: a reserve
// below the least, a history that does not fit its own window, another model.
TEST_F(ContextTransition, ThePreparationRefusesWhatItCannotVerify) {
  json low_reserve = facts("sonnet", 200000, 150000);
  low_reserve["maintenanceReserve"] = 11999;
  json overfull = facts("sonnet", 200000, 160000);  // 160000 + 32000 + 13000 > 200000
  struct Row {
    const char* name;
    json scenario;
    std::string error;
  };
  const std::string budget = "CONTEXT_WINDOW_UNCONFIRMED: 原模型预算或身份不足以安全整理，当前选择和业务输入保持未派发";
  const Row rows[] = {
      {"maintenance reserve 11999", {{"inspectContext", always(low_reserve)}}, budget},
      {"history and reserves above the window", {{"inspectContext", always(overfull)}}, budget},
      {"another model", {{"inspectContext", always(facts("opus", 200000, 150000))}}, budget},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent(row.scenario, transition_init());
    auto refused = set_model("haiku");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), row.error);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(selection(), "e1/sonnet");
    EXPECT_TRUE(prompt_texts().empty());
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->remove_session_and_dispose("s1")));
  }
}

// The target must report the target's window and model: one token off is refused (the record is
// left for the recovery), the model id with the "[1m]" mark and blanks around it is the same.
TEST_F(ContextTransition, TheTargetMustReportTheTargetsWindowAndModel) {
  struct Row {
    const char* name;
    json target;
    bool completes;
  };
  const Row rows[] = {{"window one token off", facts("haiku", 99999, 40000), false},
                      {"model with its mark and blanks", facts(" haiku[1m] ", 100000, 40000), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(record_);
    sql("DELETE FROM session_compaction_maintenance");
    sql("DELETE FROM session_compaction_operations");
    sql("UPDATE sessions SET queue_pause_reason=NULL, queue_paused=0, model='sonnet' WHERE id='s1'");
    agent({{"inspectContext", json::array({answer(facts("sonnet", 200000, 150000)), answer(facts("sonnet", 200000, 40000)),
                                           answer(row.target)})},
           {"prompts", json::array({compact_turn(150000, 40000)})}},
          transition_init());
    auto ended = set_model("haiku");
    const json m = maintenance();
    if (row.completes) {
      ASSERT_TRUE(ended.ok()) << error_of(ended);
      EXPECT_EQ(selection(), "e1/haiku");
      EXPECT_EQ(m["contextTransition"]["phase"], "completed");
    } else {
      ASSERT_FALSE(ended.ok());
      EXPECT_EQ(ended.error().text(), "CONTEXT_WINDOW_UNCONFIRMED: 目标容量或实际模型未确认");
      EXPECT_EQ(selection(), "e1/sonnet");
      EXPECT_EQ(m["contextTransition"]["phase"], "applying");
      EXPECT_TRUE(m["recoveryPending"].get<bool>());
      auto lock = rt.block_on(state.acp_pool->lock());
      EXPECT_TRUE(AcpPoolTestPeer::manager(state.acp_pool).finish_compaction_run("s1", m["operationId"].get<std::string>()));
    }
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->remove_session_and_dispose("s1")));
  }
}

// A selection changed by another window after the caller read it: refused, nothing written.
TEST_F(ContextTransition, ASelectionChangedSinceTheCallersReadIsRefused) {
  agent({{"inspectContext", always(facts("sonnet", 200000, 150000))}}, transition_init());
  const services::endpoints::StoredSessionBinding read{std::nullopt, "e1", "sonnet"};
  sql("UPDATE sessions SET model='sonnet[1m]' WHERE id='s1'");
  std::shared_ptr<acp::PreparationGuard> guard;
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    auto& m = AcpPoolTestPeer::manager(state.acp_pool);
    ASSERT_TRUE(m.check_model_switch_admission("s1").ok());
    auto g = m.begin_model_switch_preparation("s1", acp::ProjectPath{project_.string(), false}, std::string("e1"));
    ASSERT_TRUE(g.ok());
    guard = std::make_shared<acp::PreparationGuard>(std::move(*g));
  }
  auto refused = rt.block_on(chat::context_transition::context_transition_boxed(commands::dispatch_services(state), "s1",
                                                                                read, "e1", "haiku", guard));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "MODEL_SELECTION_CHANGED: 原会话选择已变化，本次输入未派发");
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(received("initialize").empty()) << "no agent was started";
  guard.reset();
  auto lock = rt.block_on(state.acp_pool->lock());
  AcpPoolTestPeer::manager(state.acp_pool).release_session_gate("s1");
}


// The running agent holds another conversation than the one stored for the session now (the
// stored id changed after the agent started): nothing is compacted, no record is opened.
TEST_F(ContextTransition, ARunningAgentOnAnotherConversationIsRefused) {
  sql("UPDATE sessions SET acp_session_id=NULL WHERE id='s1'");
  agent({{"inspectContext", always(facts("sonnet", 200000, 150000))}}, transition_init());
  auto warmed = call("chat_preheat", {{"session_id", "s1"}, {"project_path", project_.string()}});
  ASSERT_TRUE(warmed.ok()) << error_of(warmed);
  ASSERT_TRUE(eventually([&] {
    auto lock = rt.block_on(state.acp_pool->lock());
    const acp::AcpRuntimeHandle* h = AcpPoolTestPeer::manager(state.acp_pool).session_entry("s1");
    return h && h->is_ready();
  }));
  sql("UPDATE sessions SET acp_session_id='native-1' WHERE id='s1'");
  auto refused = set_model("haiku");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "CONTEXT_TRANSITION_HISTORY_CHANGED: 原生历史身份未确认");
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(prompt_texts().empty());
  EXPECT_TRUE(received("session/load").empty());
  EXPECT_EQ(selection(), "e1/sonnet");
}

}  // namespace
}  // namespace corvane::app
