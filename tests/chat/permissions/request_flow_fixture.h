// A session worker over the ACP test agent whose client serves the connection's requests
// (permissions, questions, host actions) through the real request handling, with a trace store
// and a rule set and broker of the test's own.
#pragma once

#include <gtest/gtest.h>

#include "services/acp/worker_fixture.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/permissions/connection_requests.h"
#include "chat/permissions/question_permission.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::testing {

namespace perm = chat::permissions;

class RequestFlowTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    trace_ = services::TraceStore::create(rt_.executor(), db_, sink_);
    trace_->start();
    add_session("s1");
  }
  void TearDown() override {
    WorkerTest::TearDown();
    client_.reset();  // its handlers hold the registry, which holds the trace store
    registry_.reset();
    // The recorder writes into the fixture's database and sink: let it end first.
    auto recorder = trace_->recorder();
    trace_.reset();
    (void)rt_.block_on(timeout(5s, recorder.join()));
  }

  perm::RequestServices request_services() {
    perm::RequestServices rs;
    rs.executor = rt_.executor();
    rs.runtime = &rt_;
    rs.events = &sink_;
    rs.trace = trace_;
    rs.runs = runs_;
    rs.timeouts = timeouts_;
    rs.rules = rules_;
    rs.broker = broker_;
    return rs;
  }

  // The agent with `scenario`, its client serving the connection's requests, and the worker.
  void start_agent(const json& scenario) {
    perm::RequestServices rs = request_services();
    if (adjust_services_) adjust_services_(rs);
    worker::WorkerNeighbours n;
    std::shared_ptr<perm::PendingPermissions>* out = &registry_;
    n.connection_requests = [rs, out](const worker::ConnectionRequestSetup& setup) {
      return perm::connection_requests(rs, setup, out);
    };
    auto handlers = worker::bind_connection_requests(
        n, worker::ConnectionRequestSetup{"s1", project_dir_.empty() ? project_.string() : project_dir_, w_.shared, w_.cells});
    protocol::ClientOptions options;
    options.timeouts = timeouts_;
    start(scenario, std::move(handlers), options);
    auto trace = trace_;
    w_.task = spawn_worker(client_, wake_, w_, [n, trace](worker::WorkerParams& p) {
      p.services.neighbours = n;
      p.services.trace = trace;
    });
    ASSERT_TRUE(wait_ready());
  }

  // The request ids of the permission_request events so far, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const json& e : acp_events("s1"))
      if (e["type"] == "permission_request") out.push_back(e["requestId"].get<std::string>());
    return out;
  }
  std::vector<std::string> wait_requests(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return requests().size() >= n; })) << n << " requests";
    return requests();
  }
  std::size_t resolved(const std::string& id) {
    std::size_t count = 0;
    for (const json& e : acp_events("s1"))
      if (e["type"] == "permission_resolved" && e["requestId"] == id) ++count;
    return count;
  }

  Status answer(const std::string& id, const std::string& option,
                std::optional<json> answers = std::nullopt) {
    return await(w_.connection->respond_permission(id, option, std::move(answers)));
  }

  // The answers the agent received to its session/request_permission requests.
  std::vector<json> agent_answers(std::size_t at_least) {
    std::vector<json> out;
    for (auto& a : recorded_answers(at_least))
      if (a.contains("result") && a["result"].contains("outcome")) out.push_back(a["result"]);
    return out;
  }

  // The run's answer blockers as stored: {"question": bool, "permission": bool}.
  std::pair<bool, bool> stored_blockers(const std::string& run_id = "r1") {
    auto has = [&](const char* kind) {
      auto r = rt_.block_on(db_->run([run_id, kind](services::db::Connection& c) {
        return c.query_i64(
            "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints, "
            "json_each(json_extract(checkpoint_json, '$.blockers')) "
            "WHERE run_id = ?1 AND value = ?2)",
            {run_id, std::string(kind)});
      }));
      EXPECT_TRUE(r.ok()) << r.error().text();
      return r.ok() && *r == 1;
    };
    return {has("question"), has("permission")};
  }
  bool stored_recovery_pending(const std::string& run_id = "r1") {
    auto r = rt_.block_on(db_->run([run_id](services::db::Connection& c) {
      return c.query_i64(
          "SELECT COALESCE(json_extract(checkpoint_json, '$.recoveryPending'), 0) "
          "FROM session_run_checkpoints WHERE run_id = ?1",
          {run_id});
    }));
    return r.ok() && *r == 1;
  }
  // The stored blockers equal what the registry holds for the run.
  void expect_blockers_match_registry(const std::string& step, const std::string& run_id = "r1") {
    auto kinds = rt_.block_on(registry_->pending_kinds());
    const bool question = kinds.questions.count(run_id) != 0;
    const bool permission = kinds.permissions.count(run_id) != 0;
    EXPECT_EQ(stored_blockers(run_id), std::make_pair(question, permission)) << step;
  }

  // The statuses (or another column) of the permission trace rows of one request, in write order.
  std::vector<std::string> trace_statuses(const std::string& id, const std::string& column = "status") {
    EXPECT_TRUE(rt_.block_on(trace_->flush()));
    std::vector<std::string> out;
    auto s = rt_.block_on(db_->run([id, column, &out](services::db::Connection& c) {
      return c.for_each(
          "SELECT " + column + " FROM session_trace_events WHERE event_type = 'permission' "
          "AND json_extract(summary_json, '$.requestId') = ?1 ORDER BY seq",
          {id}, [&out](const services::db::Row& row) -> Status {
            auto t = row.text(0);
            if (!t) return std::move(t).error();
            out.push_back(*t);
            return {};
          });
    }));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return out;
  }

  // One permission of run r1, answered with `option`.
  void answer_one(const std::string& option) {
    start_agent(prompt_with(json::array({{{"permission", permission_step()}}})));
    auto run = add_run("r1");
    ASSERT_TRUE(prompt("go", run).ok());
    auto ids = wait_requests(1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(stored_blockers(), std::make_pair(false, true));
    const json event = acp_events("s1").back();
    EXPECT_EQ(event["toolCall"]["toolCallId"], "call-1");
    EXPECT_EQ(event["toolCall"]["title"], "Write file");
    EXPECT_EQ(event["options"][0], (json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}));

    ASSERT_TRUE(answer(ids[0], option).ok());
    ASSERT_TRUE(wait_event("turn_complete:end_turn"));
    EXPECT_EQ(agent_answers(1).at(0), (json{{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}));
    EXPECT_EQ(resolved(ids[0]), 1u);
    EXPECT_EQ(stored_blockers(), std::make_pair(false, false));
    EXPECT_EQ(trace_statuses(ids[0]), (std::vector<std::string>{"pending", "resolved"}));

    // A second answer finds nothing and emits nothing.
    const std::size_t events = acp_events("s1").size();
    EXPECT_EQ(answer(ids[0], option).error().text(), perm::kNotPending);
    EXPECT_EQ(acp_events("s1").size(), events);
  }

  static json permission_step(const std::string& call_id = "call-1", json extra = json::object()) {
    json step = {{"toolCall", {{"toolCallId", call_id}, {"title", "Write file"}, {"kind", "edit"}}},
                 {"allow", json::array({{{"text", "allowed " + call_id}}})},
                 {"reject", json::array({{{"text", "rejected " + call_id}}})},
                 {"cancel", json::array({{{"text", "cancelled " + call_id}}})}};
    for (auto& [k, v] : extra.items()) step[k] = v;
    return step;
  }
  static json prompt_with(json actions) { return {{"prompts", json::array({std::move(actions)})}}; }

  std::shared_ptr<services::TraceStore> trace_;
  std::shared_ptr<perm::PermissionRuleSet> rules_ = std::make_shared<perm::PermissionRuleSet>();
  std::shared_ptr<chat::host_actions::HostActionBroker> broker_ =
      std::make_shared<chat::host_actions::HostActionBroker>(&sink_);
  std::shared_ptr<perm::PendingPermissions> registry_;
  std::function<void(perm::RequestServices&)> adjust_services_;
  std::string project_dir_;  // the connection's project folder; the fixture's when empty
};

}  // namespace corvane::acp::testing
