// emit_acp_event against a real window server and page, a recording sink, the diagnostics
// log and the logger.
#include "acp/events/emission.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "app/server_events.h"
#include "core/logging.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/run_store/managed_run.h"
#include "support/recording_sink.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::acp::events {
namespace event_emission_test {

using nlohmann::json;
using services::run_store::ManagedRun;
using services::run_store::RunEventContext;

// The lease's third part is "42", the text form of the instance number the fixture's state is
// created with. The diagnostics test later finds run-1, leg-2 and input-1 in its record.
RunEventContext run_context() {
  RunEventContext c;
  c.lease = {"run-1", "leg-2", "42"};
  c.input_id = "input-1";
  return c;
}

// Diagnostics go to a private folder of the test's own.
class EventEmission : public ::testing::Test {
 protected:
  EventEmission() : env_("XDG_RUNTIME_DIR", dir_.path().string()) {}
  // The runtime directory named by XDG_RUNTIME_DIR has to be accessible to its owner alone, hence
  // mode 0700 before any event is emitted.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }

  // Flushes first, so that records still waiting to be written are in the file when it is read.
  // Each line is parsed as one JSON value, and lines of other event kinds are dropped, which lets
  // tests count connection diagnostics exactly.
  std::vector<json> diagnostics() {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::ifstream in(dir_.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j.value("event", "") == "connection_diagnostic") out.push_back(std::move(j));
    }
    return out;
  }

  // Must stay declared before env_: members are built in declaration order, and env_ takes its
  // value from this folder's path.
  test::TempDir dir_;
  test::ScopedEnv env_;
  test::RecordingSink sink;
  AcpSharedState state = AcpSharedState::create(42);
};

TEST_F(EventEmission, ReachesAPageByteForByteAndListenersGetTheSameText) {
  shell::WindowServer server;
  server.set_handler([](shell::IpcRequest, shell::Responder r) { r.ok("pong"); });
  ASSERT_TRUE(server.start().ok());
  server.set_ready();
  // Guards both vectors, in the listeners and again where the test reads them.
  std::mutex mu;
  std::vector<std::string> heard_text;
  std::vector<json> heard_value;
  server.listen_text(std::string(kAcpEventName), [&](std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    heard_text.emplace_back(text);
  });
  server.listen(std::string(kAcpEventName), [&](std::string_view, const json& value) {
    std::lock_guard lock(mu);
    heard_value.push_back(value);
  });
  test::IpcPage page;
  ASSERT_FALSE(page.open(server.port(), server.token()));
  // The answered ping proves that the page is connected before the event is emitted; an event sent
  // earlier could miss it.
  ASSERT_EQ(page.call(1, "ping"), (json{{"id", 1}, {"ok", true}, {"result", "pong"}}));

  app::ServerEventSink events(server);
  AcpSharedState turn = state.for_turn("input-1", ManagedRun::create(run_context()));
  // Keys whose sorted order differs from the envelope's, and text that needs escaping.
  AcpEvent event{AcpEvent::ToolCall{"Bash", "call-1", "bash", "Bash \"ls\" é\t", "{\"z\":1,\"a\":2}"}};
  // Built from the same state, session, number and event as the emit below, so any difference in
  // the frame comes from the delivery and not from the envelope.
  const std::string expected = make_event_envelope(turn, "session-1", 9, event).to_json();
  emit_acp_event(events, turn, "session-1", 9, event);

  auto frame = page.next_frame_text();
  ASSERT_TRUE(frame.has_value());
  // The payload must be the envelope's text put in as it is. Parsing it into nlohmann::json and
  // dumping it again would sort the keys and place connectionId before seq.
  EXPECT_EQ(*frame, R"({"event":"acp://event","payload":)" + expected + "}");
  EXPECT_LT(expected.find("\"seq\""), expected.find("\"connectionId\""));
  EXPECT_LT(expected.find("\"execution\""), expected.find("\"type\""));
  std::lock_guard lock(mu);
  ASSERT_EQ(heard_text.size(), 1u);
  EXPECT_EQ(heard_text[0], expected);
  ASSERT_EQ(heard_value.size(), 1u);
  // This listener gets a parsed value, so the comparison is by content and key order plays no
  // part.
  EXPECT_EQ(heard_value[0], json::parse(expected));
  // The text a listener hears is enough to rebuild the run context and the input id through the
  // strict reader.
  auto back = read_acp_event_envelope(heard_text[0]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->execution, run_context());
  EXPECT_EQ(back->input_id, "input-1");
  server.stop();
}

TEST_F(EventEmission, WindowServerRefusesAnInvalidNameAndAStoppedServer) {
  shell::WindowServer server;
  ASSERT_TRUE(server.start().ok());
  // The server is running here, so the blank in the name is what gets refused. The valid name then
  // succeeds with no page open, and the same call fails once the server is stopped.
  EXPECT_FALSE(server.emit_text("bad name", "{}").ok());
  EXPECT_TRUE(server.emit_text("acp://event", "{}").ok());
  server.stop();
  EXPECT_FALSE(server.emit_text("acp://event", "{}").ok());
}

TEST_F(EventEmission, BackgroundConnectionsUseTheBackgroundEvent) {
  AcpSharedState background = AcpSharedState::create(42, /*background=*/true);
  // Two unrelated event types are used because the name follows the connection and not the event;
  // the ordinary state sends to the same sink under the usual name.
  emit_acp_event(sink, background, "s", 0, AcpEvent::turn_complete(std::nullopt, AcpStopReason::EndTurn));
  emit_acp_event(sink, background, "s", 1, {AcpEvent::PermissionResolved{"r"}});
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"acp://background-event", "acp://background-event"}));
  emit_acp_event(sink, state, "s", 2, {AcpEvent::ContentDelta{"x"}});
  EXPECT_EQ(sink.names().back(), "acp://event");
}

