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
#include <string_view>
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
// The same event, with the rows of the input `changed` alone: what an operation that wrote one
// input publishes. The other inputs' rows are keyed by revisions it did not raise, so they were
// written when those states were and would be dropped as repeats; building, redacting and
// offering them again costs the database thread a batch per input of the run.
void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& steering,
                        std::string_view changed);
// The same with the view's text already written (dump_compact of its serialize()): a view holds
// every input of its run with its draft, and a caller that wrote the text while it waited for
// something else, or needs it again for its own answer, writes it once.
void record_input_trace(TraceStore& store, EventSink& events, const run_store::SteeringView& steering,
                        std::string_view changed, std::string steering_text);

}  // namespace corvane::services
