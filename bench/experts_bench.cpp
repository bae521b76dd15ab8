// The expert checks of a send, each beside the bare work it cannot avoid, on a temporary
// database and skill folders:
//   - the snapshot of an expert with 20 registry skills, next to 20 bare stat + read(SKILL.md)
//     + realpath of the same folders;
//   - the binding read of an expert session (its project folder resolved), next to the bare
//     SELECT of the row on a connection of its own;
//   - the reuse of a published view (the fingerprint, the lock and one ".ready" test), next to
//     one stat;
//   - the dispatcher's binding step of a send (resolve_session_expert) for the expert session
//     (its binding, snapshot and running-view check), next to the same step for a plain session
//     of the same project: the difference is what the expert checks add to a send.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "acp/ledger/pool.h"
#include "bench_database.h"
#include "chat/dispatch/chat_request.h"
#include "core/runtime.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/expert_view.h"
#include "services/experts/session_binding.h"

namespace experts_bench {
namespace {

namespace fs = std::filesystem;
namespace ex = corvane::services::experts;
// The fixture, the bare file loop and the check on the snapshot's size all depend on this count.
constexpr int kSkills = 20;

// Declaration order matters: `data` is built on `rt`, and the paths on `data`. `dispatch` comes
// last, so it is destroyed first, while the runtime and database it points to still exist.
struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-expertsbench"};
  fs::path project = data.dir() / "project";
  fs::path skills = data.dir() / "skills";
  fs::path claude = data.dir() / "claude";
  ex::ExpertProfile profile;
  sqlite3* bare = nullptr;