TEST_F(EventEmission, RetriesAndErrorsAreConnectionDiagnosticsOthersAreNot) {
  emit_acp_event(sink, state, "session-1", 3, AcpEvent::error("boom"));
  emit_acp_event(sink, state, "session-1", 4, {AcpEvent::ContentDelta{"quiet"}});
  AcpSharedState turn = state.for_turn("input-1", ManagedRun::create(run_context()));
  turn.diagnostic_context = services::DiagnosticContext{1, 42, 3};
  // JSON has no form for NaN, so the delay is expected as null in the record, as is the missing
  // error status.
  emit_acp_event(sink, turn, "session-1", 5,
                 {AcpEvent::ApiRetry{{2, 3, std::numeric_limits<double>::quiet_NaN(), std::nullopt}}});

  const auto records = diagnostics();
  // Three events went out but two records came back: the content delta leaves no diagnostic,
  // although its text still reaches the sink, as the count of texts below shows.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["kind"], "error");
  // Outside a turn the record keeps inputId, runId and legId as nulls, whereas the envelope text
  // checked below leaves such keys out. The retry's record has all three filled from its turn.
  EXPECT_EQ(records[0]["fields"],
            (json{{"source", "acp_event"}, {"phase", "error"}, {"error", "boom"},
                  {"sessionId", "session-1"}, {"instanceId", "42"}, {"sourceSeq", 3},
                  {"inputId", nullptr}, {"runId", nullptr}, {"legId", nullptr}}));
  EXPECT_EQ(records[1]["kind"], "api_retry");
  EXPECT_EQ(records[1]["fields"],
            (json{{"source", "acp_event"}, {"phase", "api_retry"}, {"attempt", 2},
                  {"maxRetries", 3}, {"retryDelayMs", nullptr}, {"errorStatus", nullptr},
                  {"sessionId", "session-1"}, {"instanceId", "42"}, {"sourceSeq", 5},
                  {"inputId", "input-1"}, {"runId", "run-1"}, {"legId", "leg-2"}}));
  // The context's 1, 42 and 3 come out as batch, instance and generation.
  EXPECT_EQ(records[1]["context"], (json{{"batch", 1}, {"instance", 42}, {"generation", 3}}));

  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].second,
            R"({"seq":3,"connectionId":"session-1","instanceId":42,"type":"error","error":"boom"})");
}

