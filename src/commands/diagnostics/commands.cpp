/*
 * Lists the diagnostics commands in a static table, the two reports as synchronous handlers and
 * the export as a text task, and returns a view of it.
 */
#include "commands/diagnostics/commands.h"

#include "commands/diagnostics/diagnostics.h"

namespace corvane::commands {

std::span<const CommandEntry> diagnostics_commands() {
  static const CommandEntry kEntries[] = {
      {"diagnostics_report_error", nullptr, &commands::diagnostics_report_error},
      {"diagnostics_report_trace_projection", nullptr, &commands::diagnostics_report_trace_projection},
      {"export_diagnostics", nullptr, nullptr, false, &commands::export_diagnostics},
  };
  return kEntries;
}

}  // namespace corvane::commands
