// Project file search beside ripgrep, and the tree listing beside find.
//
// Content search runs on a large real tree, the Boost headers (CORVANE_BENCH_SEARCH_ROOT
// overrides it), once through search_project_files with the search panel's limits and its
// reply serialised, once as `rg --json -S --hidden --no-follow -g '!{node_modules,target,.git,
// dist}' --max-filesize 1M` with its output read to the end. Both must count the same
// occurrences, and the files of our reply (which keeps the first matches only) must be among
// rg's; the counters show both counts. The tree listing lists a generated project of
// 100,000 files four levels deep (the deepest listing the window asks for) beside
// `find ROOT -maxdepth 4`.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "generated_tree.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_search.h"

extern char** environ;

namespace project_files_bench {

namespace {

namespace fs = std::filesystem;
namespace pf = corvane::services::project_files;

fs::path search_root() {
  if (const char* r = std::getenv("CORVANE_BENCH_SEARCH_ROOT")) return r;
  return "/usr/include/boost";
}

// Runs argv, gives its standard output; `peak_rss_kb` gets the child's peak resident size.
std::string run(const std::vector<std::string>& argv, long* peak_rss_kb = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (peak_rss_kb) *peak_rss_kb = usage.ru_maxrss;
  }
  ::close(out[0]);
  return text;
}

bool have(const char* program) {
  return !run({"sh", "-c", std::string("command -v ") + program}).empty();
}

std::vector<std::string> rg_argv(const std::string& query, const fs::path& root = search_root()) {
  return {"rg", "--json", "-S", "--hidden", "--no-follow", "-g", "!{node_modules,target,.git,dist}",
          "--max-filesize", "1M", "--", query, root.string()};
}

struct Found {
  std::set<std::string> files;
  std::uint64_t occurrences = 0;
};

Found parse_rg(const std::string& out, const fs::path& tree = search_root()) {
  Found f;
  const std::string root = tree.string() + "/";
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto line = nlohmann::json::parse(out.begin() + static_cast<std::ptrdiff_t>(start),
                                      out.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!line.is_object() || line["type"] != "match") continue;
    std::string path = line["data"]["path"].value("text", "");
    if (path.starts_with(root)) path = path.substr(root.size());
    f.files.insert(path);
    f.occurrences += line["data"]["submatches"].size();
  }
  return f;
}

Found ours(const std::string& query) {
  pf::SearchOptions o;
  o.filename_limit = 200;
  o.content_limit = 200;
  auto r = pf::search_project_files(search_root().string(), query, o, nullptr);
  Found f;
  if (!r) return f;
  for (const auto& g : r->content_groups) f.files.insert(g.path);
  f.occurrences = r->content_match_count;
  return f;
}

const char* kQueries[] = {"BOOST_ASSERT", "shared_ptr", R"(\w+_cast<)"};

