// The error evidence of a tool result, which runs inline on every tool update, next to its
// floor, in one run:
// - one tool result (a raw output nested 100 deep with codes on the way, and a 1 MiB text)
//   scanned into one diagnostic, against one redact_result_text of 32 KiB plus one RE2 pass
//   of the JSON-scalar pattern over the same 32 KiB (the least a bounded scan must do);
// - a failed tool update turned into its prepared trace row with the diagnostics scanner,
//   against the same with the default scanner, which keeps nothing.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "acp/events/shared_state.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/events/trace_projection.h"
#include "services/diagnostics/result_diagnostic.h"
#include "services/redaction/redactor.h"
#include "services/trace_store/trace_prepare.h"

namespace {

using nlohmann::json;
namespace p = corvane::acp::protocol;

const std::string& tool_text() {
  static const std::string text = [] {
    const std::string line =
        "| step 3 | failed | npm ERR! code ELIFECYCLE errno 1 at build (/w/app/node_modules/x.js:12)\n"
        "warn: retrying request_id=req-99 after HTTP 503 \"errorCode\": \"RUN_TIMEOUT\" Bearer abcdefghij\n";
    std::string t;
    while (t.size() < (1u << 20)) t += line;
    t.resize(1u << 20);
    return t;
  }();
  return text;
}

const json& raw_output() {
  static const json v = [] {
    json deep = {{"code", "ECONNRESET"}, {"message", "socket hang up"}};
    for (int i = 0; i < 100; ++i)
      deep = {{"cause", deep}, {"errorCode", "UPSTREAM_" + std::to_string(i)}, {"httpStatus", 502}};
    return deep;
  }();
  return v;
}

void BM_ScanOneToolResult(benchmark::State& state) {
  for (auto _ : state) {
    corvane::services::ResultScanState scan;
    corvane::services::extract_structured_fields(scan, raw_output(), "raw", 0);
    corvane::services::scan_result_fields(scan, tool_text(), "content/0", 0);
    benchmark::DoNotOptimize(corvane::services::finish_result_scan(std::move(scan)));
  }
}

void BM_BareRedactionAndOnePatternPass(benchmark::State& state) {
  static const std::string window = tool_text().substr(0, 32768);
  static const RE2 pattern(R"re("([A-Za-z_]+)"\s*:\s*("(?:\\.|[^"\\])*"|true|false|null|-?[0-9]+))re");
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::services::redact_result_text(window));
    re2::StringPiece input(window);
    std::size_t matches = 0;
    while (RE2::FindAndConsume(&input, pattern)) ++matches;
    benchmark::DoNotOptimize(matches);
  }
}

const p::SessionUpdate& failed_update() {
  static const p::SessionUpdate update = [] {
    json content = json::array();
    content.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", tool_text()}}}});
    content.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", "error: exit code 2"}}}});
    auto u = p::ToolCallUpdate::read_json(
        {{"toolCallId", "t1"}, {"status", "failed"}, {"rawOutput", raw_output()}, {"content", content}});
    return p::SessionUpdate(p::ToolCallProgress{std::move(*u)});
  }();
  return update;
}

void tool_update_to_row(benchmark::State& state, const corvane::acp::events::ResultScanner& scanner) {
  const auto shared = corvane::acp::events::AcpSharedState::create(7);
  corvane::acp::events::TurnTraceState turn;
  turn.turn_id = "turn-1";
  turn.turn_no = 1;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto records = corvane::acp::events::build_update_trace(shared, "s1", 1, &turn, nullptr,
                                                             failed_update(), 1000, scanner);
    rows += records.size();
    for (auto& r : records) benchmark::DoNotOptimize(corvane::services::prepare_trace_row(std::move(r)));
  }
  if (rows == 0) state.SkipWithError("the update gave no trace row");
}

void BM_ToolUpdateToTraceRowDiagnosticsScanner(benchmark::State& state) {
  tool_update_to_row(state, corvane::acp::events::diagnostics_result_scanner());
}
void BM_ToolUpdateToTraceRowDefaultScanner(benchmark::State& state) {
  tool_update_to_row(state, corvane::acp::events::default_result_scanner());
}

}  // namespace

BENCHMARK(BM_ScanOneToolResult)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRedactionAndOnePatternPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolUpdateToTraceRowDiagnosticsScanner)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolUpdateToTraceRowDefaultScanner)->Unit(benchmark::kMicrosecond);
