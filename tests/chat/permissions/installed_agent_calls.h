// The tool calls the installed agent really sends, read from the recordings under
// tests/fixtures/installed-agent/tools (the project folder there is "/PROJECT"), and the
// edits of one that the agent itself makes for other input: the shell command is the title
// of a Bash call, a task's description the title of a Task call.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "acp/protocol/session_update.h"
#include "acp/protocol/tool_call_memory.h"
#include "chat/permissions/permission_handler.h"
#include "core/source_dir.h"
#include "support/test_util.h"

namespace corvane::chat::permissions::testing {

// The whole recording of tools/<file>.json; a test failure when it is missing or unreadable.
inline nlohmann::json recorded_tool(const std::string& file) {
  const std::filesystem::path path =
      std::filesystem::path(source_dir()) / "tests/fixtures/installed-agent/tools" / (file + ".json");
  const nlohmann::json v = nlohmann::json::parse(corvane::test::read_file(path), nullptr, false);
  EXPECT_TRUE(v.is_object()) << "no recording at " << path;
  return v.is_object() ? v : nlohmann::json::object();
}

// The agent's session/request_permission params about that tool; null when it did not ask.
inline nlohmann::json recorded_permission(const std::string& file) {
  return recorded_tool(file).value("permission", nlohmann::json());
}

// The tool call of the agent's request as the permission handler gets it: the agent names only
// the call's id, title and input there, and the reader completes it from the call's recorded
// reports (acp::protocol::ToolCallMemory). Null when the agent did not ask.
inline nlohmann::json completed_request_call(const std::string& file) {
  const nlohmann::json recording = recorded_tool(file);
  const nlohmann::json permission = recording.value("permission", nlohmann::json());
  if (!permission.is_object()) return nullptr;
  acp::protocol::ToolCallMemory memory;
  for (const nlohmann::json& params : recording.value("updates", nlohmann::json::array())) {
    const nlohmann::json& sent = params.at("update");
    // The reports up to the request: the ones after it tell how the tool ran.
    if (sent.value("status", "pending") != "pending") break;
    auto update = acp::protocol::read_session_update(sent);
    EXPECT_TRUE(update.ok()) << file << ": " << params.dump();
    if (update.ok()) memory.observe(*update, acp::protocol::ToolCallMemory::shown_fields(sent));
  }
  auto request = acp::protocol::RequestPermissionRequest::read_json(permission);
  EXPECT_TRUE(request.ok()) << file << ": " << permission.dump();
  if (!request.ok()) return nullptr;
  memory.complete(*request);
  return take_tool_call_json(*request);
}

// The tool call the agent asks about: that of its request, or for a tool it did not ask about
// (Read, Glob, Grep and Task in its default mode; it asks for them outside the project) the
// tool call as its updates built it up before the tool ran.
inline nlohmann::json recorded_call(const std::string& file) {
  if (nlohmann::json asked = completed_request_call(file); asked.is_object()) return asked;
  nlohmann::json call = nlohmann::json::object();
  for (const nlohmann::json& params : recorded_tool(file).value("updates", nlohmann::json::array())) {
    const nlohmann::json& update = params.at("update");
    const nlohmann::json status = update.value("status", nlohmann::json());
    if (status == "completed" || status == "failed" ||
        update.value("/_meta/claudeCode"_json_pointer, nlohmann::json::object()).contains("toolResponse"))
      break;
    for (const auto& [key, value] : update.items())
      if (key != "sessionUpdate") call[key] = value;
  }
  EXPECT_TRUE(call.contains("toolCallId")) << file << ": no tool call recorded";
  return call;
}

// `value` with the recorded project folder "/PROJECT" replaced by `project` in every text.
inline nlohmann::json in_project(nlohmann::json value, const std::string& project) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    for (std::size_t at = text.find("/PROJECT"); at != std::string::npos; at = text.find("/PROJECT", at + project.size()))
      text.replace(at, 8, project);
  } else if (value.is_structured()) {
    for (auto& item : value) item = in_project(std::move(item), project);
  }
  return value;
}

// A recorded Bash call for another command.
inline nlohmann::json bash_call(const std::string& command) {
  nlohmann::json call = recorded_call("Bash");
  call["title"] = command;
  call["rawInput"]["command"] = command;
  return call;
}

// A recorded Task call with another description.
inline nlohmann::json task_call(const std::string& description) {
  nlohmann::json call = recorded_call("Task");
  call["title"] = description;
  call["rawInput"]["description"] = description;
  return call;
}

// A recorded call of `file` for another file_path.
inline nlohmann::json call_for_path(const std::string& file, const std::string& path) {
  nlohmann::json call = recorded_call(file);
  call["rawInput"]["file_path"] = path;
  return call;
}

}  // namespace corvane::chat::permissions::testing
