/*
 * Lists the commands for online documents and their categories in a static table and returns a
 * view of it.
 */
#include "commands/documents/commands.h"

#include "commands/documents/online_documents.h"

namespace corvane::commands {

std::span<const CommandEntry> documents_commands() {
  // Handlers that answer with records or a reference return text tasks and sit in the last slot.
  // The two deletes and "document_open_external" return a plain command task and sit in the
  // second. No row uses the synchronous slot, since each of these handlers awaits the database.
  static const CommandEntry kEntries[] = {
      {"document_build_chat_reference", nullptr, nullptr, false, &commands::document_build_chat_reference},
      {"document_category_create", nullptr, nullptr, false, &commands::document_category_create},
      {"document_category_delete", &commands::document_category_delete, nullptr},
      {"document_category_list", nullptr, nullptr, false, &commands::document_category_list},
      {"document_category_update", nullptr, nullptr, false, &commands::document_category_update},
      {"document_create", nullptr, nullptr, false, &commands::document_create},
      {"document_delete", &commands::document_delete, nullptr},
      {"document_list", nullptr, nullptr, false, &commands::document_list},
      {"document_open_external", &commands::document_open_external, nullptr},
      {"document_update", nullptr, nullptr, false, &commands::document_update},
  };
  return kEntries;
}

}  // namespace corvane::commands
