// The argument errors of the commands that read several arguments: the first missing argument,
// in the order the command names them, and a wrong value of a later one, each with the shell's
// text, before the command does anything else.
#include <gtest/gtest.h>

#include <string>

#include "app/command_test_util.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Calls commands from the command table with arguments that fail at one known point and compares
// the whole error text. Each row of the table names a command, its arguments as JSON, the key that
// must be answered and the reason; the loop builds the expected text from these and gets the
// answer through run. run hides whether a command has a synchronous handler or is a task. No
// session, project or file is set up for the rows, so a command that looked one up before reading
// its arguments would answer with a different text.
class CommandArguments : public test::CommandTest {
 protected:
  // The answer of `name`, a task command or a sync one.
  Result<json> run(const std::string& name, const json& args) {
    // find_command can answer null, so the entry is tested before its handler is read. An unknown
    // name, like a task command, goes on to call.
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    // The handler is invoked directly with the window label main, since its result is there when
    // it returns and nothing has to be awaited.
    if (entry && entry->sync_handler) return entry->sync_handler(state, commands::CommandContext{"main"}, args);
    return call(name, args);
  }
};

// The rejected value is part of the text, so this constant fits only rows that pass the integer 5
// where a string belongs.
constexpr std::string_view kString = "invalid type: integer `5`, expected a string";
// Likewise this fits only rows that pass the string x for a boolean; a row with another value
// spells out its own reason.
constexpr std::string_view kBool = "invalid type: string \"x\", expected a boolean";

// The arguments are kept as text and parsed in the loop, so a row shows exactly what a page would
// send. An empty reason stands for a missing key, whose text depends on the command and the key
// and is therefore put together by the test.
struct Row {
  const char* command;
  const char* args;      // JSON
  const char* key;       // the argument answered
  std::string_view why;  // empty: missing
};

