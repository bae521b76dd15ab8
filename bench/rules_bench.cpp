// The rules text an agent start composes (the guidance, the project's AGENTS.md and 20 global
// rules of 2 KiB, the four settings read from the database), next to a bare read of the same 21
// files with ifstream in one run, on a temporary HOME and database. Counters: files and bytes
// of the bare read; the ratio of the two times is the cost of the settings reads, the checks
// of each file and the text built around it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_database.h"
#include "core/runtime.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/rules/rule_files.h"
#include "services/rules/rules_injection.h"

namespace rules_bench {
namespace {

namespace fs = std::filesystem;
namespace rules = corvane::services::rules;

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-rulesbench"};
  fs::path home = data.dir() / "home";
  fs::path project = data.dir() / "project";
  std::vector<fs::path> files;

  Fixture() {
    fs::create_directories(home / ".claude" / "rules");
    fs::create_directories(project);
    ::setenv("HOME", home.c_str(), 1);
    files.push_back(project / "AGENTS.md");
    for (int i = 0; i < 20; ++i) files.push_back(home / ".claude" / "rules" / ("rule-" + std::to_string(i) + ".md"));
    for (const auto& f : files) std::ofstream(f) << std::string(2048, 'r') << "\n";
    auto setup = [](corvane::services::db::Connection& c) {
      return corvane::services::db::upsert_setting(c, rules::kIncludeAgentsMdKey, "true");
    };
    if (!rt.block_on(data.db()->run(std::move(setup)))) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ComposeRulesText(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t length = 0;
  for (auto _ : state) {
    auto sources = f.rt.block_on(rules::compose_rules_injection(*f.data.db(), &f.rt, f.project));
    auto injection = rules::build_rules_injection(sources);
    length = injection.append.size();
    benchmark::DoNotOptimize(injection);
  }
  if (length < 21 * 2048) state.SkipWithError("the rules text misses files");
  state.counters["text_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_ComposeRulesText)->Unit(benchmark::kMicrosecond);

void BM_BareReadOfTheRuleFiles(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& p : f.files) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      bytes += text.str().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(f.files.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareReadOfTheRuleFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rules_bench