void BM_SearchCorvane(benchmark::State& state) {
  const std::string query = kQueries[state.range(0)];
  state.SetLabel(query);
  if (!fs::is_directory(search_root())) {
    state.SkipWithError("no search root");
    return;
  }
  pf::SearchOptions o;
  o.filename_limit = 200;
  o.content_limit = 200;
  for (auto _ : state) {
    auto r = pf::search_project_files(search_root().string(), query, o, nullptr);
    std::string reply = r ? r->to_json().dump() : "";
    benchmark::DoNotOptimize(reply);
  }
  Found f = ours(query);
  state.counters["files"] = static_cast<double>(f.files.size());
  state.counters["occurrences"] = static_cast<double>(f.occurrences);
  if (have("rg")) {
    Found g = parse_rg(run(rg_argv(query)));
    // A reply keeps the first matches in walk order only: its files are some of rg's, all of
    // them when it was not cut.
    state.counters["files_within_rg"] =
        std::includes(g.files.begin(), g.files.end(), f.files.begin(), f.files.end()) ? 1 : 0;
    state.counters["same_count_as_rg"] = f.occurrences == g.occurrences ? 1 : 0;
  }
}
BENCHMARK(BM_SearchCorvane)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchRipgrep(benchmark::State& state) {
  const std::string query = kQueries[state.range(0)];
  state.SetLabel(query);
  if (!have("rg")) {
    state.SkipWithError("ripgrep is not installed (scripts/setup installs it)");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = run(rg_argv(query)).size();
  Found g = parse_rg(run(rg_argv(query)));
  state.counters["files"] = static_cast<double>(g.files.size());
  state.counters["occurrences"] = static_cast<double>(g.occurrences);
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SearchRipgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();


// Trees of long lines, made once in the temporary folder: 0 = 40 minified bundles of 64-512 KiB
// in lines of up to 256 KiB, 1 = one file that is a single line of 1 MiB.
const fs::path& long_line_tree(int which) {
  static const fs::path roots[2] = {
      [] {
        const fs::path dir = fs::temp_directory_path() / "corvane-bench-minified";
        if (fs::exists(dir / ".complete")) return dir;
        fs::remove_all(dir);
        fs::create_directories(dir / "assets");
        const char* words[] = {"function", "return", "var", "const", "this", "null", "true",
                               "length", "prototype", "Object", "window", "document", "e", "t", "n"};
        std::uint32_t seed = 12345;
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        for (int f = 0; f < 40; ++f) {
          const std::size_t size = (64u << 10) + (next() % (448u << 10));
          std::string text;
          while (text.size() < size) {
            text += words[(next() >> 8) % std::size(words)];
            text += "(){"[next() % 3];
            if (text.size() % (256u << 10) < 8) text += '\n';
          }
          std::ofstream(dir / "assets" / ("bundle" + std::to_string(f) + ".min.js")) << text;
        }
        std::ofstream(dir / ".complete") << "";
        return dir;
      }(),
      [] {
        const fs::path dir = fs::temp_directory_path() / "corvane-bench-one-line";
        if (fs::exists(dir / ".complete")) return dir;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string line;
        while (line.size() < (1u << 20)) line += "e = f(e) ";
        line.resize(1u << 20);
        std::ofstream(dir / "data.json") << line;
        std::ofstream(dir / ".complete") << "";
        return dir;
      }()};
  return roots[which];
}

// The peak resident size of this process in KiB; writing "5" to clear_refs starts a new peak.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
long current_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void BM_SearchLongLines(benchmark::State& state) {
  const fs::path& root = long_line_tree(static_cast<int>(state.range(0)));
  state.SetLabel(state.range(0) == 0 ? "minified, e" : "one 1 MiB line, e");
  pf::SearchOptions o;
  o.filename_limit = 200;
  o.content_limit = 200;
  // Free memory of earlier rounds goes back to the system first, or the search would reuse it
  // unseen by the resident size.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = current_rss_kb();
  std::size_t reply_bytes = 0;
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto r = pf::search_project_files(root.string(), "e", o, nullptr);
    std::string reply = r ? r->to_json().dump() : "";
    reply_bytes = reply.size();
    count = r ? r->content_match_count : 0;
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rss_mb"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
  state.counters["reply_kb"] = static_cast<double>(reply_bytes) / 1024.0;
  state.counters["occurrences"] = static_cast<double>(count);
  if (have("rg")) {
    long rg_rss = 0;
    const auto started = std::chrono::steady_clock::now();
    const std::string out = run(rg_argv("e", root), &rg_rss);
    const auto took = std::chrono::steady_clock::now() - started;
    state.counters["rg_ms"] = std::chrono::duration<double, std::milli>(took).count();
    state.counters["rg_rss_mb"] = static_cast<double>(rg_rss) / 1024.0;
    state.counters["same_count_as_rg"] = parse_rg(out, root).occurrences == count ? 1 : 0;
  }
}
BENCHMARK(BM_SearchLongLines)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cold listing: the disk walk and the reply text written once, as the command does on a
// cache miss (the cache is emptied before every round).
void BM_TreeListingCorvane(benchmark::State& state) {
  const fs::path& root = generated_tree();
  pf::ProjectFileState files;
  pf::TreeListing listing;
  listing.depth = 4;
  std::size_t bytes = 0;
  for (auto _ : state) {
    files.drop_trees(root.string());
    auto text = pf::project_tree_listing_text(files, root, root, listing);
    bytes = text ? (*text)->size() : 0;
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TreeListingCorvane)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cache hit as the command answers it: the lookup and the reply's own copy of the text.
void BM_TreeListingCacheHit(benchmark::State& state) {
  const fs::path& root = generated_tree();
  pf::ProjectFileState files;
  pf::TreeListing listing;
  listing.depth = 4;
  (void)pf::project_tree_listing_text(files, root, root, listing);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = pf::project_tree_listing_text(files, root, root, listing);
    std::string reply = text ? **text : std::string();
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TreeListingCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeListingFind(benchmark::State& state) {
  const fs::path& root = generated_tree();
  std::size_t lines = 0;
  for (auto _ : state) {
    const std::string out = run({"find", root.string(), "-maxdepth", "4"});
    lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  state.counters["entries"] = static_cast<double>(lines);
}
BENCHMARK(BM_TreeListingFind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace project_files_bench
