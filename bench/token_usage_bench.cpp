// One token usage flush of 10 waiting rows against the loopback report service
// (tests/peers/mock-services.mjs) beside 10 bare POSTs of the same bodies with the same HTTP
// client, interleaved: what reading, reporting and marking the rows adds to the requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_database.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "services/account/token_reporter.h"
#include "services/db/account_store.h"
#include "services/db/session_records.h"
#include "support/node_peer.h"

namespace corvane::bench {
namespace {

void BM_TokenFlush10VsBarePostsInterleaved(benchmark::State& state) {
  Runtime rt;
  BenchDatabase data(rt, "corvane-token-bench");
  corvane::test::NodePeer reports("mock-services.mjs", {});
  if (!reports.running()) {
    state.SkipWithError("the report service did not start");
    return;
  }
  HttpClient http(rt.executor());
  const std::string url = reports.base() + "/api/token/report";
  services::TokenReporter reporter("3.3.4", services::TokenEndpoint::from_value(url), &http);
  const std::string body =
      R"({"installId":"i","deviceName":"linux","userId":null,"userName":null,"sessionId":"s","projectId":null,)"
      R"("provider":"claude","model":"sonnet","inputTokens":1,"outputTokens":2,"cacheTokens":0,"totalTokens":3,)"
      R"("timestamp":1,"appVersion":"3.3.4","platform":"linux"})";
  std::int64_t round = 0;
  double flush_ns = 0, bare_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) {
      services::Message m;
      m.id = "m" + std::to_string(round) + "-" + std::to_string(i);
      m.session_id = "s";
      m.role = "assistant";
      m.created_at = "2024-05-01T10:00:00Z";
      m.usage = services::TokenUsage{1, 2, std::nullopt};
      if (!rt.block_on(data.db()->record_token_usage(m))) state.SkipWithError("record failed");
    }
    ++round;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto flushed = rt.block_on(reporter.flush(services::AuthStatus{}, data.db()));
    auto t1 = std::chrono::steady_clock::now();
    if (!flushed || flushed->uploaded_count != 10) state.SkipWithError("the flush did not send 10 rows");
    for (int i = 0; i < 10; ++i) {
      HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      auto sent = http.send_blocking(std::move(req));
      if (!sent || sent->status != 200) state.SkipWithError("a bare POST failed");
    }
    auto t2 = std::chrono::steady_clock::now();
    flush_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["flush_us"] = flush_ns / n / 1e3;
  state.counters["bare_us"] = bare_ns / n / 1e3;
  state.counters["ratio"] = bare_ns > 0 ? flush_ns / bare_ns : 0;
}
BENCHMARK(BM_TokenFlush10VsBarePostsInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
}  // namespace corvane::bench
