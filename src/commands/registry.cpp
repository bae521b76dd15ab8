// The table of application commands, in name order. Each area's commands are added here as
// they are built; a name stays out until its command works.
#include "app/dispatcher.h"
#include "commands/chat.h"
#include "commands/chat_preheat.h"
#include "commands/chat_send.h"
#include "commands/clipboard.h"
#include "commands/endpoint.h"
#include "commands/lumidex.h"
#include "commands/model.h"
#include "commands/notification.h"
#include "commands/runtime_reload.h"
#include "commands/session.h"
#include "commands/session_execution.h"
#include "commands/session_execution_recovery.h"
#include "commands/session_partial.h"
#include "commands/settings.h"
#include "commands/sidecar.h"
#include "commands/trace.h"

namespace corvane::app {

// Each row gives the name the window calls, then two handler slots of which exactly one is filled
// and the other is nullptr. The slots have different function types, so a handler placed in the
// wrong one does not compile. chat_history, for instance, uses the first slot and
// chat_session_features the second. The optional last field is set on clipboard_write_text and
// notification_show, both second-slot handlers; rows that leave it out get the field's default. To
// add a command, include its header above and insert one row.
std::span<const CommandEntry> command_table() {
  // The order is kept by hand, as nothing here sorts the rows or looks for a repeated name. It is
  // plain byte order, in which an underscore comes before lowercase letters: chat_run_retry
  // therefore precedes chat_runtime_reload_retry, and session_list precedes session_list_archived
  // because a prefix comes first. Being static, the array is set up once and shared by all
  // callers; the rows are const, so concurrent readers need no lock.
  static const CommandEntry kTable[] = {
      {"chat_current_endpoint", &commands::chat_current_endpoint, nullptr},
      {"chat_execution_input_state", &commands::chat_execution_input_state, nullptr},
      {"chat_execution_list", &commands::chat_execution_list, nullptr},
      {"chat_execution_recover", &commands::chat_execution_recover, nullptr},
      {"chat_execution_state", &commands::chat_execution_state, nullptr},
      {"chat_history", &commands::chat_history, nullptr},
      {"chat_preheat", &commands::chat_preheat, nullptr},
      {"chat_run_finalize", &commands::chat_run_finalize, nullptr},
      {"chat_run_preserve_output", &commands::chat_run_preserve_output, nullptr},
      {"chat_run_retry", &commands::chat_run_retry, nullptr},
      {"chat_runtime_reload_retry", &commands::chat_runtime_reload_retry, nullptr},
      {"chat_runtime_reload_status", &commands::chat_runtime_reload_status, nullptr},
      {"chat_save_message", &commands::chat_save_message, nullptr},
      {"chat_send", &commands::chat_send, nullptr},
      {"chat_session_features", nullptr, &commands::chat_session_features},
      {"clipboard_write_text", nullptr, &commands::clipboard_write_text, /*blocking=*/true},
      {"endpoint_add_model", &commands::endpoint_add_model, nullptr},
      {"endpoint_delete", &commands::endpoint_delete, nullptr},
      {"endpoint_discover_models", &commands::endpoint_discover_models, nullptr},
      {"endpoint_list", &commands::endpoint_list, nullptr},
      {"endpoint_remove_model", &commands::endpoint_remove_model, nullptr},
      {"endpoint_save", &commands::endpoint_save, nullptr},
      {"endpoint_test", &commands::endpoint_test, nullptr},
      {"lumidex_get_web_base_url", nullptr, &commands::lumidex_get_web_base_url},
      {"model_list", &commands::model_list, nullptr},
      {"model_select", &commands::model_select, nullptr},
      {"notification_show", nullptr, &commands::notification_show, /*blocking=*/true},
      {"session_archive", &commands::session_archive, nullptr},
      {"session_create", &commands::session_create, nullptr},
      {"session_delete", &commands::session_delete, nullptr},
      {"session_export_markdown", &commands::session_export_markdown, nullptr},
      {"session_export_to_file", &commands::session_export_to_file, nullptr},
      {"session_get", &commands::session_get, nullptr},
      {"session_list", &commands::session_list, nullptr},
      {"session_list_archived", &commands::session_list_archived, nullptr},
      {"session_list_paginated", &commands::session_list_paginated, nullptr},
      {"session_restore", &commands::session_restore, nullptr},
      {"session_search", &commands::session_search, nullptr},
      {"session_toggle_pin", &commands::session_toggle_pin, nullptr},
      {"session_update_project_path", &commands::session_update_project_path, nullptr},
      {"session_update_title", &commands::session_update_title, nullptr},
      {"settings_get", &commands::settings_get, nullptr},
      {"settings_get_all", &commands::settings_get_all, nullptr},
      {"settings_set", &commands::settings_set, nullptr},
      {"sidecar_retry", &commands::sidecar_retry, nullptr},
      {"sidecar_status", &commands::sidecar_status, nullptr},
      {"trace_get_detail", &commands::trace_get_detail, nullptr},
      {"trace_list", &commands::trace_list, nullptr},
      {"trace_locate_call", &commands::trace_locate_call, nullptr},
      {"write_diag_log", &commands::write_diag_log, nullptr},
  };
  // The span covers the whole array and takes its length from the array type, so a new row needs
  // no count to be updated. It owns nothing, but stays valid after the return because the array is
  // static.
  return kTable;
}

}  // namespace corvane::app
