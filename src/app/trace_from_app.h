// Hands a trace record to the trace store for producers that hold only the application state.
// Returns at once; a record sent after the store has closed is dropped silently.
#pragma once

#include "services/trace_store/trace_record.h"

namespace corvane::commands {
struct AppState;
}  // namespace corvane::commands

namespace corvane::app {

using commands::AppState;

void record_trace_from_app(AppState& state, services::TraceRecord record, bool flush_now = false);

}  // namespace corvane::app
