// Trace rows for queued and steering inputs: one "queue/update" row per queue revision, one
// "input/update" row per input revision and settlement flag, and one "user/message" row per
// delivered steering input. The source keys decide what repeats: recording the same state
// twice writes nothing new. Summaries carry a 160-character preview; payloads carry the full
// text and content blocks reduced to their sizes (no image or file data).
//
// The queue and steering records are built by their owners (the session queue, steering);
// these are the shapes the trace needs of them. Nothing here fails or blocks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"

namespace corvane::services {

class TraceStore;

inline constexpr const char* kSteeringEventName = "chat://steering";

struct TracedInput {
  std::string input_id;
  std::uint64_t revision = 0;
  std::uint64_t sequence = 0;
  std::string delivery;  // "pending", "dispatching", "delivered", "delivery_unknown", ...
  bool unsettled = false;
  bool dispatched = false;
  std::optional<std::string> run_id;
  std::string model;          // of the captured configuration
  bool auto_model = false;
  std::string content;        // the draft's text content
  nlohmann::json blocks;      // the draft's content blocks (an array, or anything else)
};

struct QueueTraceSnapshot {
  std::string session_id;
  std::uint64_t revision = 0;
  bool paused = false;
  std::optional<std::string> reason;
  std::vector<TracedInput> inputs;
};

struct TracedLeg {
  std::string leg_id;
  std::optional<std::string> input_id;
  std::uint64_t instance_id = 0;
  std::uint64_t step_offset = 0;
};

struct SteeringTraceSnapshot {
  std::string session_id;
  std::string run_id;
  std::uint64_t run_revision = 0;
  std::vector<TracedLeg> legs;
  std::vector<TracedInput> inputs;
  nlohmann::json window_form;  // {"run":..,"inputs":[..]}, pushed as chat://steering
};

nlohmann::json build_input_preview(const std::string& content, const nlohmann::json& blocks);
nlohmann::json preview_content_blocks(const nlohmann::json& blocks);

void record_queue_trace(TraceStore& store, const QueueTraceSnapshot& snapshot);
void record_input_trace(TraceStore& store, EventSink& events, const SteeringTraceSnapshot& steering);

}  // namespace corvane::services
