// The command table and the shell's argument texts: every registered name is one of the
// application's command names with its run mode, lookups are exact, and arguments are read
// with the shell's error texts.
#include "commands/context/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/context/app_state.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Every command name the window may call, as the application defines them.
const std::set<std::string_view> kAllCommands = {
    "artifact_list", "artifact_mark_opened", "artifact_open", "artifact_register",
    "auth_complete_enterprise_login", "auth_complete_login", "auth_get_user", "auth_login",
    "auth_logout", "auth_poll_login", "auth_status", "chat_active_sessions", "chat_compact", "chat_compaction_active",
    "chat_compaction_list", "chat_compaction_maintenance_state", "chat_compaction_recover",
    "chat_compaction_supported", "chat_current_endpoint", "chat_execution_input_state",
    "chat_execution_list", "chat_execution_recover", "chat_execution_state", "chat_history",
    "chat_legacy_answer", "chat_legacy_cancel", "chat_legacy_questions", "chat_preheat",
    "chat_queue_cancel", "chat_queue_configuration_changed", "chat_queue_edit",
    "chat_queue_enqueue", "chat_queue_list", "chat_queue_list_all", "chat_queue_pause",
    "chat_queue_resume_configuration", "chat_queue_review", "chat_respond_permission",
    "chat_run_finalize", "chat_run_preserve_output", "chat_run_retry", "chat_runtime_reload_retry",
    "chat_runtime_reload_status", "chat_save_message", "chat_send", "chat_session_features",
    "chat_set_mode", "chat_set_model", "chat_steer", "chat_steer_queued", "chat_steering_cancel",
    "chat_steering_list", "chat_steering_review", "chat_steering_supported",
    "chat_steering_unresolved", "chat_stop", "chat_sync_permission_rules", "clipboard_write_text",
    "cloud_announcement_start", "cloud_announcement_stop", "composer_drop_resolve",
    "composer_tree_drop_resolve", "device_info", "device_install_id", "device_is_user_logged_in",
    "device_send_report", "device_user_info", "diagnostics_report_error",
    "diagnostics_report_trace_projection", "document_build_chat_reference",
    "document_category_create", "document_category_delete", "document_category_list",
    "document_category_update", "document_create", "document_delete", "document_list",
    "document_open_external", "document_update", "endpoint_add_model", "endpoint_delete",
    "endpoint_discover_models", "endpoint_list", "endpoint_remove_model", "endpoint_save",
    "endpoint_test", "expert_catalog", "expert_delete", "expert_handoff_inspect",
    "expert_handoff_prepare", "expert_handoff_resolve_return", "expert_list", "expert_save",
    "expert_team_import", "expert_team_inspect", "expert_team_snapshot_catalog",
    "expert_team_snapshot_skills", "export_diagnostics", "extension_rescan",
    "extension_runtime_reload", "extension_state", "file_list", "file_prepare_open", "file_read",
    "file_reveal", "file_save_as", "file_write", "gateway_binding_status", "gateway_pair_token",
    "gateway_qrcode", "gateway_remote_access", "gateway_set_remote_access", "gateway_status", "gateway_unbind", "host_action_ack", "legacy_sync_apply",
    "legacy_sync_reset", "legacy_sync_retry", "legacy_sync_skip", "legacy_sync_status",
    "lumidex_generate_sso_url", "lumidex_get_conversations", "lumidex_get_projects",
    "lumidex_get_web_base_url", "lumidex_mcp_config_get", "lumidex_mcp_project_set",
    "lumidex_notification_cancel", "lumidex_notification_observe", "lumidex_notification_start",
    "lumidex_notification_stop", "lumidex_read_dropped_files", "lumidex_save_download",
    "mcp_server_confirm_plain_http", "mcp_server_list", "mcp_server_remove", "mcp_server_save", "mcp_server_set_display_name",
    "mcp_server_set_enabled", "mcp_server_test", "model_list", "model_select", "notification_show",
    "open_project_in_explorer", "pellora_marketplace_check_updates", "pellora_marketplace_install",
    "pellora_marketplace_list", "pellora_marketplace_reinstall",
    "pellora_marketplace_skill_description", "pellora_marketplace_update", "plugin_install_archive",
    "plugin_install_directory", "plugin_list", "plugin_set_enabled", "plugin_uninstall",
    "project_delete", "project_file_build_chat_reference", "project_file_create",
    "project_file_delete", "project_file_list", "project_file_open_in_file_manager",
    "project_file_open_with_default_app", "project_file_read", "project_file_read_base64",
    "project_file_rename", "project_file_save", "project_file_save_checked", "project_file_search",
    "project_file_watch_start", "project_file_watch_stop", "project_git_branch_compare",
    "project_git_branch_diff", "project_git_branch_refs", "project_git_commit_diff",
    "project_git_commit_history", "project_git_diff", "project_git_read_head",
    "project_git_review_overview", "project_git_review_session", "project_git_staged_files",
    "project_git_status", "project_git_unstaged_files", "project_info", "project_list",
    "project_open", "project_relocate_path", "project_skill_list", "project_toggle_pin",
    "rules_create", "rules_delete", "rules_list", "rules_reload_notify", "rules_set_enabled",
    "session_archive", "session_create", "session_delete", "session_expert_context",
    "session_export_markdown", "session_export_to_file", "session_get", "session_list",
    "session_list_archived", "session_list_paginated", "session_restore", "session_search",
    "session_set_expert", "session_toggle_pin", "session_update_project_path",
    "session_update_title", "settings_get", "settings_get_all", "settings_set", "sidecar_retry",
    "sidecar_status", "skill_draft_create", "skill_draft_publish", "skill_install",
    "skill_install_archive", "skill_search", "skill_set_enabled", "skill_uninstall", "skill_update",
    "skill_upload", "skills_install", "skills_list", "skills_search", "terminal_ack", "terminal_kill",
    "terminal_list", "terminal_replay", "terminal_resize", "terminal_spawn", "terminal_write",
    "tfs_build_work_item_reference", "tfs_fetch_collections", "tfs_fetch_projects", "tfs_load",
    "tfs_mcp_delete", "tfs_mcp_status", "tfs_mcp_update", "tfs_my_tasks", "tfs_open_bugs",
    "tfs_open_work_item_external", "tfs_query_shortcut_list", "tfs_query_shortcut_save",
    "tfs_run_wiql", "tfs_save", "tfs_test", "tfs_work_item_batch", "tfs_work_item_get",
    "trace_get_detail", "trace_list", "trace_locate_call", "update_check", "update_download",
    "update_install", "update_status", "usage_flush", "usage_status", "write_diag_log",
};

