// Context transitions with a real agent child and a real database: a session with native
// history moved by chat_set_model to a model whose window is smaller. The ACP test agent answers
// each context inspection from its list (the source before, the source after compaction, the
// target), runs "/compact" as a turn that reports its operation, and switches its model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "agent_turn_fixture.h"
#include "app/setup.h"
#include "platform/temp_files.h"
#include "services/db/registry_store.h"
#include "services/diagnostics/diagnostic_records.h"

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
json answer(json result) { return json::array({{{"result", std::move(result)}}}); }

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
  json maintenance() {
    std::string row = text("SELECT checkpoint_json FROM session_compaction_maintenance WHERE session_id='s1'");
    return json::parse(row, nullptr, false);
  }
  std::size_t records() { return std::stoul(text("SELECT COUNT(*) FROM session_compaction_maintenance")); }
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
  EXPECT_EQ(state.acp_pool->manager().session_model("s1"), "haiku");
  EXPECT_FALSE(state.acp_pool->manager().reservation_key("s1"));
}

}  // namespace
}  // namespace corvane::app
