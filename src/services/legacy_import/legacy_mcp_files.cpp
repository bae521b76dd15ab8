/*
 * Finds MCP server files of older installations and turns each usable entry into a row with an id
 * and a small JSON document of its own. read_legacy_mcp_file loads the text, checks that it is
 * UTF-8, and picks one of three readers by file name. The custom and Claude readers go through
 * parse_as into typed records, then rebuild each server from selected fields, so other keys are
 * not carried over. An entry with neither a usable command nor a usable URL is counted as skipped,
 * while malformed JSON fails either of these readers as a whole.
 */
#include "services/legacy_import/legacy_mcp_files.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json_strict.h"
#include "core/text.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes an unreadable or missing path count as absent instead of throwing.
bool existing_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale and
// multi-byte UTF-8 characters stay whole.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An env value reaches the server only as an object with at least one key.
void put_env(nlohmann::json& server, const nlohmann::json& env) {
  // A null, a string, an array or an empty object is dropped silently, and the server is kept
  // without env.
  if (env.is_object() && !env.empty()) server["env"] = env;
}

void put_headers(nlohmann::json& server, const std::optional<nlohmann::json>& headers) {
  if (headers && headers->is_object() && !headers->empty()) server["headers"] = *headers;
}

// The id is copied as the key before it is moved into the row. For id "a" and a server with
// command "x" the text is {"mcpServers":{"a":{"command":"x"}}}.
LegacyMcpServerRow wrap(std::string id, nlohmann::json server) {
  nlohmann::json spec;
  spec["mcpServers"][id] = std::move(server);
  return {std::move(id), spec.dump()};
}

struct CustomConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  nlohmann::json env;
  std::optional<std::string> transport_type;
  std::optional<std::string> url;
  std::optional<nlohmann::json> headers;
  static Result<CustomConfig> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyCustomMcpConfig", JsonRecordForm::object);
    CustomConfig c;
    c.id = r.required<std::string>("id");
    c.name = r.required<std::string>("name");
    // Not required, because an entry reached by URL has no command; read_custom checks it once the
    // transport is known.
    c.command = r.defaulted<std::string>("command", "");
    c.args = r.defaulted<std::vector<std::string>>("args", {});
    c.env = r.defaulted<nlohmann::json>("env", nullptr);
    c.transport_type = r.optional<std::string>("transportType");
    c.url = r.optional<std::string>("url");
    c.headers = r.optional<nlohmann::json>("headers");
    // An explicit null means the same as a missing key, so later code has one absent case to test.
    if (c.headers && c.headers->is_null()) c.headers.reset();
    return r.finish(std::move(c));
  }
};

struct CustomFile {
  std::vector<CustomConfig> configs;
  static Result<CustomFile> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyCustomMcpFile", JsonRecordForm::object);
    CustomFile f;
    // A file without "configs" reads as an empty list and yields no rows, which is not an error.
    f.configs = r.defaulted<std::vector<CustomConfig>>("configs", {});
    return r.finish(std::move(f));
  }
};

// Holds no id or name of its own: the key in the file's "mcpServers" object serves as the id.
struct ClaudeServer {
  std::optional<std::string> command;
  std::vector<std::string> args;
  nlohmann::json env;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::optional<nlohmann::json> headers;
  static Result<ClaudeServer> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyClaudeMcpServer", JsonRecordForm::object);
    ClaudeServer s;
    s.command = r.optional<std::string>("command");
    s.args = r.defaulted<std::vector<std::string>>("args", {});
    s.env = r.defaulted<nlohmann::json>("env", nullptr);
    s.cwd = r.optional<std::string>("cwd");
    s.url = r.optional<std::string>("url");
    s.headers = r.optional<nlohmann::json>("headers");
    if (s.headers && s.headers->is_null()) s.headers.reset();
    return r.finish(std::move(s));
  }
};

struct ClaudeFile {
  // A std::map, so the rows come out in byte order of the names, not in the order of the file.
  std::map<std::string, ClaudeServer> servers;
  static Result<ClaudeFile> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "LegacyClaudeMcpFile", JsonRecordForm::object);
    ClaudeFile f;
    f.servers = r.defaulted<std::map<std::string, ClaudeServer>>("mcpServers", {});
    return r.finish(std::move(f));
  }
};

template <class T>
Result<T> parse_as(std::string_view text) {
  // Two stages: the text must first be valid JSON, then fit the fields of T. An error from either
  // is returned to the caller.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  return JsonRead<T>::read(*parsed);
}

