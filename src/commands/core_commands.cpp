/*
 * Binds the command names of many areas, from artifacts and chat to the terminal and traces, to
 * the functions that answer them. Nothing is dispatched here: the code holds one constant table
 * and hands out a view of it, with the handlers coming from the included command headers. Each row
 * fills exactly one of three handler slots, and the slot has to agree with what the handler
 * returns: a task with a JSON answer, a direct JSON result, or a task with JSON already written as
 * text. The diagnostics and documents commands keep tables of the same shape of their own.
 */
#include "commands/core_commands.h"

#include "commands/artifacts.h"
#include "commands/chat.h"
#include "commands/chat_control.h"
#include "commands/chat_preheat.h"
#include "commands/chat_send.h"
#include "commands/clipboard.h"
#include "commands/compaction.h"
#include "commands/endpoint.h"
#include "commands/extension_state.h"
#include "commands/extensions.h"
#include "commands/file.h"
#include "commands/git.h"
#include "commands/mcp_server_test.h"
#include "commands/mcp_servers.h"
#include "commands/model.h"
#include "commands/notification.h"
#include "commands/permissions.h"
#include "commands/plugins.h"
#include "commands/project.h"
#include "commands/project_files.h"
#include "commands/rules.h"
#include "commands/runtime_reload.h"
#include "commands/session.h"
#include "commands/session_execution.h"
#include "commands/session_execution_recovery.h"
#include "commands/session_partial.h"
#include "commands/session_queue.h"
#include "commands/settings.h"
#include "commands/sidecar.h"
#include "commands/skill_drafts.h"
#include "commands/skills.h"
#include "commands/steering.h"
#include "commands/terminal.h"
#include "commands/trace.h"

