// The hand-off check of a message save, beside the bare save it rides on, on a temporary
// database and project folder:
//   - the check alone of an expert session's first message with its hand-off block (the
//     reference's rules, the two sessions, the binding, the project and the source message);
//   - the whole save of such a message (guard, check, insert) into a fresh expert session;
//   - the bare save of a user message without a block (guard and insert): the difference to the
//     one above is what the hand-off adds to a save.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_database.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "services/experts/expert_profile.h"
#include "services/experts/handoff_checks.h"

namespace handoffs_bench {
namespace {

namespace fs = std::filesystem;
namespace ex = corvane::services::experts;
using corvane::services::Message;

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-handoffsbench"};
  fs::path project = data.dir() / "project";
  ex::ExpertProfile profile;
  nlohmann::json blocks;
  int next = 0;

  Fixture() {
    fs::create_directories(project);
    project = fs::canonical(project);
    profile.id = "11111111-2222-4333-8444-555555555555";
    profile.project_path = project.string();
    profile.name = "bench";
    corvane::services::ExpertHandoffReference ref;
    ref.version = 1;
    ref.handoff_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    ref.source_session_id = "task";
    ref.source_message_id = "m1";
    ref.target_expert_id = profile.id;
    ref.summary = "请分析交接内容并给出可带回的结论";
    ref.fallback.source_session_title = "task";
    ref.fallback.target_expert_name = "bench";
    ref.fallback.source_message_excerpt = std::string(400, 'x');
    ref.created_at = "2024-01-01T00:00:00+00:00";
    blocks = nlohmann::json::array(
        {{{"type", "expert_handoff"}, {"reference", corvane::parse_json_strict(corvane::json_record_text(ref)).value()}}});
    const std::string sql =
        "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('task', 'task', '" +
        project.string() + "', 'm', 'c', 'u'), ('plain', 'p', '" + project.string() +
        "', 'm', 'c', 'u'); INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
        "('m1', 'task', 'assistant', 'answer', '2024-01-01T00:00:00Z');";
    auto setup = [sql](corvane::services::db::Connection& c) { return c.execute_batch(sql); };
    if (!rt.block_on(data.db()->run(std::move(setup)))) std::abort();
    add_expert_session("ex");
  }

  void add_expert_session(const std::string& id) {
    const std::string sql = "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, "
                            "expert_profile_id, expert_snapshot_json) VALUES ('" + id + "', 't', '" +
                            project.string() + "', 'm', 'c', 'u', '" + profile.id + "', '" + profile.serialize() + "')";
    auto add = [sql](corvane::services::db::Connection& c) { return c.execute_batch(sql); };
    if (!rt.block_on(data.db()->run(std::move(add)))) std::abort();
  }

  Message message(const std::string& session, bool with_block) {
    Message m;
    m.id = "msg-" + std::to_string(next++);
    m.session_id = session;
    m.role = "user";
    m.content = "请处理下面这项由当前项目任务交接来的工作。";
    m.created_at = "2024-01-01T00:00:01Z";
    if (with_block) m.blocks = blocks;
    return m;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HandoffCheckOfAFirstMessage(benchmark::State& state) {
  Fixture& f = fixture();
  const Message m = f.message("ex", true);
  for (auto _ : state) {
    auto s = f.rt.block_on(f.data.db()->run([&m](corvane::services::db::Connection& c) {
      return ex::validate_handoff_block_for_save(c, m);
    }));
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_HandoffCheckOfAFirstMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveOfAHandoffFirstMessage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = "ex-" + std::to_string(f.next);
    f.add_expert_session(session);
    Message m = f.message(session, true);
    state.ResumeTiming();
    auto saved = f.rt.block_on(ex::save_message(*f.data.db(), std::move(m)));
    if (!saved || !*saved) {
      state.SkipWithError(saved ? "not stored" : saved.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SaveOfAHandoffFirstMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSaveOfAMessageWithoutBlock(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    Message m = f.message("plain", false);
    state.ResumeTiming();
    auto saved = f.rt.block_on(ex::save_message(*f.data.db(), std::move(m)));
    if (!saved || !*saved) {
      state.SkipWithError(saved ? "not stored" : saved.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_BareSaveOfAMessageWithoutBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace handoffs_bench
