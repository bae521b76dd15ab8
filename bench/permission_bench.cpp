// The permission round trip, side by side with a bare request/response over the same pipe.
//
// Both rows run the ACP test agent (a real Node child) behind the real client and session
// worker, and time one prompt turn in which the agent makes kRoundTrips requests one after
// another, each waiting for its answer:
// - bare: a request of a method the client does not serve; the client's reader answers it at
//   once (-32601), so the row is the pipe, the framing and the agent's own cost;
// - permission: `session/request_permission`; the handler registers it, emits the window's
//   `permission_request` event, and the "window" (an event sink) answers at once through the
//   worker's command channel, which settles the request and answers the agent;
// - permission + run: the same with the turn's managed run, so each round trip also writes
//   the run checkpoint's blockers twice (set, then cleared) on the database thread.
// Reported: microseconds per round trip (the turn's mean), the median and 99th percentile of the
// permission rows' round trips, and the ratio to the bare row; the run row also beside
// a baseline that does its durable work: the bare round trip plus two bare durable commits (a
// one-row UPDATE each, WAL, synchronous FULL, on its own sqlite3 connection), timed in the row
// before it.
//
// Reading the run row: each blocker change is a transaction of its own, committed durably (the
// WAL is synced), and the clear after one answer and the set of the next request follow each
// other on the one database thread. So the row follows the disk's sync time (two syncs per
// round trip), not the handling, which the plain permission row shows.
//
// The interleaved row runs the bare request, the permission and the permission with a run in
// turn and reports the same ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "acp/events/shared_state.h"
#include "acp/protocol/client.h"
#include "acp/worker/commands.h"
#include "acp/worker/worker.h"
#include "agent_transport/agent_process.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "chat/permissions/connection_requests.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"
#include "bench_database.h"
#include "latency.h"

namespace permission_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

constexpr int kRoundTrips = 500;
double g_bare_us = 0;
double g_commit_pair_us = 0;

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// The window: answers every permission request at once, through the worker's commands. The
// agent asks again as soon as it has its answer, so the time from one request's event to the
// next is one whole round trip: those gaps give the round trip's percentiles.
class AnsweringSink final : public EventSink {
 public:
  std::optional<acp::worker::AcpConnection>* connection = nullptr;
  std::atomic<int> turns_completed{0};

  // The gaps between this turn's requests, in microseconds.
  std::vector<double> gaps_us() {
    std::lock_guard lock(mutex_);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < requested_at_us_.size(); ++i) gaps.push_back(requested_at_us_[i] - requested_at_us_[i - 1]);
    return gaps;
  }

  void emit(std::string_view, const json&) override {}
  Status emit_text(std::string_view event, std::string payload) override {
    if (event != "acp://event") return {};
    if (payload.find("\"turn_complete\"") != std::string::npos) {
      turns_completed.fetch_add(1);
      return {};
    }
    if (payload.find("\"permission_request\"") == std::string::npos) return {};
    const json e = json::parse(payload);
    if (e.value("type", "") != "permission_request") return {};
    {
      std::lock_guard lock(mutex_);
      requested_at_us_.push_back(bench::now_us());
    }
    spawn_detached(runtime().executor(),
                   answer(&**connection, e["requestId"].get<std::string>()));
    return {};
  }

 private:
  static Task<void> answer(acp::worker::AcpConnection* c, std::string id) {
    (void)co_await c->respond_permission(std::move(id), "allow", std::nullopt);
  }
  std::mutex mutex_;
  std::vector<double> requested_at_us_;
};

enum class Mode { Bare, Permission, PermissionWithRun };

std::string scenario_action(Mode mode) {
  json action;
  if (mode == Mode::Bare) {
    action = {{"request", {{"method", "corvane/bench_echo"}, {"times", kRoundTrips}}}};
  } else {
    action = {{"permission", {{"repeat", kRoundTrips}}}};
  }
  return json{{"prompts", json::array({json::array({action})})}}.dump();
}

// A running run of its own session (a session has one open run at a time).
services::run_store::RunCheckpoint bench_run(const std::string& id) {
  services::run_store::RunCheckpoint r;
  r.run_id = id;
  r.session_id = "session-" + id;
  r.input_id = "in-" + id;
  r.endpoint_id = "e1";
  r.admission_model_id = "m1";
  r.model_id = "m1";
  r.phase = services::run_store::RunPhase::running;
  services::run_store::RunLeg leg;
  leg.leg_id = "leg-" + id;
  leg.instance_id = "7";
  leg.model_id = "m1";
  r.legs.push_back(leg);
  r.result_message_ids = {"msg-" + id};
  return r;
}

