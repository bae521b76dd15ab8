#include "platform/shell/ipc_frame.h"

#include "core/json_strict.h"

// Depends on the strict reader alone: the fuzz build compiles it with the core text sources.

namespace corvane::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "invalid IPC request: ";

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r'))
    ++i;
  return i;
}

// The id of a frame the strict reader refused: the frame's top-level members are read one by
// one, up to the fault, and the id is the value of an "id" member met on the way. A second
// "id" makes it unreadable. The id's token counts only when a comma or the object's end
// follows it: a frame cut inside `15706` reads as `15`, and answering under that id would
// settle another call of the page. Only the refusal's answer needs this, so the second reading
// costs nothing on the path of a good frame.
std::optional<std::uint64_t> id_before_fault(std::string_view text) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::uint64_t> id;
  bool seen = false;
  for (i = skip_space(text, i + 1); i < text.size();) {
    auto key = parse_json_prefix(text.substr(i));
    if (!key || !key->value.is_string()) break;
    i = skip_space(text, i + key->end);
    if (i >= text.size() || text[i] != ':') break;
    auto value = parse_json_prefix(text.substr(i + 1));
    if (!value) break;  // the fault is inside this member
    i = skip_space(text, i + 1 + value->end);
    const bool complete = i < text.size() && (text[i] == ',' || text[i] == '}');
    if (key->value.get_ref<const std::string&>() == "id") {
      if (seen) return std::nullopt;
      seen = true;
      if (complete && value->value.is_number_unsigned()) id = value->value.get<std::uint64_t>();
    }
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  return id;
}

IpcFrame refused(std::optional<std::uint64_t> id, std::string_view reason) {
  IpcFrame f;
  f.id = id;
  f.error.reserve(kPrefix.size() + reason.size());
  f.error.append(kPrefix).append(reason);
  return f;
}

}  // namespace

IpcFrame read_ipc_frame(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed)
    return refused(id_before_fault(text), "not a JSON object (" + parsed.error().text() + ")");
  json& msg = *parsed;
  if (!msg.is_object()) return refused(std::nullopt, "not a JSON object");

  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_number_unsigned())
    return refused(std::nullopt, "`id` must be an unsigned integer");
  const std::uint64_t id = id_it->get<std::uint64_t>();

  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) return refused(id, "`cmd` must be a string");

  IpcFrame frame;
  frame.id = id;
  auto args_it = msg.find("args");
  if (args_it == msg.end() || args_it->is_null()) {
    frame.args = json::object();
  } else if (args_it->is_object()) {
    frame.args = std::move(*args_it);
  } else {
    return refused(id, "`args` must be an object");
  }
  frame.cmd = std::move(cmd_it->get_ref<std::string&>());
  return frame;
}

}  // namespace corvane::shell