// The commands that answer before the dispatcher returns; all others run as tasks.
const std::set<std::string_view> kSyncCommands = {
    "chat_session_features",    "clipboard_write_text",         "diagnostics_report_error",
    "diagnostics_report_trace_projection", "lumidex_get_web_base_url",
    "lumidex_notification_observe",        "notification_show",
};

TEST(CommandTable, NamesAreTheApplicationsWithTheirRunModes) {
  // The list itself: 259 distinct names of 8 to 37 bytes, none of 36.
  ASSERT_EQ(kAllCommands.size(), 259u);
  for (auto name : kAllCommands) {
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 37u) << name;
    EXPECT_NE(name.size(), 36u) << name;
  }
  for (auto name : kSyncCommands) EXPECT_TRUE(kAllCommands.count(name)) << name;

  std::set<std::string_view> seen;
  for (const commands::CommandEntry& e : commands::command_table()) {
    EXPECT_TRUE(kAllCommands.count(e.name)) << e.name << " is not an application command";
    EXPECT_TRUE(seen.insert(e.name).second) << e.name << " registered twice";
    const bool sync = kSyncCommands.count(e.name) > 0;
    EXPECT_EQ(e.mode(), sync ? commands::RunMode::sync : commands::RunMode::task) << e.name;
    EXPECT_TRUE(sync ? e.sync_handler != nullptr && e.handler == nullptr && !e.text_handler
                     : (e.handler != nullptr) != (e.text_handler != nullptr) &&
                           e.sync_handler == nullptr)
        << e.name;
    EXPECT_TRUE(!e.blocking || sync) << e.name << ": only sync commands run on the pool";
    EXPECT_EQ(commands::find_command(commands::command_table(), e.name), &e);
  }
  for (auto name : {"settings_get", "settings_get_all", "settings_set", "clipboard_write_text",
                    "notification_show"})
    EXPECT_TRUE(seen.count(name)) << name;
}

commands::CommandTask no_command(commands::AppState&, const commands::CommandContext&, const json&) { co_return json(); }

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  const commands::CommandEntry table[] = {{"tfs_load", &no_command}, {"tfs_load_all", &no_command}};
  EXPECT_EQ(commands::find_command(table, "tfs_load"), &table[0]);
  EXPECT_EQ(commands::find_command(table, "tfs_load_all"), &table[1]);
  for (std::string_view unknown :
       {"Tfs_load", "TFS_LOAD", "tfs_load ", " tfs_load", "tfs_loa", "tfs_loadx", "tfs_load_al",
        "", "plugin:app|name"})
    EXPECT_EQ(commands::find_command(table, unknown), nullptr) << "'" << unknown << "'";
  EXPECT_EQ(commands::find_command(table, std::string_view("tfs_load\0", 9)), nullptr);
}

TEST(CommandArgs, ShellTexts) {
  const json args = {{"key", "theme"}, {"count", -1}, {"nothing", nullptr}, {"flag", "yes"},
                     {"unrelated", {1, 2}}};
  commands::CommandArgs a("settings_get", args);

  EXPECT_EQ(*a.required<std::string>("key"), "theme");
  EXPECT_EQ(a.required<std::string>("value").error().text(),
            "invalid args `value` for command `settings_get`: command settings_get missing "
            "required key value");
  EXPECT_EQ(a.required<std::uint32_t>("count").error().text(),
            "invalid args `count` for command `settings_get`: invalid value: integer `-1`, "
            "expected u32");
  EXPECT_EQ(a.required<bool>("flag").error().text(),
            "invalid args `flag` for command `settings_get`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(a.required<std::string>("nothing").error().text(),
            "invalid args `nothing` for command `settings_get`: invalid type: null, expected a "
            "string")
      << "null is not an absent required argument";

  // Optional: missing and null are both absent; a wrong type is still an error.
  auto absent = a.optional<std::string>("missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto null = a.optional<std::string>("nothing");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  EXPECT_EQ(a.optional<bool>("flag").error().text(),
            "invalid args `flag` for command `settings_get`: invalid type: string \"yes\", "
            "expected a boolean");
}