namespace corvane::commands {

// The returned span owns nothing and only points at the table. That holds up because the table is
// a function-local static: it is set up once, even when several threads make the first call
// together, and lives until the program ends. As a plain local array it would be gone on return
// and the span would dangle. The entries are const, so callers can read them concurrently without
// a lock.
std::span<const CommandEntry> core_commands() {
  // Slots go by position: name, task handler, synchronous handler, blocking flag, text task
  // handler. "artifact_list" therefore writes two nulls and a false just to reach the fifth slot,
  // while "chat_stop" ends after the third and leaves the rest at their defaults. Of the three
  // synchronous rows, "clipboard_write_text" and "notification_show" set the blocking flag and
  // "chat_session_features" does not. A handler whose return type changes from one of these kinds
  // to another needs its row moved to the matching slot as well.
  static const CommandEntry kEntries[] = {
      {"artifact_list", nullptr, nullptr, false, &commands::artifact_list},
      {"artifact_mark_opened", &commands::artifact_mark_opened, nullptr},
      {"artifact_open", nullptr, nullptr, false, &commands::artifact_open},
      {"artifact_register", nullptr, nullptr, false, &commands::artifact_register},
      {"chat_active_sessions", &commands::chat_active_sessions, nullptr},
      {"chat_compact", nullptr, nullptr, false, &commands::chat_compact},
      {"chat_compaction_active", nullptr, nullptr, false, &commands::chat_compaction_active},
      {"chat_compaction_list", nullptr, nullptr, false, &commands::chat_compaction_list},
      {"chat_compaction_maintenance_state", nullptr, nullptr, false, &commands::chat_compaction_maintenance_state},
      {"chat_compaction_recover", nullptr, nullptr, false, &commands::chat_compaction_recover},
      {"chat_compaction_supported", nullptr, nullptr, false, &commands::chat_compaction_supported},
      {"chat_current_endpoint", &commands::chat_current_endpoint, nullptr},
      {"chat_execution_input_state", &commands::chat_execution_input_state, nullptr},
      {"chat_execution_list", &commands::chat_execution_list, nullptr},
      {"chat_execution_recover", &commands::chat_execution_recover, nullptr},
      {"chat_execution_state", &commands::chat_execution_state, nullptr},
      {"chat_history", nullptr, nullptr, false, &commands::chat_history},
      {"chat_preheat", &commands::chat_preheat, nullptr},
      {"chat_respond_permission", &commands::chat_respond_permission, nullptr},
      {"chat_run_finalize", &commands::chat_run_finalize, nullptr},
      {"chat_run_preserve_output", &commands::chat_run_preserve_output, nullptr},
      {"chat_run_retry", &commands::chat_run_retry, nullptr},
      {"chat_runtime_reload_retry", &commands::chat_runtime_reload_retry, nullptr},
      {"chat_runtime_reload_status", &commands::chat_runtime_reload_status, nullptr},
      {"chat_save_message", &commands::chat_save_message, nullptr},
      {"chat_send", &commands::chat_send, nullptr},
      {"chat_session_features", nullptr, &commands::chat_session_features},
      {"chat_queue_cancel", nullptr, nullptr, false, &commands::chat_queue_cancel},
      {"chat_queue_configuration_changed", nullptr, nullptr, false, &commands::chat_queue_configuration_changed},
      {"chat_queue_edit", nullptr, nullptr, false, &commands::chat_queue_edit},
      {"chat_queue_enqueue", nullptr, nullptr, false, &commands::chat_queue_enqueue},
      {"chat_queue_list", nullptr, nullptr, false, &commands::chat_queue_list},
      {"chat_queue_list_all", nullptr, nullptr, false, &commands::chat_queue_list_all},
      {"chat_queue_pause", nullptr, nullptr, false, &commands::chat_queue_pause},
      {"chat_queue_resume_configuration", nullptr, nullptr, false, &commands::chat_queue_resume_configuration},
      {"chat_queue_review", nullptr, nullptr, false, &commands::chat_queue_review},
      {"chat_set_mode", &commands::chat_set_mode, nullptr},
      {"chat_set_model", &commands::chat_set_model, nullptr},
      {"chat_steer", nullptr, nullptr, false, &commands::chat_steer},
      {"chat_steer_queued", nullptr, nullptr, false, &commands::chat_steer_queued},
      {"chat_steering_cancel", nullptr, nullptr, false, &commands::chat_steering_cancel},
      {"chat_steering_list", nullptr, nullptr, false, &commands::chat_steering_list},
      {"chat_steering_review", nullptr, nullptr, false, &commands::chat_steering_review},
      {"chat_steering_supported", nullptr, nullptr, false, &commands::chat_steering_supported},
      {"chat_steering_unresolved", nullptr, nullptr, false, &commands::chat_steering_unresolved},
      {"chat_stop", &commands::chat_stop, nullptr},
      {"chat_sync_permission_rules", &commands::chat_sync_permission_rules, nullptr},
      {"clipboard_write_text", nullptr, &commands::clipboard_write_text, /*blocking=*/true},
      {"composer_drop_resolve", &commands::composer_drop_resolve, nullptr},
      {"composer_tree_drop_resolve", &commands::composer_tree_drop_resolve, nullptr},
      {"endpoint_add_model", &commands::endpoint_add_model, nullptr},
      {"endpoint_delete", &commands::endpoint_delete, nullptr},
      {"endpoint_discover_models", &commands::endpoint_discover_models, nullptr},
      {"endpoint_list", &commands::endpoint_list, nullptr},
      {"endpoint_remove_model", &commands::endpoint_remove_model, nullptr},
      {"endpoint_save", &commands::endpoint_save, nullptr},
      {"endpoint_test", &commands::endpoint_test, nullptr},
      {"extension_rescan", nullptr, nullptr, false, &commands::extension_rescan},
      {"extension_runtime_reload", &commands::extension_runtime_reload, nullptr},
      {"extension_state", nullptr, nullptr, false, &commands::extension_state},
      {"file_list", &commands::file_list, nullptr},
      {"file_prepare_open", &commands::file_prepare_open, nullptr},
      {"file_read", &commands::file_read, nullptr},
      {"file_reveal", &commands::file_reveal, nullptr},
      {"file_save_as", &commands::file_save_as, nullptr},
      {"file_write", &commands::file_write, nullptr},
      {"host_action_ack", &commands::host_action_ack, nullptr},
      {"lumidex_read_dropped_files", &commands::lumidex_read_dropped_files, nullptr},
      {"mcp_server_confirm_plain_http", &commands::mcp_server_confirm_plain_http, nullptr},
      {"mcp_server_list", &commands::mcp_server_list, nullptr},
      {"mcp_server_remove", &commands::mcp_server_remove, nullptr},
      {"mcp_server_save", &commands::mcp_server_save, nullptr},
      {"mcp_server_set_display_name", &commands::mcp_server_set_display_name, nullptr},
      {"mcp_server_set_enabled", &commands::mcp_server_set_enabled, nullptr},
      {"mcp_server_test", nullptr, nullptr, false, &commands::mcp_server_test},
      {"model_list", &commands::model_list, nullptr},
      {"model_select", &commands::model_select, nullptr},
      {"notification_show", nullptr, &commands::notification_show, /*blocking=*/true},
      {"open_project_in_explorer", &commands::open_project_in_explorer, nullptr},
      {"plugin_install_archive", nullptr, nullptr, false, &commands::plugin_install_archive},
      {"plugin_install_directory", nullptr, nullptr, false, &commands::plugin_install_directory},
      {"plugin_list", nullptr, nullptr, false, &commands::plugin_list},
      {"plugin_set_enabled", nullptr, nullptr, false, &commands::plugin_set_enabled},
      {"plugin_uninstall", &commands::plugin_uninstall, nullptr},
      {"project_delete", &commands::project_delete, nullptr},
      {"project_file_build_chat_reference", &commands::project_file_build_chat_reference, nullptr},
      {"project_file_create", nullptr, nullptr, false, &commands::project_file_create},
      {"project_file_delete", &commands::project_file_delete, nullptr},
      {"project_file_list", nullptr, nullptr, false, &commands::project_file_list},
      {"project_file_open_in_file_manager", &commands::project_file_open_in_file_manager, nullptr},
      {"project_file_open_with_default_app", &commands::project_file_open_with_default_app, nullptr},
      {"project_file_read", nullptr, nullptr, false, &commands::project_file_read},
      {"project_file_read_base64", nullptr, nullptr, false, &commands::project_file_read_base64},
      {"project_file_rename", nullptr, nullptr, false, &commands::project_file_rename},
      {"project_file_save", nullptr, nullptr, false, &commands::project_file_save},
      {"project_file_save_checked", nullptr, nullptr, false, &commands::project_file_save_checked},
      {"project_file_search", nullptr, nullptr, false, &commands::project_file_search},
      {"project_file_watch_start", &commands::project_file_watch_start, nullptr},
      {"project_file_watch_stop", &commands::project_file_watch_stop, nullptr},
      {"project_info", &commands::project_info, nullptr},
      {"project_git_branch_compare", nullptr, nullptr, false, &commands::project_git_branch_compare},
      {"project_git_branch_diff", nullptr, nullptr, false, &commands::project_git_branch_diff},
      {"project_git_branch_refs", nullptr, nullptr, false, &commands::project_git_branch_refs},
      {"project_git_commit_diff", nullptr, nullptr, false, &commands::project_git_commit_diff},
      {"project_git_commit_history", nullptr, nullptr, false, &commands::project_git_commit_history},
      {"project_git_diff", nullptr, nullptr, false, &commands::project_git_diff},
      {"project_git_read_head", nullptr, nullptr, false, &commands::project_git_read_head},
      {"project_git_review_overview", nullptr, nullptr, false, &commands::project_git_review_overview},
      {"project_git_review_session", nullptr, nullptr, false, &commands::project_git_review_session},
      {"project_git_staged_files", nullptr, nullptr, false, &commands::project_git_staged_files},
      {"project_git_status", nullptr, nullptr, false, &commands::project_git_status},
      {"project_git_unstaged_files", nullptr, nullptr, false, &commands::project_git_unstaged_files},
      {"project_list", &commands::project_list, nullptr},
      {"project_open", &commands::project_open, nullptr},
      {"project_relocate_path", &commands::project_relocate_path, nullptr},
      {"project_skill_list", nullptr, nullptr, false, &commands::project_skill_list},
      {"project_toggle_pin", &commands::project_toggle_pin, nullptr},
      {"rules_create", nullptr, nullptr, false, &commands::rules_create},
      {"rules_delete", &commands::rules_delete, nullptr},
      {"rules_list", nullptr, nullptr, false, &commands::rules_list},
      {"rules_reload_notify", &commands::rules_reload_notify, nullptr},
      {"rules_set_enabled", &commands::rules_set_enabled, nullptr},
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
      {"skill_draft_create", nullptr, nullptr, false, &commands::skill_draft_create},
      {"skill_draft_publish", nullptr, nullptr, false, &commands::skill_draft_publish},
      {"skill_install", nullptr, nullptr, false, &commands::skill_install},
      {"skill_install_archive", nullptr, nullptr, false, &commands::skill_install_archive},
      {"skill_search", nullptr, nullptr, false, &commands::skill_search},
      {"skill_set_enabled", nullptr, nullptr, false, &commands::skill_set_enabled},
      {"skill_uninstall", &commands::skill_uninstall, nullptr},
      {"skill_update", nullptr, nullptr, false, &commands::skill_install},
      {"skill_upload", nullptr, nullptr, false, &commands::skill_upload},
      {"skills_install", &commands::skills_install, nullptr},
      {"skills_list", &commands::skills_list, nullptr},
      {"skills_search", &commands::skills_search, nullptr},
      {"terminal_ack", &commands::terminal_ack, nullptr},
      {"terminal_kill", &commands::terminal_kill, nullptr},
      {"terminal_list", nullptr, nullptr, false, &commands::terminal_list},
      {"terminal_replay", &commands::terminal_replay, nullptr},
      {"terminal_resize", &commands::terminal_resize, nullptr},
      {"terminal_spawn", &commands::terminal_spawn, nullptr},
      {"terminal_write", &commands::terminal_write, nullptr},
      {"trace_get_detail", &commands::trace_get_detail, nullptr},
      {"trace_list", &commands::trace_list, nullptr},
      {"trace_locate_call", &commands::trace_locate_call, nullptr},
      {"write_diag_log", &commands::write_diag_log, nullptr},
  };
  // The span takes its length from the array type, so a new row needs no count updated. Rows are
  // only roughly alphabetical: "chat_session_features" stands ahead of "chat_queue_cancel", and
  // "project_info" ahead of "project_git_branch_compare", so a binary search over the names could
  // miss entries. A command name need not equal its function's name: "skill_update" runs
  // skill_install, and a change to that handler alters both commands. By contrast "skill_install"
  // and "skills_install" are separate handlers in different slots, as are "skill_search" and
  // "skills_search", so one letter decides which code runs.
  return kEntries;
}

}  // namespace corvane::commands
