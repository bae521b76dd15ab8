// Trace rows for queued and steering inputs: one "queue/update" row per queue revision, one
// "input/update" row per input revision and settlement flag, and one "user/message" row per
// delivered steering input. The source keys decide what repeats: recording the same state
// twice writes nothing new. Summaries carry a 160-character preview; payloads carry the full
// text and content blocks reduced to their sizes (no image or file data).
//
// The queue and steering records are services/run_records/input_records.h.
// Nothing here fails or blocks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"

namespace corvane::services {

class TraceStore;
struct QueueSnapshot;
namespace run_store {
struct SteeringView;
}  // namespace run_store

inline constexpr const char* kSteeringEventName = "chat://steering";

nlohmann::json build_input_preview(const std::string& content, const nlohmann::json& blocks);
nlohmann::json preview_content_blocks(const nlohmann::json& blocks);

// The text, blocks and captured model of an input are read from its stored draft (a member
// that is missing or of another type reads as empty). record_input_trace also pushes the
// steering view to the window as chat://steering.
void record_queue_trace(TraceStore& store, const QueueSnapshot& snapshot);
void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& steering);

}  // namespace corvane::services