TEST_F(EventEmission, AFailedPushIsLoggedWithItsFieldsAndTheNextEventGoesOut) {
  auto log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  // This logger outlives the test, so its level is saved here and both changes are undone after
  // the two emits. The asserts come only after that, as an early return would leave the extra sink
  // and the level in place for later tests.
  auto log = log_target("corvane::acp::events");
  const auto level = log->level();
  log->sinks().push_back(log_sink);
  log->set_level(spdlog::level::warn);

  sink.refuse_text("window gone");
  const std::uint64_t first = emit_next_acp_event(sink, state, "session-1", {AcpEvent::ContentDelta{"a"}});
  sink.accept_text();
  const std::uint64_t second = emit_next_acp_event(sink, state, "session-1", {AcpEvent::ContentDelta{"b"}});

  log->sinks().pop_back();
  log->set_level(level);
  // A failed push still uses up its sequence number: the next event gets the following one, so the
  // gap shows that something was lost.
  EXPECT_EQ(second, first + 1);
  const auto lines = log_sink->last_formatted();
  // Exactly one line at warn level or above: the refused push is logged and the accepted one adds
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to emit ACP event: error=window gone event_type=content_delta "
                          "connection_id=session-1 instance_id=42 source_seq=" +
                          std::to_string(first)),
            std::string::npos)
      << lines[0];
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(json::parse(texts[0].second)["seq"], second);
}

TEST_F(EventEmission, TurnCopiesShareTheCounterAndFlags) {
  AcpSharedState turn = state.for_turn("i", nullptr);
  // The numbers 0, 1 and 2 are drawn alternately from the state and its turn copy, so a counter
  // per copy would already fail at the second draw.
  EXPECT_EQ(state.next_seq(), 0u);
  EXPECT_EQ(turn.next_seq(), 1u);
  EXPECT_EQ(state.next_seq(), 2u);
  // Set after the copy was made and still seen through it, so the flags are shared and not copied.
  // The input id belongs to the turn alone, and the connection's state stays without one.
  state.flags->steering_supported = true;
  EXPECT_TRUE(turn.steering_supported());
  EXPECT_FALSE(state.input_id.has_value());
}

// A remote device's turn says so in every event it emits; the window's own turns and the
// connection's events between turns keep their text exactly.
TEST_F(EventEmission, OnlyARemoteTurnsEventsNameTheirOrigin) {
  const AcpEvent delta{AcpEvent::ContentDelta{"hi"}};
  // Written out by hand, without an origin key. Leaving out the last argument of for_turn and
  // passing false must both give exactly this text.
  const std::string window_turn = R"({"seq":3,"connectionId":"s","instanceId":42,"inputId":"i","type":"content_delta","text":"hi"})";
  EXPECT_EQ(make_event_envelope(state.for_turn("i", nullptr), "s", 3, delta).to_json(), window_turn);
  EXPECT_EQ(make_event_envelope(state.for_turn("i", nullptr, false), "s", 3, delta).to_json(), window_turn);
  EXPECT_EQ(make_event_envelope(state, "s", 3, delta).to_json(),
            R"({"seq":3,"connectionId":"s","instanceId":42,"type":"content_delta","text":"hi"})");

  // The remote turn has no input id, so origin follows instanceId directly and does not depend on
  // an inputId being present.
  AcpSharedState remote = state.for_turn(std::nullopt, nullptr, true);
  emit_acp_event(sink, remote, "s", 4, AcpEvent::turn_complete(std::nullopt, AcpStopReason::EndTurn));
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].second,
            R"({"seq":4,"connectionId":"s","instanceId":42,"origin":"gateway","type":"turn_complete","usage":null,"stopReason":"end_turn"})");
  auto back = read_acp_event_envelope(texts[0].second);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->origin, std::string(kRemoteTurnOrigin));
  // The next turn on the same connection is the window's again.
  EXPECT_FALSE(remote.for_turn("j", nullptr).remote_turn);
}

}  // namespace event_emission_test
}  // namespace corvane::acp::events
