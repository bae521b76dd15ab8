// The agent's standard `usage_update`, from its line to the connection's latest context usage
// figure (what a model switch to a smaller window is measured by), beside a bare parse of the
// same line into the same three values, in one run. Ours: the ACP client's decoding (framing,
// strict parse, typed decode) and the session worker's notification handler (the figure
// recorded, then the ordinary path: sequence number, trace projection, the "usage_update"
// event's text into a sink). Bare: one JSON parse and the three members read. Both rows are
// timed interleaved, in batches, so both see the same machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/notification_handler.h"
#include "acp/jsonrpc/message.h"
#include "acp/protocol/inbox_item.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "latency.h"

namespace context_usage_bench {
namespace {

using namespace corvane;
using corvane::bench::now_us;
using corvane::bench::percentiles;

constexpr int kBatch = 1000;

std::vector<std::string> usage_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < kBatch; ++i)
    lines.push_back(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"5f0e9d4a-2c1b-4e8f-9a7d-3b6c1e2f4a5d","update":{"sessionUpdate":"usage_update","used":)" +
        std::to_string(120000 + i) +
        R"(,"size":200000,"cost":{"amount":0.0123,"currency":"USD"},"_meta":{"_claude/model":"claude-sonnet-4-6"}}}})");
  return lines;
}

struct TextSink : EventSink {
  std::size_t bytes = 0;
  void emit(std::string_view, const nlohmann::json&) override {}
  Status emit_text(std::string_view, std::string payload) override {
    bytes += payload.size();
    return Status();
  }
};

struct BareFigure {
  std::uint64_t used = 0, size = 0;
  std::string model;
};

Task<void> handle_lines(const std::vector<std::string>& lines, const acp::events::NotificationContext& context,
                        const acp::events::AcpSharedState& state) {
  for (const auto& l : lines) {
    auto m = acp::jsonrpc::decode_line(l);
    auto item = acp::protocol::inbox_item_of(std::get<acp::jsonrpc::IncomingNotification>(std::move(*m)));
    co_await acp::events::handle_session_notification(context, state, "session-1", nullptr, *item.update);
  }
}

void BM_UsageUpdateToStoredFigureVsBareParse(benchmark::State& state) {
  static const auto lines = usage_lines();
  static Runtime rt;
  TextSink sink;
  acp::events::NotificationContext context;
  context.events = &sink;
  const auto shared = acp::events::AcpSharedState::create(1);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    double t = now_us();
    BareFigure figure;
    for (const auto& l : lines) {
      auto v = nlohmann::json::parse(l, nullptr, false);
      const auto& u = v["params"]["update"];
      figure.used = u.value("used", std::uint64_t{0});
      figure.size = u.value("size", std::uint64_t{0});
      figure.model = u["_meta"].value("_claude/model", std::string());
      benchmark::DoNotOptimize(figure);
    }
    bare.push_back((now_us() - t) * 1000.0 / kBatch);
    t = now_us();
    rt.block_on(handle_lines(lines, context, shared));
    ours.push_back((now_us() - t) * 1000.0 / kBatch);
    if (shared.context_usage->latest()->used != 120000 + kBatch - 1) return state.SkipWithError("the figure was not kept");
  }
  const auto o = percentiles(ours), b = percentiles(bare);
  state.counters["ours_p50_ns_per_update"] = o.p50;
  state.counters["ours_p99_ns_per_update"] = o.p99;
  state.counters["bare_p50_ns_per_update"] = b.p50;
  state.counters["bare_p99_ns_per_update"] = b.p99;
  if (b.p50 > 0) state.counters["ours_x_bare"] = o.p50 / b.p50;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_UsageUpdateToStoredFigureVsBareParse)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace context_usage_bench
