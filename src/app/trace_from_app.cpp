#include "app/trace_from_app.h"

#include "commands/context/app_state.h"
#include "services/trace_store/trace_store.h"

namespace corvane::app {

void record_trace_from_app(AppState& state, services::TraceRecord record, bool flush_now) {
  // After exit clean-up has let go of the store there is nobody to write it.
  if (auto store = state.trace_store) store->record(std::move(record), flush_now);
}

}  // namespace corvane::app
