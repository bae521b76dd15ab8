#include "commands/legacy_import/commands.h"

#include "commands/legacy_import/legacy_import.h"
#include "commands/legacy_import/legacy_questions.h"

namespace corvane::commands {

std::span<const CommandEntry> legacy_import_commands() {
  static const CommandEntry kEntries[] = {
      {"chat_legacy_answer", &commands::chat_legacy_answer, nullptr},
      {"chat_legacy_cancel", &commands::chat_legacy_cancel, nullptr},
      {"chat_legacy_questions", &commands::chat_legacy_questions, nullptr},
      {"legacy_sync_apply", nullptr, nullptr, false, &commands::legacy_sync_apply},
      {"legacy_sync_reset", nullptr, nullptr, false, &commands::legacy_sync_reset},
      {"legacy_sync_retry", nullptr, nullptr, false, &commands::legacy_sync_retry},
      {"legacy_sync_skip", &commands::legacy_sync_skip, nullptr},
      {"legacy_sync_status", nullptr, nullptr, false, &commands::legacy_sync_status},
  };
  return kEntries;
}

}  // namespace corvane::commands
