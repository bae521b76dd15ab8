// The work item batch read beside a bare client, side by side in one run, both against the
// loopback TFS stand-in (tests/peers/mock-tfs.mjs) serving 200 work items:
//   - bare: one HttpClient GET of the list URL the batch sends, its body parsed as JSON;
//   - batch: get_work_items_batch of the same 200 ids (normalising, chunking, the request, the
//     answer turned into records and merged).
// The batch row's x_bare is its median over the bare median, rounds of both alternating in that
// row (goal: mapping and merging add under 20 %).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/tfs_client/rest.h"
#include "services/tfs_work_items/work_items.h"
#include "support/node_peer.h"
#include "support/test_util.h"

namespace tfs_bench {

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace t = services::tfs;

constexpr int kItems = 200;
constexpr const char* kPat = "bench-pat-0123456789";

struct Rig {
  corvane::test::TempDir dir;
  std::unique_ptr<corvane::test::NodePeer> peer;
  std::vector<std::int64_t> ids;

  Rig() {
    nlohmann::json items = nlohmann::json::object();
    for (int i = 1; i <= kItems; ++i) {
      ids.push_back(100 + i);
      items[std::to_string(100 + i)] = {
          {"id", 100 + i},
          {"url", "http://rest.invalid/_apis/wit/workItems/" + std::to_string(100 + i)},
          {"_links", {{"html", {{"href", "http://tfs.invalid/Coll/_workitems/edit/" + std::to_string(100 + i)}}}}},
          {"fields",
           {{"System.Id", 100 + i},
            {"System.Title", "登录页在刷新后报错 " + std::to_string(i)},
            {"System.WorkItemType", "Bug"},
            {"System.State", "Active"},
            {"System.AssignedTo", {{"displayName", "张三"}, {"uniqueName", "corp\\zhang"}}},
            {"System.TeamProject", "Web"},
            {"System.Description", "<div><p>步骤：</p><ol><li>打开登录页</li><li>刷新</li></ol><p>结果：<b>白屏</b>，控制台报错。</p></div>"},
            {"System.ChangedDate", "2026-12-01T10:00:00.123Z"}}}};
    }
    std::ofstream(dir.path() / "tfs.json") << nlohmann::json{{"workItems", items}}.dump();
    peer = std::make_unique<corvane::test::NodePeer>(
        "mock-tfs.mjs", std::vector<std::string>{(dir.path() / "tfs.json").string(), (dir.path() / "log.jsonl").string()});
  }
  std::string base() const { return peer->base() + "/tfs"; }
  // The list URL the batch sends for all the ids (one chunk).
  std::string list_url() const {
    std::string url = base() + "/Coll/_apis/wit/workitems?ids=";
    for (std::size_t i = 0; i < ids.size(); ++i) url += (i ? "," : "") + std::to_string(ids[i]);
    return url + "&fields=" + std::string(t::kWorkItemFields) + "&errorPolicy=Omit&api-version=4.1";
  }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool bare_get(Runtime& rt, HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Authorization", t::tfs_basic_auth_header(kPat));
  auto answer = rt.block_on(client.send(std::move(req)));
  if (!answer || answer->status != 200) return false;
  auto body = parse_json_strict(answer->body);
  return body && (*body)["value"].size() == kItems;
}

}  // namespace

void BM_BareWorkItemListGet(benchmark::State& state) {
  Rig rig;
  Runtime rt;
  HttpClient client(rt.executor());
  const std::string url = rig.list_url();
  for (auto _ : state)
    if (!bare_get(rt, client, url)) state.SkipWithError("the list request failed");
}
BENCHMARK(BM_BareWorkItemListGet)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_WorkItemBatch200(benchmark::State& state) {
  Rig rig;
  Runtime rt;
  HttpClient client(rt.executor());
  Timeouts timeouts;
  t::TfsHttp http{client, timeouts};
  const t::TfsQueryTarget target{rig.base(), kPat, "Coll", std::nullopt};
  const std::string url = rig.list_url();
  std::vector<double> batch, bare;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto items = rt.block_on(t::get_work_items_batch(http, target, rig.ids));
    batch.push_back(seconds_since(t0));
    if (!items || items->size() != static_cast<std::size_t>(kItems)) state.SkipWithError("the batch failed");
    state.PauseTiming();
    t0 = Clock::now();
    (void)bare_get(rt, client, url);
    bare.push_back(seconds_since(t0));
    state.ResumeTiming();
  }
  state.counters["batch_ms"] = median(batch) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["x_bare"] = median(batch) / std::max(median(bare), 1e-9);
}
BENCHMARK(BM_WorkItemBatch200)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace tfs_bench
