// The session queue after a run closes: from the close of the run that held the queue to the
// next queued input claimed for its own run (its queue read, its configuration captured again
// and compared, the claim: user message, run, input dispatching), next to the bare run-close
// transaction alone (settle_run_inputs of a run that never went out), in one run on a
// temporary database with the application's pragmas. Each iteration queues one input, claims
// it, then times the close and the next start separately; counters: close_us (the floor),
// next_us (the queue's own work after it) and ratio ((close + next) / close).
//
// The claim is a durable commit of its own (the user message, the run and the input change in
// one transaction, synchronous=FULL) that the close alone does not make: every iteration also
// times one bare durable commit (a one-row UPDATE on a connection of its own to a second bench
// database), and ratio_with_commit is (close + next) / (close + commit).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_database.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/admission.h"
#include "services/session_queue/queue_capture.h"
#include "services/session_queue/queue_store.h"

namespace queue_bench {

namespace {

using corvane::Runtime;
namespace db = corvane::services::db;
namespace sq = corvane::services::session_queue;
namespace rs = corvane::services::run_store;
using corvane::services::QueueDraft;
using corvane::services::QueueRequest;

[[noreturn]] void die(const char* what, const corvane::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::abort();
}

// One durable commit with nothing else around it, as the application's pragmas make it.
class BareCommit {
 public:
  explicit BareCommit(corvane::bench::BenchDatabase& data) {
    c_ = data.open_bare(SQLITE_OPEN_READWRITE,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE bench_claim (id INTEGER PRIMARY KEY, n INTEGER);"
                        "INSERT INTO bench_claim VALUES (1, 0);");
    sqlite3_prepare_v2(c_, "UPDATE bench_claim SET n = n + 1 WHERE id = 1", -1, &step_, nullptr);
  }
  ~BareCommit() { sqlite3_finalize(step_); }
  BareCommit(const BareCommit&) = delete;
  BareCommit& operator=(const BareCommit&) = delete;

  void commit() {
    const int rc = sqlite3_step(step_);
    sqlite3_reset(step_);
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "bare commit: %s\n", sqlite3_errmsg(c_));
      std::abort();
    }
  }

 private:
  sqlite3* c_ = nullptr;
  sqlite3_stmt* step_ = nullptr;
};

struct Fixture {
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-queuebench"};
  corvane::bench::BenchDatabase commits{rt, "corvane-queuebench-commit"};
  BareCommit bare_commit{commits};
  std::shared_ptr<corvane::services::Database> database = data.db();
  std::filesystem::path project = data.dir() / "project";

  Fixture() {
    std::filesystem::create_directories(project);
    std::ofstream(project / "notes.md") << std::string(4096, 'n');
    const std::string p = project.string();
    auto setup = [p](db::Connection& c) -> corvane::Status {
      if (auto s = c.execute_batch("INSERT INTO sessions (id,title,project_path,model,created_at,updated_at) VALUES "
                                   "('s1','t','" + p + "','m','2024-01-01 00:00:00','2024-01-01 00:00:00')");
          !s)
        return s;
      corvane::services::ApiEndpoint e;
      e.id = "e1";
      e.name = "bench";
      e.url = "http://127.0.0.1:9";
      corvane::services::ApiModel m;
      m.id = "m1";
      m.is_active = true;
      m.context_window = 200000;
      e.models = {m};
      e.default_model = "m1";
      return db::save_endpoint_row(c, e);
    };
    if (auto s = rt.block_on(database->run(std::move(setup))); !s) die("setup", s.error());
  }

  QueueRequest request() const {
    QueueRequest r;
    r.session_id = "s1";
    r.input_id = corvane::new_uuid_v4();
    r.project_path = project.string();
    r.content = "[项目文件] notes.md\nplease look again";
    r.endpoint_id = "e1";
    r.model_id = "m1";
    return r;
  }

  void enqueue() {
    QueueRequest r = request();
    auto config = rt.block_on(sq::capture_queue_config(sq::CaptureServices{database, &rt}, r));
    if (!config) die("capture", config.error());
    QueueDraft d{r.input_id, r.session_id, r.content, std::nullopt, *config};
    auto insert = [d](db::Connection& c) { return sq::insert_queue_input(c, d); };
    if (auto q = rt.block_on(database->run(std::move(insert))); !q) die("insert", q.error());
  }

  // The queue's start of its head: read, capture again, claim. The claimed run.
  rs::RunCheckpoint start_next() {
    auto queue = rt.block_on(sq::load_open_queue(database, "s1"));
    if (!queue) die("snapshot", queue.error());
    const auto* head = &queue->inputs.back();
    auto draft = QueueDraft::read_json(nlohmann::json(head->draft));
    QueueRequest r;
    r.session_id = "s1";
    r.input_id = draft->input_id;
    r.project_path = draft->config.project_path;
    r.content = draft->content;
    r.endpoint_id = draft->config.endpoint_id;
    r.model_id = draft->config.model_id;
    auto fresh = rt.block_on(sq::capture_queue_config(sq::CaptureServices{database, &rt}, r));
    if (!fresh) die("capture again", fresh.error());
    auto claim = [config = *fresh, rev = queue->revision](db::Connection& c) {
      return sq::claim_queue_head(c, "s1", config, rev);
    };
    auto claimed = rt.block_on(database->run(std::move(claim)));
    if (!claimed) die("claim", claimed.error());
    if (!claimed->has_value()) std::abort();
    return (*claimed)->run;
  }
};

void BM_NextQueuedInputAfterRunClose(benchmark::State& state) {
  Fixture f;
  f.enqueue();
  rs::RunCheckpoint open = f.start_next();
  double close_total = 0;
  double next_total = 0;
  double commit_total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.enqueue();
    // The close resumes nothing by itself: a run closed unsent pauses its queue. The pause is
    // lifted outside the timing, as the user's resume would.
    auto t0 = std::chrono::steady_clock::now();
    auto closed = f.rt.block_on(rs::settle_run_inputs(f.database, open.run_id, open.revision));
    auto t1 = std::chrono::steady_clock::now();
    if (!closed) die("close", closed.error());
    const auto c0 = std::chrono::steady_clock::now();
    f.bare_commit.commit();
    commit_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    auto resume = [](db::Connection& c) {
      return c.execute_batch("UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL WHERE id='s1'");
    };
    if (auto s = f.rt.block_on(f.database->run(std::move(resume))); !s) die("resume", s.error());
    auto t2 = std::chrono::steady_clock::now();
    open = f.start_next();
    auto t3 = std::chrono::steady_clock::now();
    const double close_s = std::chrono::duration<double>(t1 - t0).count();
    const double next_s = std::chrono::duration<double>(t3 - t2).count();
    close_total += close_s;
    next_total += next_s;
    ++n;
    state.SetIterationTime(close_s + next_s);
  }
  if (n > 0) {
    state.counters["close_us"] = close_total / n * 1e6;
    state.counters["next_us"] = next_total / n * 1e6;
    state.counters["commit_us"] = commit_total / n * 1e6;
    state.counters["ratio"] = (close_total + next_total) / close_total;
    state.counters["ratio_with_commit"] = (close_total + next_total) / (close_total + commit_total);
  }
}
BENCHMARK(BM_NextQueuedInputAfterRunClose)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace queue_bench
