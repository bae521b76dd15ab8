/*
 * Lists this area's commands in one table, pairing each name the window calls with the handler
 * that answers it.
 */
#include "commands/experts/commands.h"

#include "commands/experts/expert_handoffs.h"
#include "commands/experts/expert_teams.h"
#include "commands/experts/experts.h"

namespace corvane::commands {

std::span<const CommandEntry> experts_commands() {
  // Static because the returned span only points at the table and would dangle over a local array.
  // Handlers returning CommandTask fill the second field. The hand-off handlers return
  // TextCommandTask, so they go in the fifth field and leave the second null.
  static const CommandEntry kEntries[] = {
      {"expert_catalog", &commands::expert_catalog, nullptr},
      {"expert_delete", &commands::expert_delete, nullptr},
      {"expert_handoff_inspect", nullptr, nullptr, false, &commands::expert_handoff_inspect},
      {"expert_handoff_prepare", nullptr, nullptr, false, &commands::expert_handoff_prepare},
      {"expert_handoff_resolve_return", nullptr, nullptr, false, &commands::expert_handoff_resolve_return},
      {"expert_list", &commands::expert_list, nullptr},
      {"expert_save", &commands::expert_save, nullptr},
      {"expert_team_import", &commands::expert_team_import, nullptr},
      {"expert_team_inspect", &commands::expert_team_inspect, nullptr},
      {"expert_team_snapshot_catalog", &commands::expert_team_snapshot_catalog, nullptr},
      {"expert_team_snapshot_skills", &commands::expert_team_snapshot_skills, nullptr},
      {"session_expert_context", &commands::session_expert_context, nullptr},
      {"session_set_expert", &commands::session_set_expert, nullptr},
  };
  return kEntries;
}

}  // namespace corvane::commands