// Reading several arguments at once answers what reading them one by one answers: the first
// failing argument, in the order named, with its own text.
TEST(CommandArgs, AllReadsInOrderWithTheTextsOfEachArgument) {
  const json cases[] = {
      {{"id", "a"}, {"flag", true}, {"count", 3}},
      {{"id", "a"}, {"count", 3}},                      // the optional one left out
      {{"id", "a"}, {"flag", nullptr}, {"count", 3}},   // null: absent
      {{"flag", "yes"}, {"count", -1}},                 // the first missing wins over later ones
      {{"id", "a"}, {"flag", "yes"}, {"count", -1}},    // then the first wrong type
      {{"id", "a"}, {"flag", false}, {"count", -1}},
      {{"id", nullptr}, {"count", 1}},                  // null is no absent required argument
      json::array({1}),                                 // no object: every argument missing
  };
  for (const json& args : cases) {
    commands::CommandArgs a("session_archive", args);
    auto all = a.all<std::string, std::optional<bool>, std::uint32_t>("id", "flag", "count");
    auto id = a.required<std::string>("id");
    auto flag = a.optional<bool>("flag");
    auto count = a.required<std::uint32_t>("count");
    if (!id || !flag || !count) {
      ASSERT_FALSE(all.ok()) << args.dump();
      const Error& first = !id ? id.error() : !flag ? flag.error() : count.error();
      EXPECT_EQ(all.error().text(), first.text()) << args.dump();
      continue;
    }
    ASSERT_TRUE(all.ok()) << args.dump() << " " << all.error().text();
    EXPECT_EQ(std::get<0>(*all), *id);
    EXPECT_EQ(std::get<1>(*all), *flag);
    EXPECT_EQ(std::get<2>(*all), *count);
  }
  EXPECT_EQ(commands::CommandArgs("x", json::object()).get<std::optional<bool>>("flag").value(), std::nullopt)
      << "get of an optional type reads an optional argument";
  EXPECT_EQ(commands::CommandArgs("x", json::object()).get<bool>("flag").error().text(),
            "invalid args `flag` for command `x`: command x missing required key flag");
}

// A database command's arguments are checked before the database is asked for.
TEST(CommandArgs, DatabaseCommandsReadTheirArgumentsFirst) {
  commands::AppState state;  // no database open
  EXPECT_EQ(commands::read_db_command<std::string>(state, "session_get", json::object(), "id").error().text(),
            "invalid args `id` for command `session_get`: command session_get missing required key id");
  EXPECT_EQ(commands::read_db_command<std::string>(state, "session_get", json{{"id", "a"}}, "id").error().text(),
            "database is not open");
  auto wrong = commands::read_db_command<std::string, std::uint32_t>(state, "x", json{{"id", "a"}, {"n", -1}}, "id", "n");
  EXPECT_EQ(wrong.error().text(), "invalid args `n` for command `x`: invalid value: integer `-1`, expected u32");
  auto read = commands::read_db_command<std::string, std::uint32_t>(state, "x", json{{"id", "a"}, {"n", 1}}, "id", "n");
  EXPECT_EQ(read.error().text(), "database is not open");
}

// The framework operations read their arguments with the same reader, and their own checks
// (an event name, a URL scheme) are worded the same way.
TEST(CommandArgs, RawValuesAndOwnChecks) {
  const json args = {{"url", "ftp://x"}, {"nothing", nullptr}};
  commands::CommandArgs a("open_url", args);
  ASSERT_NE(a.find("url"), nullptr);
  EXPECT_EQ(*a.find("url"), "ftp://x");
  ASSERT_NE(a.find("nothing"), nullptr) << "null is given, not missing";
  EXPECT_TRUE(a.find("nothing")->is_null());
  EXPECT_EQ(a.find("missing"), nullptr);
  EXPECT_EQ(a.invalid("url", "only http, https and mailto URLs are opened").text(),
            "invalid args `url` for command `open_url`: only http, https and mailto URLs are "
            "opened");
  EXPECT_EQ(commands::invalid_arg("open_url", "url", "why"), a.invalid("url", "why"));

  // Arguments that are not an object have no members: a required one is missing.
  const json not_object = json::array({1});
  commands::CommandArgs b("emit", not_object);
  EXPECT_EQ(b.find("event"), nullptr);
  EXPECT_EQ(b.required<std::string>("event").error().text(),
            "invalid args `event` for command `emit`: command emit missing required key event");
}

}  // namespace
}  // namespace corvane::app
