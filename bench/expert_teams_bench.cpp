// Expert-team figures, each beside its bare baseline:
//   - opening a 256 MiB team snapshot (the entry checks, the marker and the digest recomputed
//     over every file), next to `sha256sum` of the same two 128 MiB files: the open runs on
//     every team snapshot build, so it must stay near the cost of reading the bytes once;
//   - build_team_runtime of a 32-member team (the agent definitions, the lead, the env), next to
//     building the same JSON by hand from the same texts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "services/expert_teams/team_runtime.h"
#include "services/expert_teams/team_snapshot_store.h"

namespace expert_teams_bench {
namespace {

namespace fs = std::filesystem;
namespace et = corvane::services::expert_teams;
namespace ex = corvane::services::experts;
namespace ep = corvane::services::endpoints;

// Both snapshot benchmarks share this one package. `root` must stay declared before `store`, whose
// initializer reads it, and the process id in the path keeps two runs at the same time apart. The
// constructor fills `id` and `files`.
struct Snapshot {
  fs::path root = fs::temp_directory_path() / ("corvane-bench-teams-" + std::to_string(::getpid()));
  et::TeamSnapshotStore store{root / "claude"};
  ex::ExpertResourceSnapshot id;
  std::vector<fs::path> files;
  Snapshot() {
    const fs::path src = root / "pkg";
    fs::create_directories(src / "data");
    std::ofstream(src / "team.json") << R"({"schemaVersion":1,"id":"big","version":"1","name":"团","description":"","quickPrompts":[],
      "lead":{"name":"总管","role":"r","rules":"","skillKeys":[],"resourceKeys":[],"connectionKeys":[]},
      "members":[{"id":"m","name":"m","role":"r","whenToUse":"w","rules":"","skillKeys":[],"resourceKeys":[],"connectionKeys":[]}],
      "skills":[],"resources":[],"connections":[]})";
    // Each file is written as 128 blocks of 1 MiB. Only the first byte varies, as (i + f) % 26:
    // part0 starts its blocks with a, b, c and part1 with b, c, d, so the two files differ in
    // content.
    std::string block(1 << 20, 'x');
    for (int f = 0; f < 2; ++f) {
      std::ofstream out(src / "data" / ("part" + std::to_string(f)), std::ios::binary);
      for (int i = 0; i < 128; ++i) {
        block[0] = static_cast<char>('a' + (i + f) % 26);
        // The last block of part1 is 4096 bytes short, so the two files hold 2 * 128 * 1048576 -
        // 4096 = 268431360 bytes. The byte counts of both benchmarks repeat that number and must
        // change with this line.
        out.write(block.data(), static_cast<std::streamsize>(block.size() - (f == 1 && i == 127 ? 4096 : 0)));
      }
    }
    // The import takes the digest that the inspection of the same folder returned, so the package
    // must be completely written before this call and stay unchanged between the two. A failure
    // aborts, as there is no benchmark state here to report it to.
    auto p = store.inspect_team_directory(src.string());
    if (!p) std::abort();
    auto r = store.import_locked(src.string(), p->digest);
    if (!r) std::abort();
    id = r->snapshot;
    fs::remove_all(src);
    // The source folder is gone by now, so the baseline has to hash the store's own copies, the
    // same files the open reads.
    const fs::path dir = *store.team_snapshot_dir(id);
    files = {dir / "team.json", dir / "data/part0", dir / "data/part1"};
  }
  // The object is a static, so this runs at process exit. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Snapshot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The package is built on the first call, which each benchmark makes before its timed loop. A run
// whose filter selects neither benchmark therefore writes nothing to disk.
Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

void BM_OpenTeamSnapshot256MiB(benchmark::State& state) {
  Snapshot& s = snapshot();
  for (auto _ : state) {
    auto opened = s.store.load_team_snapshot(s.id);
    if (!opened) state.SkipWithError(opened.error().text().c_str());
  }
  // Counts the two data files alone; the small team.json is left out here and in the baseline, so
  // the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 268431360);
}
BENCHMARK(BM_OpenTeamSnapshot256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each iteration also pays for a shell and a new process, a small fixed cost beside the hashing.
// `files` includes team.json, so three files are hashed.
void BM_BareSha256sumOfTheSameFiles(benchmark::State& state) {
  Snapshot& s = snapshot();
  std::string cmd = "sha256sum";
  for (const auto& f : s.files) cmd += " '" + f.string() + "'";
  cmd += " > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 268431360);
}
// Wall time is needed because the hashing happens in a child process, whose CPU time does not
// count as this thread's. The benchmark of the open uses the same settings to stay comparable.
BENCHMARK(BM_BareSha256sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Input of both team builders. The team is held twice in the entry: in short form in
// `profile.team` and in full as JSON in `profile.config`. Both come from the same `p`, so their
// members agree in number and order.
struct Team {
  ep::ExpertRuntimeEntry entry;
  Team() {
    ex::ExpertProfile p;
    p.id = "11111111-2222-4333-8444-555555555555";
    p.name = "团";
    p.rules = "规则";
    p.mcp_ids = {"db"};
    ex::ExpertTeamConfig team;
    team.allow_member_execution = true;
    team.lead_name = "总管";
    team.description = "说明";
    for (int i = 0; i < 32; ++i) {
      ex::ExpertTeamMember m;
      m.id = "member-" + std::to_string(i);
      m.name = "成员" + std::to_string(i);
      // Role and rules give 2400 bytes a member, 76800 for the 32, so copying text is a real part
      // of both figures.
      m.role = std::string(400, 'r');
      m.when_to_use = "参与时机";
      m.rules = std::string(2000, 'x');
      m.authorized_mcp_ids = {"db"};
      team.members.push_back(m);
    }
    p.team = team;
    entry.profile.mcp_ids = p.mcp_ids;
    entry.profile.rules = p.rules;
    ep::ExpertTeamConfig rt;
    rt.allow_member_execution = true;
    // The values are positional: rules, MCP ids, skill ids. No skill ids are set above, so that
    // last list is empty for each member.
    for (const auto& m : p.team->members) rt.members.push_back({m.rules, m.authorized_mcp_ids, m.skill_ids});
    entry.profile.team = rt;
    // Serializing must come after `p.team` is set, or the JSON would lack the members that the
    // hand-built baseline reads back from it.
    entry.profile.config = nlohmann::json::parse(p.serialize());
  }
};

void BM_BuildTeamRuntime32Members(benchmark::State& state) {
  static Team t;
  // The key has to match the id "db" that the profile and the members list.
  const std::map<std::string, std::string> names = {{"db", "db"}};
  for (auto _ : state) {
    // Made anew in each iteration, so no build starts from the options of the one before. The
    // baseline does the same, which puts this cost on both sides.
    nlohmann::json opts = {{"model", "claude-x"}, {"env", nlohmann::json::object()}};
    if (!et::build_team_runtime(t.entry, "BASE", opts, names)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(opts);
  }
}
BENCHMARK(BM_BuildTeamRuntime32Members)->Unit(benchmark::kMicrosecond);

void BM_HandBuiltTeamJson32Members(benchmark::State& state) {
  static Team t;
  // Parsed once before the loop, so the baseline's figure holds no parsing. `members` refers into
  // `profile`, which must outlive the loop.
  auto profile = ex::ExpertProfile::from_json_value(t.entry.profile.config);
  const auto& members = profile->team->members;
  for (auto _ : state) {
    nlohmann::json opts = {{"model", "claude-x"}, {"env", nlohmann::json::object()}};
    nlohmann::json agents = nlohmann::json::object();
    std::string ids;
    for (const auto& m : members) {
      agents[m.id] = {{"description", m.name + "：" + m.when_to_use},
                      {"prompt", m.role + "\n\n" + m.rules + "\n\nclose"},
                      {"model", "inherit"},
                      {"tools", {"Read", "Glob", "Grep", "Bash", "Edit", "Write", "NotebookEdit", "Skill", "mcp__db__*"}},
                      {"disallowedTools", {"Agent", "Task", "TeamCreate", "TeamDelete", "SendMessage", "CronCreate",
                                           "CronDelete", "CronList", "ScheduleWakeup", "EnterWorktree", "ExitWorktree"}},
                      {"skills", nlohmann::json::array()}};
      // Collects "member-0, member-1, ..." in loop order for the lead's single Agent(...) tool,
      // which is why the lead is added only after the loop. The JSON object itself sorts its keys,
      // so there member-10 comes before member-2.
      ids += (ids.empty() ? "" : ", ") + m.id;
    }
    agents["corvane-team-lead"] = {{"description", "说明"}, {"prompt", "BASE\n\n总管：总管\n说明\n"}, {"tools", {"Agent(" + ids + ")"}}, {"skills", nlohmann::json::array()}};
    opts["agents"] = std::move(agents);
    opts["agent"] = "corvane-team-lead";
    opts["env"]["CLAUDE_CODE_SUBAGENT_MODEL"] = "claude-x";
    benchmark::DoNotOptimize(opts);
  }
}
BENCHMARK(BM_HandBuiltTeamJson32Members)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace expert_teams_bench