  Fixture() {
    fs::create_directories(project);
    // canonical() fails on a missing path, so the folder is created first. The resolved form is
    // what goes into the profile, both session rows and the dispatcher calls, so they all name the
    // project by the same string.
    project = fs::canonical(project);
    std::string rows;
    for (int i = 0; i < kSkills; ++i) {
      const std::string id = "skill-" + std::to_string(i);
      fs::create_directories(skills / id);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything reads it. It holds a little over 2 KiB.
      std::ofstream(skills / id / "SKILL.md") << "---\nname: " << id << "\ndescription: bench skill " << i
                                              << "\n---\n" << std::string(2048, 'b') << "\n";
      // Adds one tuple, with a comma before all but the first: ('skill-0', 'skill', 'local',
      // 'skill-0', '<skills>/skill-0', 1). The same id goes into the profile, which is how its
      // skills match registry rows.
      rows += (rows.empty() ? "" : ", ") + std::string("('") + id + "', 'skill', 'local', '" + id + "', '" +
              (skills / id).string() + "', 1)";
      profile.skill_ids.push_back(id);
    }
    profile.id = "11111111-2222-4333-8444-555555555555";
    profile.project_path = project.string();
    profile.name = "bench";
    // The profile must be complete here, since its serialized form is stored in the row. Session
    // "s" carries the profile id and JSON, while "plain" has NULL in both columns. Values are
    // spliced in as text, so none of them may contain a single quote.
    const std::string sql = "INSERT INTO extension_resources(id, kind, source, name, storage_path, enabled) VALUES " +
                            rows + "; INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, "
                            "expert_profile_id, expert_snapshot_json) VALUES ('s', 't', '" + project.string() +
                            "', 'm', 'c', 'u', '" + profile.id + "', '" + profile.serialize() + "'), ('plain', 't', '" +
                            project.string() + "', 'm', 'c', 'u', NULL, NULL)";
    auto setup = [sql](corvane::services::db::Connection& c) { return c.execute_batch(sql); };
    if (!rt.block_on(data.db()->run(std::move(setup)))) std::abort();
    // A connection apart from the product's, opened after the rows are in place and read-only, as
    // the baseline only selects.
    bare = data.open_bare(SQLITE_OPEN_READONLY);
    dispatch.db = data.db();
    dispatch.runtime = &rt;
    dispatch.pool = corvane::acp::AcpPool::create(rt.executor());
  }
  corvane::chat::dispatch::DispatchServices dispatch;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExpertSnapshotOf20Skills(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto snap = f.rt.block_on(ex::build_expert_snapshot(*f.data.db(), f.rt, f.profile));
    // The size is checked too, because a snapshot with fewer skills would do less work and look
    // faster than it is.
    if (!snap || snap->skills.size() != kSkills) {
      state.SkipWithError("the snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_ExpertSnapshotOf20Skills)->Unit(benchmark::kMicrosecond);

void BM_Bare20StatReadRealpath(benchmark::State& state) {
  Fixture& f = fixture();
  char buf[8192];
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (int i = 0; i < kSkills; ++i) {
      const fs::path dir = f.skills / ("skill-" + std::to_string(i));
      struct stat st {};
      ::stat(dir.c_str(), &st);
      int fd = ::open((dir / "SKILL.md").c_str(), O_RDONLY | O_CLOEXEC);
      // A SKILL.md fits in the 8 KiB buffer, so one read takes it whole and a second returns 0 and
      // ends the loop: two read calls a file.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
      // With a null buffer realpath allocates its result, so the allocation and the free are part
      // of the baseline.
      char* real = ::realpath(dir.c_str(), nullptr);
      std::free(real);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Bare20StatReadRealpath)->Unit(benchmark::kMicrosecond);

void BM_LoadSessionBinding(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto b = f.rt.block_on(ex::get_session_binding(*f.data.db(), "s"));
    // "s" was stored with a profile, so a binding without an expert means the wrong path was
    // measured.
    if (!b || !b->expert) {
      state.SkipWithError("the binding did not read");
      break;
    }
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_LoadSessionBinding)->Unit(benchmark::kMicrosecond);

void BM_BareSelectOfTheRow(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  // Prepared once outside the loop, so an iteration costs the bind, one step, the read of the
  // snapshot column and the reset.
  sqlite3_prepare_v2(f.bare,
                     "SELECT expert_profile_id, expert_snapshot_json, endpoint_id, model, project_path FROM sessions "
                     "WHERE id = ?1",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "s", 1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError("no row");
      break;
    }
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
    // The reset must come before the next bind, which SQLite refuses on a statement that has been
    // stepped and not reset.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareSelectOfTheRow)->Unit(benchmark::kMicrosecond);

void BM_ReusedExpertView(benchmark::State& state) {
  Fixture& f = fixture();
  auto snap = f.rt.block_on(ex::build_expert_snapshot(*f.data.db(), f.rt, f.profile));
  // This first call publishes the view outside the timing. The loop then passes the same snapshot
  // and folder, so it measures reuse, not publishing or building a snapshot.
  if (!snap || !ex::prepare_expert_runtime_view(*snap, f.claude)) {
    state.SkipWithError("the view was not published");
    return;
  }
  for (auto _ : state) {
    auto view = ex::prepare_expert_runtime_view(*snap, f.claude);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ReusedExpertView)->Unit(benchmark::kMicrosecond);

void BM_BareStatOfTheMarker(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path marker = f.claude / "marker";
  // Makes the folder itself, so this benchmark also works when a filter runs it without the view
  // benchmark. The marker is a file of its own, not one belonging to a view.
  fs::create_directories(f.claude);
  std::ofstream(marker) << "ready";
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(marker.c_str(), &st));
  }
}
BENCHMARK(BM_BareStatOfTheMarker)->Unit(benchmark::kMicrosecond);

// Shared body of the two send benchmarks. `expert` is the kind the session must resolve to, so a
// session that takes the other branch ends the run with an error instead of giving a misleading
// figure.
void resolve(benchmark::State& state, const char* session, bool expert) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto b = f.rt.block_on(corvane::chat::dispatch::resolve_session_expert(f.dispatch, session, f.project.string()));
    if (!b || b->expert != expert) {
      state.SkipWithError(b ? "the binding is of the other kind" : b.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(b);
  }
}
void BM_SendBindingStepOfAnExpertSession(benchmark::State& state) { resolve(state, "s", true); }
// Wall time counts here because this thread waits in block_on while the database works on its own
// thread, and the CPU time of the caller would leave that out.
BENCHMARK(BM_SendBindingStepOfAnExpertSession)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_SendBindingStepOfAPlainSession(benchmark::State& state) { resolve(state, "plain", false); }
BENCHMARK(BM_SendBindingStepOfAPlainSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace experts_bench
