/*
 * Checks that a chat phase event reaches its sink with the given phase, execution and
 * measurements, and that a measurement left unset drops out of the JSON instead of showing as null
 * or zero. The sink here keeps each payload, or throws when told to.
 */
#include "services/trace_store/chat_phase.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvane::services {
namespace {

using nlohmann::json;

struct Sink : EventSink {
  std::vector<json> payloads;
  bool fail = false;
  void emit(std::string_view, const json& p) override {
    // Throws before the push, so a failed emission leaves payloads as it was.
    if (fail) throw std::runtime_error("window gone");
    payloads.push_back(p);
  }
};

TEST(ChatPhase, EventPayloadAndMeasurements) {
  Sink sink;
  PhaseMeasurements m;
  m.acp_ready_wait_ms = 12;
  EXPECT_EQ(m.to_json().dump(), R"({"acpReadyWaitMs":12})");
  EXPECT_EQ(PhaseMeasurements{}.to_json().dump(), "{}");
  emit_chat_phase(sink, {}, "s1", std::nullopt, std::nullopt, "acp_ready", m);
  nlohmann::ordered_json exec;
  exec["lease"] = {{"runId", "r"}, {"legId", "l"}, {"instanceId", 3}};
  emit_chat_phase(sink, {}, "s1", std::string("i1"), exec, "request_sent", {});
  ASSERT_EQ(sink.payloads.size(), 2u);
  EXPECT_TRUE(sink.payloads[0]["inputId"].is_null());
  EXPECT_TRUE(sink.payloads[0]["execution"].is_null());
  EXPECT_EQ(sink.payloads[0]["measurements"], json({{"acpReadyWaitMs", 12}}));
  EXPECT_GT(sink.payloads[0]["atMs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(sink.payloads[1]["execution"]["lease"]["runId"], "r");
  EXPECT_EQ(sink.payloads[1]["phase"], "request_sent");
  sink.fail = true;  // a failed emission reaches nobody and is not the caller's problem
  // There is no EXPECT after this call: an exception that escaped it would itself fail the test.
  emit_chat_phase(sink, {}, "s1", std::nullopt, std::nullopt, "request_dispatched", {});
}

}  // namespace
}  // namespace corvane::services