TEST_F(CommandArguments, AnswerTheFirstFailingArgumentWithTheShellText) {
  // In each row the arguments that the command reads before the expected key must be acceptable,
  // or an earlier one would be answered. With limit 1 and offset -1, for example,
  // session_list_paginated gets past limit and stops at offset. A key given later in the order
  // does not help: session_update_title with only a title still answers id. The empty request
  // object of chat_steer shows that a missing later key is reported before the contents of request
  // are judged. For numbers, the text names the expected type, so u16, u32 and u64 are told apart.
  const Row rows[] = {
      {"session_create", R"({"title":"t","project_path":5})", "project_path", kString},
      {"session_list_paginated", "{}", "project_path", ""},
      {"session_list_paginated", R"({"project_path":"p","limit":1,"offset":-1})", "offset",
       "invalid value: integer `-1`, expected u32"},
      {"session_update_title", R"({"title":"t"})", "id", ""},
      {"session_update_title", R"({"id":"a","title":5})", "title", kString},
      {"session_update_project_path", R"({"id":"a","project_path":5})", "project_path", kString},
      {"session_export_to_file", R"({"id":"a"})", "file_path", ""},
      {"project_file_read", R"({"project_root":"/r","path":"a","raw_path":5})", "raw_path", kString},
      {"project_file_build_chat_reference", R"({"project_root":"/r"})", "path", ""},
      {"composer_drop_resolve", R"({"project_root":"/r","dropped_path":5})", "dropped_path", kString},
      {"composer_tree_drop_resolve", R"({"project_relative_path":"a"})", "project_root", ""},
      {"project_skill_list", R"({"project_root":"/r","standalone_only":"x"})", "standalone_only", kBool},
      {"artifact_register", R"({"session_id":"s","relative_path":"a","title":5})", "title", kString},
      {"artifact_open", R"({"artifact_id":"a"})", "session_id", ""},
      {"artifact_mark_opened", R"({"session_id":"s","relative_path":5})", "relative_path", kString},
      {"skill_draft_create", R"({"session_id":"s","source_artifact_id":"a","name":"n"})", "description", ""},
      {"skill_draft_publish", R"({"session_id":"s","artifact_id":"a","expected_revision":"r","confirmed":"x"})",
       "confirmed", kBool},
      {"chat_compaction_maintenance_state", R"({"session_id":"s","operation_id":5})", "operation_id", kString},
      {"chat_compaction_recover", R"({"session_id":"s","operation_id":"o","revision":1,"finish_incomplete":"x"})",
       "finish_incomplete", kBool},
      {"chat_compact", R"({"session_id":"s","project_path":"p","operation_id":"o","instructions":5})",
       "instructions", kString},
      {"trace_list", R"({"session_id":"s","before_seq":"x"})", "before_seq",
       "invalid type: string \"x\", expected i64"},
      {"trace_list", R"({"session_id":"s","limit":-1})", "limit", "invalid value: integer `-1`, expected u64"},
      {"trace_get_detail", R"({"session_id":"s"})", "seq", ""},
      {"trace_locate_call", R"({"session_id":"s","call_id":5})", "call_id", kString},
      {"chat_steer", R"({"request":{}})", "expected_run_id", ""},
      {"chat_steer_queued", R"({"session_id":"s","expected_run_id":"r","input_id":"i","revision":-1})", "revision",
       "invalid value: integer `-1`, expected u64"},
      {"chat_steering_list", R"({"session_id":"s","run_id":5})", "run_id", kString},
      {"terminal_spawn", R"({"id":"t","cwd":"/","shell":5})", "shell", kString},
      {"terminal_write", R"({"id":"t"})", "data", ""},
      {"terminal_resize", R"({"id":"t","rows":1,"cols":-1})", "cols", "invalid value: integer `-1`, expected u16"},
      {"terminal_ack", R"({"id":"t","units":-1})", "units", "invalid value: integer `-1`, expected u64"},
      {"endpoint_save", R"({"set_as_default":true})", "endpoint", ""},
      {"endpoint_remove_model", R"({"id":"e","model_id":5})", "model_id", kString},
      {"endpoint_discover_models", R"({"url":5})", "url", kString},
      {"chat_execution_state", R"({"session_id":"s","run_id":"r","with_events":"x"})", "with_events", kBool},
      {"chat_execution_input_state", R"({"session_id":"s"})", "input_id", ""},
      {"chat_run_finalize", R"({"lease":{}})", "session_id", ""},
      {"chat_execution_recover", R"({"session_id":"s","run_id":"r","revision":1,"finish_incomplete":"x"})",
       "finish_incomplete", kBool},
      {"project_open", R"({"path":"/p","name":5})", "name", kString},
      {"project_relocate_path", R"({"old_path":"a","new_path":"b"})", "name", ""},
      {"settings_set", R"({"key":"k","value":5})", "value", kString},
      {"chat_save_message", "{}", "message", ""},
      {"chat_preheat", R"({"session_id":"s","project_path":5})", "project_path", kString},
      {"file_prepare_open", R"({"session_id":"s"})", "path", ""},
      {"file_write", R"({"path":"/x","content":5})", "content", kString},
      {"chat_legacy_cancel", R"({"session_id":"s"})", "question", ""},
      {"chat_legacy_answer", R"({"session_id":"s","project_path":"p","input_id":5})", "input_id", kString},
      {"project_git_diff", R"({"project_root":"/r","path":5})", "path", kString},
      {"project_git_branch_diff", R"({"project_root":"/r","base_branch":"b"})", "path", ""},
      {"project_git_review_session", R"({"project_root":"/r","mode":"m","target":5})", "target", kString},
      {"project_git_commit_history", R"({"project_root":"/r","limit":-1})", "limit",
       "invalid value: integer `-1`, expected u64"},
      {"mcp_server_set_enabled", R"({"server_id":"s","enabled":"x"})", "enabled", kBool},
      {"mcp_server_set_display_name", R"({"server_id":"s","display_name":5})", "display_name", kString},
      {"mcp_server_confirm_plain_http", R"({"server_id":"s"})", "origin", ""},
      {"diagnostics_report_error", R"({"phase":"p","error":5})", "error", kString},
      {"diagnostics_report_trace_projection", R"({"session_id":"s","last_seq":1,"event_count":-1})", "event_count",
       "invalid value: integer `-1`, expected u64"},
      {"notification_show", R"({"title":"t","body":5})", "body", kString},
  };
  for (const Row& row : rows) {
    // For session_list_paginated with {} the reason becomes "command session_list_paginated
    // missing required key project_path", and the prefix added below names the same key and
    // command once more. Any other row uses its reason word for word.
    const std::string why =
        row.why.empty() ? "command " + std::string(row.command) + " missing required key " + row.key : std::string(row.why);
    // Malformed JSON in a row makes parse throw, which fails the test before the command is
    // called.
    auto answer = run(row.command, json::parse(row.args));
    // Stops the whole table when a command accepts its arguments, because there is no error to
    // read then. A wrong text is only noted below, so the remaining rows still run.
    ASSERT_FALSE(answer.ok()) << row.command << " " << row.args;
    EXPECT_EQ(answer.error().text(),
              "invalid args `" + std::string(row.key) + "` for command `" + row.command + "`: " + why)
        << row.args;
  }
}

}  // namespace
}  // namespace corvane::app