// An entry that lacks its id or name fails the whole file while parsing, whereas a well-formed
// entry with an unknown transport or nothing to start or reach is counted in skipped and the rest
// go on.
Result<LegacyMcpFileRead> read_custom(std::string_view text) {
  auto file = parse_as<CustomFile>(text);
  if (!file) return std::move(file).error();
  LegacyMcpFileRead out;
  for (auto& c : file->configs) {
    // A missing transport means stdio, and the test below treats an empty one the same way.
    const std::string transport = c.transport_type.value_or("stdio");
    nlohmann::json server = nlohmann::json::object();
    if (transport.empty() || transport == "stdio") {
      if (blank(c.command)) {
        ++out.skipped;
        continue;
      }
      server["command"] = c.command;
      if (!c.args.empty()) server["args"] = c.args;
      put_env(server, c.env);
    } else if (transport == "sse" || transport == "http") {
      if (!c.url || blank(*c.url)) {
        ++out.skipped;
        continue;
      }
      server["url"] = *c.url;
      put_headers(server, c.headers);
    } else {
      ++out.skipped;
      continue;
    }
    if (!blank(c.name)) server["name"] = c.name;
    // Entries are not merged here: two with the same id give two rows.
    out.rows.push_back(wrap(std::move(c.id), std::move(server)));
  }
  return out;
}

// Never yields rows; it just reports how many entries were left behind. An array of 3 gives
// skipped 3, while text that does not parse or is not an array gives 0 and no error.
LegacyMcpFileRead read_remote(std::string_view text) {
  LegacyMcpFileRead out;
  auto parsed = parse_json_strict(text);
  if (parsed && parsed->is_array()) out.skipped = static_cast<std::int64_t>(parsed->size());
  return out;
}

// The folder is put into the text before parsing, so it is escaped as a JSON string's content:
// a quote or control character in a folder name cannot change the file's structure.
std::string json_string_content(const std::string& s) {
  std::string quoted = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts off the quotes that dump puts around the string. A folder C:\a comes back as C:\\a, which
  // parses to the original again.
  return quoted.substr(1, quoted.size() - 2);
}

Result<LegacyMcpFileRead> read_claude(const fs::path& file, std::string text) {
  const std::string folder = json_string_content(file.parent_path().string());
  static constexpr std::string_view kPlaceholder = "{{CLAUDE_CONFIG_DIR}}";
  // The search resumes after the inserted folder, so a folder name that itself contains the
  // placeholder is not expanded again and the loop ends.
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + folder.size())) {
    text.replace(at, kPlaceholder.size(), folder);
  }
  auto parsed = parse_as<ClaudeFile>(text);
  if (!parsed) return std::move(parsed).error();
  LegacyMcpFileRead out;
  for (auto& [name, s] : parsed->servers) {
    // These three names are left out without being added to skipped, so the count does not reveal
    // them.
    if (name == "filesystem" || name == "open-websearch" || name == "chrome-devtools") continue;
    nlohmann::json server = nlohmann::json::object();
    // A command wins when an entry has both; its URL and headers are then dropped.
    if (s.command && !blank(*s.command)) {
      server["command"] = *s.command;
      if (!s.args.empty()) server["args"] = s.args;
      put_env(server, s.env);
      if (s.cwd) server["cwd"] = *s.cwd;
    } else if (s.url && !blank(*s.url)) {
      server["url"] = *s.url;
      put_headers(server, s.headers);
    } else {
      ++out.skipped;
      continue;
    }
    out.rows.push_back(wrap(name, std::move(server)));
  }
  return out;
}

}  // namespace

std::vector<fs::path> find_installed_legacy_mcp_files(const EnvLookup& env) {
  static constexpr const char* kTail = "claude-config/mcp-servers.json";
  std::vector<fs::path> places;
  // Tried on every platform; where the path does not exist, the filter at the end removes it.
  places.push_back(fs::path("/Applications/Corvane.app/Contents/Resources") / kTail);
  const auto local = env("LOCALAPPDATA");
  const auto program_files = env("ProgramFiles");
  const auto program_files_x86 = env("ProgramFiles(x86)");
  const char* names[] = {"Corvane", "cor-vane", "corvane"};
  if (local) {
    for (const char* name : names) {
      places.push_back(fs::path(*local) / "Programs" / name / "resources" / kTail);
      places.push_back(fs::path(*local) / name / "resources" / kTail);
    }
  }
  for (const auto& base : {program_files, program_files_x86}) {
    // An unset variable contributes no places.
    if (!base) continue;
    for (const char* name : names) places.push_back(fs::path(*base) / name / "resources" / kTail);
  }
  std::vector<fs::path> out;
  // Keeps the order in which the places were added, so the application bundle comes first, then
  // the per-user folders, then the program folders.
  for (auto& p : places) {
    if (existing_regular_file(p)) out.push_back(std::move(p));
  }
  return out;
}

Result<LegacyMcpFileRead> read_legacy_mcp_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail_plain("cannot read " + file.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  // Catches a read that broke off midway, so a truncated text is not parsed as if it were the
  // whole file.
  if (in.bad()) return fail_plain("cannot read " + file.string());
  std::string text = std::move(buf).str();
  if (!is_valid_utf8(text)) return fail_plain("stream did not contain valid UTF-8");
  // The name is compared without ASCII case, so Custom-MCP-Config.json goes to read_custom. Names
  // other than the two below are read in the Claude form.
  const std::string name = ascii_lower(file.filename().string());
  if (name == "custom-mcp-config.json") return read_custom(text);
  if (name == "remote-mcp-config.json") return read_remote(text);
  return read_claude(file, std::move(text));
}

}  // namespace corvane::services::legacy_import