// One prompt turn of kRoundTrips round trips; its wall time in seconds, or a negative value.
// The permission rows add each round trip's time to `round_trips_us`.
double one_turn(Mode mode, const std::shared_ptr<services::Database>& db, const fs::path& dir,
                int iteration, std::string& error, std::vector<double>& round_trips_us) {
  auto& rt = runtime();
  const fs::path scenario = dir / "scenario.json";
  std::ofstream(scenario) << scenario_action(mode);

  agent_transport::AgentLaunch l;
  l.command = "node";
  l.args = {source_dir() + "/tests/peers/acp-test-agent.mjs", "--scenario", scenario.string()};
  agent_transport::TransportOptions o;
  o.stderr_log_name.clear();
  auto process = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(l), o));
  if (!process) {
    error = process.error().message;
    return -1;
  }

  AnsweringSink sink;
  std::optional<acp::worker::AcpConnection> connection;
  sink.connection = &connection;
  auto runs = std::make_shared<services::run_store::RunStore>(db);
  auto shared = acp::events::AcpSharedState::create(7);
  auto cells = std::make_shared<acp::worker::ConnectionCells>();
  auto wake = std::make_shared<Notify>();
  auto channel = acp::worker::make_command_channel(wake);
  connection.emplace(channel.tx, shared, cells);

  chat::permissions::RequestServices rs;
  rs.executor = rt.executor();
  rs.events = &sink;
  rs.runs = runs;
  acp::worker::WorkerNeighbours n;
  n.connection_requests = [rs](const acp::worker::ConnectionRequestSetup& setup) {
    return chat::permissions::connection_requests(rs, setup);
  };
  auto handlers = acp::worker::bind_connection_requests(
      n, acp::worker::ConnectionRequestSetup{"s1", dir.string(), shared, cells});
  acp::protocol::ClientOptions co;
  co.wake = wake;
  auto client = acp::protocol::AcpClient::start(rt.executor(), *process, std::move(handlers), co);

  acp::worker::WorkerParams p;
  p.client = client;
  p.session_id = "s1";
  p.shared = shared;
  p.cells = cells;
  p.commands = std::move(channel.rx);
  p.wake = wake;
  p.startup.project_dir = dir.string();
  p.startup.endpoint_protocol = "anthropic";
  p.services.events = &sink;
  p.services.db = db;
  p.services.runs = runs;
  p.services.neighbours = n;
  auto task = spawn(rt.executor(), acp::worker::run_conversation(std::move(p)));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cells->ready() && !task.is_finished() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double seconds = -1;
  if (cells->ready()) {
    std::optional<services::run_store::RunEventContext> context;
    if (mode == Mode::PermissionWithRun) {
      auto run = bench_run("r" + std::to_string(iteration));
      auto stored = rt.block_on(db->run([run](services::db::Connection& c) -> Status {
        auto made = c.execute_batch(
            "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('" +
            run.session_id + "', 't', NULL, 'm', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
        if (!made.ok()) return made;
        return services::run_store::insert_run_checkpoint(c, run);
      }));
      if (!stored.ok()) error = stored.error().text();
      context = *run.event_context();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = context ? rt.block_on(connection->send_managed_prompt("go", std::nullopt, *context))
                        : rt.block_on(connection->send_chat_prompt("go", std::nullopt, std::string("i1")));
    if (!sent.ok()) error = sent.error().text();
    while (sent.ok() && sink.turns_completed.load() == 0 && std::chrono::steady_clock::now() < until + std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (sink.turns_completed.load() > 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (double gap : sink.gaps_us()) round_trips_us.push_back(gap);
    }
  } else {
    error = "the agent did not become ready";
  }
  // Ends the worker as the pool does; without it the join below waited out its 5 s limit on
  // every iteration, until the closed client's errors ended the worker.
  if (connection) connection->try_disconnect();
  (void)rt.block_on(timeout(std::chrono::seconds(5), task.join()));
  connection.reset();
  client->close();
  (void)rt.block_on((*process)->close());
  return seconds;
}

void run_rows(benchmark::State& state, Mode mode) {
  auto& rt = runtime();
  bench::BenchDatabase data(rt, "corvane-bench-permission");
  double total = 0;
  int iteration = 0;
  std::vector<double> round_trips_us;
  for (auto _ : state) {
    std::string error;
    const double s = one_turn(mode, data.db(), data.dir(), iteration++, error, round_trips_us);
    if (s < 0 || !error.empty()) {
      state.SkipWithError(error.empty() ? "turn did not complete" : error.c_str());
      return;
    }
    total += s;
  }
  const double us = total / static_cast<double>(state.iterations()) / kRoundTrips * 1e6;
  state.counters["us_per_round_trip"] = us;
  if (!round_trips_us.empty()) {
    const auto p = bench::percentiles(round_trips_us);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
  }
  if (mode == Mode::Bare) {
    g_bare_us = us;
  } else if (g_bare_us > 0) {
    state.counters["x_bare"] = us / g_bare_us;
    if (mode == Mode::PermissionWithRun && g_commit_pair_us > 0)
      state.counters["x_bare_with_commits"] = us / (g_bare_us + g_commit_pair_us);
  }
}

// Two durable commits per round trip, as the run row makes them, with nothing else around: a
// one-row table on a connection of its own to a bench database.
class CommitPairs {
 public:
  explicit CommitPairs(bench::BenchDatabase& data) {
    c_ = data.open_bare(SQLITE_OPEN_READWRITE,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE bench_blocker (id INTEGER PRIMARY KEY, state TEXT);"
                        "INSERT INTO bench_blocker VALUES (1, 'none');");
    sqlite3_prepare_v2(c_, "UPDATE bench_blocker SET state = ?1 WHERE id = 1", -1, &set_, nullptr);
  }
  ~CommitPairs() { sqlite3_finalize(set_); }
  CommitPairs(const CommitPairs&) = delete;
  CommitPairs& operator=(const CommitPairs&) = delete;

  // kRoundTrips pairs; their seconds, or a negative value with `error` set.
  double round(std::string& error) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2 * kRoundTrips; ++i) {
      sqlite3_bind_text(set_, 1, i % 2 ? "none" : "permission", -1, SQLITE_STATIC);
      const int rc = sqlite3_step(set_);
      sqlite3_reset(set_);
      if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(c_);
        return -1;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  sqlite3* c_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
};

void BM_BareDurableCommitPair(benchmark::State& state) {
  auto& rt = runtime();
  bench::BenchDatabase data(rt, "corvane-bench-commits");
  CommitPairs pairs(data);
  double total = 0;
  for (auto _ : state) {
    std::string error;
    const double s = pairs.round(error);
    if (s < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    total += s;
  }
  g_commit_pair_us = total / static_cast<double>(state.iterations()) / kRoundTrips * 1e6;
  state.counters["us_per_round_trip"] = g_commit_pair_us;
}

void BM_BareRequestRoundTrip(benchmark::State& state) { run_rows(state, Mode::Bare); }
void BM_PermissionRoundTrip(benchmark::State& state) { run_rows(state, Mode::Permission); }
void BM_PermissionRoundTripWithRun(benchmark::State& state) {
  run_rows(state, Mode::PermissionWithRun);
}

// The three rows in turn in every iteration, so that the disk's and the machine's changing load
// (the run's checkpoint writes wait on the disk) weighs on all of them alike.
void BM_PermissionRoundTripsInterleaved(benchmark::State& state) {
  auto& rt = runtime();
  bench::BenchDatabase data(rt, "corvane-bench-permission-interleaved");
  bench::BenchDatabase commits(rt, "corvane-bench-commits-interleaved");
  CommitPairs pairs(commits);
  const Mode modes[] = {Mode::Bare, Mode::Permission, Mode::PermissionWithRun};
  double totals[3] = {0, 0, 0};
  std::vector<double> round_trips_us[3];
  double commit_total = 0;
  int iteration = 0;
  for (auto _ : state) {
    std::string commit_error;
    const double c = pairs.round(commit_error);
    if (c < 0) {
      state.SkipWithError(commit_error.c_str());
      return;
    }
    commit_total += c;
    for (int i = 0; i < 3; ++i) {
      std::string error;
      const double s = one_turn(modes[i], data.db(), data.dir(), iteration++, error, round_trips_us[i]);
      if (s < 0 || !error.empty()) {
        state.SkipWithError(error.empty() ? "turn did not complete" : error.c_str());
        return;
      }
      totals[i] += s;
    }
  }
  const double per = static_cast<double>(state.iterations()) * kRoundTrips / 1e6;
  state.counters["bare_us"] = totals[0] / per;
  state.counters["permission_us"] = totals[1] / per;
  state.counters["with_run_us"] = totals[2] / per;
  state.counters["permission_x_bare"] = totals[1] / totals[0];
  state.counters["with_run_x_bare"] = totals[2] / totals[0];
  for (const auto& [i, name] : {std::pair{1, "permission"}, std::pair{2, "with_run"}}) {
    const auto p = bench::percentiles(round_trips_us[i]);
    state.counters[std::string(name) + "_p50_us"] = p.p50;
    state.counters[std::string(name) + "_p99_us"] = p.p99;
  }
  // The baseline that makes the run row's durable writes too.
  state.counters["commit_pair_us"] = commit_total / per;
  state.counters["with_run_x_bare_with_commits"] = totals[2] / (totals[0] + commit_total);
}

BENCHMARK(BM_BareRequestRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PermissionRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareDurableCommitPair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PermissionRoundTripWithRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PermissionRoundTripsInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

}  // namespace permission_bench
