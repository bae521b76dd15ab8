// A session worker over the ACP test agent as a real child process: the worker's inputs as
// plain values, a recording event sink, a real SQLite database for managed runs, and helpers
// that wait for the window's agent events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/events/shared_state.h"
#include "acp/worker/commands.h"
#include "acp/worker/worker.h"
#include "services/acp/acp_agent_fixture.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/run_store/run_store.h"
#include "support/recording_sink.h"

namespace corvane::acp::testing {

using services::run_store::RunCheckpoint;

// An agent that announces the Corvane steering and acknowledgement capabilities.
inline json steering_initialize() {
  return {
      {"result",
       {{"protocolVersion", 1},
        {"agentCapabilities",
         {{"_meta",
           {{"corvaneSteering", {{"v", 1}, {"handoff", true}, {"finalBoundary", "native_idle"}}},
            {"corvaneInputAck", {{"v", 1}}}}}}},
        {"authMethods", json::array()}}}};
}

// One agent, its worker and the connection handle the pool would hold.
struct WorkerUnderTest {
  events::AcpSharedState shared = events::AcpSharedState::create(7);
  std::shared_ptr<worker::ConnectionCells> cells = std::make_shared<worker::ConnectionCells>();
  std::optional<worker::AcpConnection> connection;
  JoinHandle<jsonrpc::RpcResult<void>> task;
  bool joined = false;
};

class WorkerTest : public AcpAgentTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "data");
    services::DatabaseOptions options;
    options.credentials = services::test::test_codec();
    auto opened = rt_.block_on(services::Database::open(dir_.path() / "data", std::move(options)));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
    runs_ = std::make_shared<services::run_store::RunStore>(db_);
    timeouts_->set(worker::kReplayQuietName, 100ms);
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
  }

  void TearDown() override {
    if (!w_.joined && w_.connection) {
      w_.connection.reset();  // the pool lets go: an idle worker closes
      (void)rt_.block_on(timeout(5s, w_.task.join()));
    }
    AcpAgentTest::TearDown();
  }

  // The worker's start-up values for this test's project.
  worker::WorkerStartup startup() {
    worker::WorkerStartup s;
    s.project_dir = project_.string();
    s.endpoint_protocol = "anthropic";
    return s;
  }

  // Starts the agent with `scenario` and a worker over it; `adjust` may change its inputs.
  void start_worker(const json& scenario,
                    const std::function<void(worker::WorkerParams&)>& adjust = {}) {
    protocol::ClientOptions options;
    options.timeouts = timeouts_;
    start(scenario, {}, options);
    w_.task = spawn_worker(client_, wake_, w_, adjust);
  }

  JoinHandle<jsonrpc::RpcResult<void>> spawn_worker(
      std::shared_ptr<protocol::AcpClient> client, std::shared_ptr<Notify> wake, WorkerUnderTest& w,
      const std::function<void(worker::WorkerParams&)>& adjust, std::string session_id = "s1") {
    w.joined = false;
    auto channel = worker::make_command_channel(wake);
    w.connection.emplace(channel.tx, w.shared, w.cells);
    worker::WorkerParams p;
    p.client = std::move(client);
    p.session_id = std::move(session_id);
    p.shared = w.shared;
    p.cells = w.cells;
    p.commands = std::move(channel.rx);
    p.wake = std::move(wake);
    p.startup = startup();
    p.services.events = &sink_;
    p.services.db = db_;
    p.services.runs = runs_;
    p.services.timeouts = timeouts_;
    if (adjust) adjust(p);
    return spawn(rt_.executor(), worker::run_conversation(std::move(p)));
  }

  // Waits until the worker is ready or has ended; true when ready.
  bool wait_ready(WorkerUnderTest& w) {
    return wait_until([&] { return w.cells->ready() || w.task.is_finished(); }) && w.cells->ready();
  }
  bool wait_ready() { return wait_ready(w_); }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = corvane::test::kEventWaitLimit) {
    return corvane::test::wait_until(done, limit);
  }

  jsonrpc::RpcResult<void> join_worker(WorkerUnderTest& w) {
    auto joined = rt_.block_on(timeout(corvane::test::kEventWaitLimit, w.task.join()));
    w.joined = true;
    if (!joined) throw std::runtime_error("worker did not end: " + joined.error().message);
    return std::move(*joined);
  }
  jsonrpc::RpcResult<void> join_worker() { return join_worker(w_); }

  // The acp://event envelopes so far, of one connection (all when empty).
  std::vector<json> acp_events(const std::string& connection = "") {
    std::vector<json> out;
    for (const auto& [name, text] : sink_.texts()) {
      if (name != "acp://event") continue;
      json e = json::parse(text);
      if (connection.empty() || e["connectionId"] == connection) out.push_back(std::move(e));
    }
    return out;
  }
  // The acp://background-event envelopes so far (the connection's background work).
  std::vector<json> background_events() {
    std::vector<json> out;
    for (const auto& [name, text] : sink_.texts())
      if (name == "acp://background-event") out.push_back(json::parse(text));
    return out;
  }
  // "type" or "type:detail" (status, error text, stop reason) of each event.
  std::vector<std::string> event_kinds(const std::string& connection = "") {
    std::vector<std::string> out;
    for (const json& e : acp_events(connection)) {
      std::string kind = e["type"].get<std::string>();
      if (kind == "status_changed") kind += ":" + e["status"].get<std::string>();
      if (kind == "error") kind += ":" + e["error"].get<std::string>();
      if (kind == "turn_complete") kind += ":" + e["stopReason"].get<std::string>();
      out.push_back(std::move(kind));
    }
    return out;
  }
  bool has_event(const std::string& kind, const std::string& connection = "") {
    for (const auto& k : event_kinds(connection))
      if (k == kind) return true;
    return false;
  }
  bool wait_event(const std::string& kind, const std::string& connection = "") {
    return wait_until([&] { return has_event(kind, connection); });
  }
  // Sequence numbers strictly rise (one worker emits them in order).
  void expect_seq_rising(const std::string& connection = "") {
    std::optional<std::uint64_t> last;
    for (const json& e : acp_events(connection)) {
      const std::uint64_t seq = e["seq"].get<std::uint64_t>();
      if (last) EXPECT_GT(seq, *last) << e.dump();
      last = seq;
      EXPECT_EQ(e["instanceId"], 7) << e.dump();
    }
  }
  // The kinds between the last "status_changed:prompting" and the end.
  std::vector<std::string> turn_kinds(const std::string& connection = "") {
    auto all = event_kinds(connection);
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == "status_changed:prompting") start = i;
    return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
  }

  // ---- managed runs ----------------------------------------------------------------------

  void add_session(const std::string& id) {
    auto s = rt_.block_on(db_->run([id](services::db::Connection& c) -> Status {
      return c.execute_batch(
          "INSERT OR IGNORE INTO sessions (id, title, project_path, model, created_at, updated_at) "
          "VALUES ('" +
          id + "', 't', NULL, 'm', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // A running run of session `session` on one leg of instance 7 that was not dispatched yet.
  RunCheckpoint add_run(const std::string& run_id = "r1", const std::string& session = "s1",
                        std::optional<std::string> leg_input = std::nullopt) {
    add_session(session);
    RunCheckpoint r;
    r.run_id = run_id;
    r.session_id = session;
    r.input_id = "in-" + run_id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = services::run_store::RunPhase::running;
    services::run_store::RunLeg leg;
    leg.leg_id = "leg-" + run_id;
    leg.instance_id = "7";
    leg.model_id = "m1";
    leg.input_id = std::move(leg_input);
    r.legs.push_back(leg);
    r.result_message_ids = {"msg-" + run_id};
    auto s = rt_.block_on(db_->run([r](services::db::Connection& c) {
      return services::run_store::insert_run_checkpoint(c, r);
    }));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return r;
  }
  RunCheckpoint load_run(const std::string& run_id = "r1") {
    auto r = rt_.block_on(runs_->load(run_id));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : RunCheckpoint{};
  }

  Status prompt(const std::string& text, std::optional<RunCheckpoint> run = std::nullopt,
                WorkerUnderTest* w = nullptr) {
    WorkerUnderTest& target = w ? *w : w_;
    if (run) {
      return await(
          target.connection->send_managed_prompt(text, std::nullopt, *run->event_context()));
    }
    return await(target.connection->send_chat_prompt(text, std::nullopt, std::string("input-1")));
  }

  // The first column of every row of `sql` (with `arg` as ?1 when given), read as text.
  Result<std::vector<std::string>> column_texts(const std::string& sql,
                                                std::optional<std::string> arg = std::nullopt) {
    return rt_.block_on(db_->run([sql, arg](services::db::Connection& c) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      auto st = c.prepare(sql);
      if (!st) return std::move(st).error();
      if (arg)
        if (auto b = st->bind(1, *arg); !b) return std::move(b).error();
      while (true) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        auto text = st->row().text(0);
        if (!text) return std::move(text).error();
        out.push_back(std::move(*text));
      }
      return out;
    }));
  }

  test::RecordingSink sink_;
  std::shared_ptr<Timeouts> timeouts_ = std::make_shared<Timeouts>();
  std::shared_ptr<services::Database> db_;
  std::shared_ptr<services::run_store::RunStore> runs_;
  fs::path project_;
  WorkerUnderTest w_;
};

}  // namespace corvane::acp::testing
