/*
 * Reads a team folder's team.json and hands back a definition whose keys, references and files
 * have been checked, or the first error met. parse_team_definition drives the work: size, JSON and
 * record shape first, then text limits, then the declared keys gathered into sets, against which
 * the lead's and members' references are looked up. The files on disk come last, through
 * validate_team_skills, which also writes missing display names into the definition. That order
 * matters, because the reference checks rely on the sets being complete.
 */
#include "services/expert_teams/team_definition.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <unordered_set>

#include "core/json_strict.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::expert_teams {

namespace fs = std::filesystem;

namespace {

TeamError definition_error(std::string message) { return TeamError{std::move(message), {}}; }

// The limit is taken with char_count, while the other text limits in this code compare size(),
// which is bytes.
bool name_ok(const std::string& s) { return !is_blank(s) && char_count(s) <= 128; }

// O_NOFOLLOW makes the open fail if the last path component is a symlink, and O_NONBLOCK keeps it
// from hanging on a FIFO that has no writer. Errors carry only the system's text, without the
// path.
Result<std::string, TeamError> read_whole(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return definition_error(os_error_text(errno));
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 ends the loop; a call interrupted by
    // a signal is repeated.
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return definition_error(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// `seen` is also the result: after success it holds every key of the list, and the caller uses it
// as the declared set for reference checks. It must start empty, or keys from another list would
// count as duplicates.
TeamStatus check_unique_keys(const std::vector<std::string>& keys, std::set<std::string>& seen) {
  for (const auto& k : keys) {
    if (!is_valid_team_key(k) || !seen.insert(k).second) return definition_error("专家团目录 key 重复或无效：" + k);
  }
  return {};
}

template <class T>
std::vector<std::string> keys_of(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.key);
  return out;
}

// The name is checked first because the later errors quote it. A blank role is refused, but empty
// rules are allowed. Each reference list is compared with its own declared set, so a resource key
// does not satisfy a skill reference.
TeamStatus check_role(const std::string& name, const std::string& role, const std::string& rules,
                      const std::vector<std::string>& skills, const std::vector<std::string>& resources,
                      const std::vector<std::string>& connections, const std::set<std::string>& skill_keys,
                      const std::set<std::string>& resource_keys, const std::set<std::string>& connection_keys) {
  if (!name_ok(name) || is_blank(role) || role.size() > 32768 || rules.size() > 32768)
    return definition_error("成员名称、职责或规则无效：" + name);
  if (auto r = check_team_key_list(skills, skill_keys, name); !r) return r;
  if (auto r = check_team_key_list(resources, resource_keys, name); !r) return r;
  return check_team_key_list(connections, connection_keys, name);
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '-', '_' and '.', with no '.' at the end; that last rule
// also refuses "." and "..".
bool is_valid_team_key(std::string_view key) {
  if (key.empty() || key.size() > 64 || key.back() == '.') return false;
  for (char c : key)
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  // Windows reserves device names in any letter case and even with an extension, so only the part
  // before the first dot is compared: "con.v1" gives "CON" and is refused, while "console" passes.
  const std::string stem = ascii_uppercase(key.substr(0, key.find('.')));
  static const std::set<std::string> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return !kDevices.contains(stem);
}

// An empty list passes, as do 100 keys; 101 are refused before any lookup. A key listed twice is
// refused even when it is declared.
TeamStatus check_team_key_list(const std::vector<std::string>& keys, const std::set<std::string>& declared,
                               const std::string& role_name) {
  if (keys.size() > 100) return definition_error(role_name + " 资源引用过多");
  std::unordered_set<std::string> seen;
  for (const auto& k : keys)
    if (!declared.contains(k) || !seen.insert(k).second) return definition_error(role_name + " 引用了缺失或重复的资源：" + k);
  return {};
}

// Changes `entries` in place. After an error the earlier entries may already have received names,
// so the caller should drop the list, as parse_team_definition does.
TeamStatus validate_team_skills(const fs::path& dir, std::vector<TeamAsset>& entries, bool work_methods) {
  std::set<std::string> names;
  for (TeamAsset& e : entries) {
    if (e.name && !name_ok(*e.name)) return definition_error("资料显示名称无效：" + e.key);
    // The path is checked before the join because the `/` operator of fs::path discards `dir` when
    // its right side is absolute.
    auto rel = validate_package_relative_path(e.path);
    if (!rel) return std::move(rel).error();
    const fs::path full = dir / *rel;
    auto st = ensure_plain_material_entry(full);
    if (!st) return std::move(st).error();
    if (S_ISDIR(st->st_mode)) return definition_error("资料必须是文件：" + e.path);
    if (work_methods) {
      if (full.filename() != "SKILL.md") return definition_error("工作方法必须指向 SKILL.md：" + e.key);
      // The size comes from the file status, so an oversized file is refused without being read;
      // exactly 1048576 bytes still passes.
      if (static_cast<std::uint64_t>(st->st_size) > kMaxSkillBytes)
        return TeamError::with_cause("无法加载专家团所选工作方法：" + e.key,
                                     "SKILL.md 为 " + std::to_string(st->st_size) + " 字节，超过 1 MiB 上限");
      auto text = read_whole(full);
      if (!text) return std::move(text).error();
      if (!is_valid_utf8(*text)) return definition_error("stream did not contain valid UTF-8");
      auto front = project_files::parse_skill_frontmatter(*text);
      if (!front) return definition_error("工作方法缺少 name/description：" + e.key);
      // Uniqueness here concerns the name inside SKILL.md, not the entry's key: two entries with
      // different keys that point to the same file are refused.
      if (!project_files::is_valid_skill_name(front->first) || !names.insert(front->first).second)
        return definition_error("工作方法名称无效或重复：" + e.key);
      std::error_code ec;
      if (fs::exists(full.parent_path() / ".claude-plugin", ec)) return definition_error("不支持插件型工作方法：" + e.key);
      // A name given in team.json wins; otherwise the description is cut to the same 128 limit
      // that name_ok applies.
      if (!e.name) e.name = std::string(truncate_chars(front->second, 128));
    } else if (!e.name) {
      // Only the last extension is dropped: "report.v2.pdf" becomes "report.v2". A leading dot
      // does not start an extension, so ".env" stays whole.
      const std::string file = full.filename().string();
      const std::size_t dot = file.rfind('.');
      std::string stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
      // File names on POSIX systems may hold arbitrary bytes; one that is not valid UTF-8 leaves
      // the name absent, since JSON text could not carry it.
      if (is_valid_utf8(stem)) e.name = std::move(stem);
    }
  }
  return {};
}

TeamResult<TeamDefinition> parse_team_definition(const fs::path& dir) {
  const fs::path file = dir / "team.json";
  auto st = ensure_plain_material_entry(file);
  if (!st) return std::move(st).error();
  if (static_cast<std::uint64_t>(st->st_size) > kMaxTeamJsonBytes) return definition_error("team.json 超过1MB");
  auto bytes = read_whole(file);
  if (!bytes) return std::move(bytes).error();
  auto value = parse_json_strict(*bytes);
  if (!value) return TeamError::with_cause("team.json 格式无效", value.error().text());
  if (!value->is_object()) return TeamError::with_cause("team.json 格式无效", "invalid type: expected struct TeamDefinition");
  auto read = read_json_record<TeamDefinition>(*value);
  if (!read) return TeamError::with_cause("team.json 格式无效", read.error().text());
  TeamDefinition d = std::move(*read);
  if (d.schema_version != 1) return definition_error("不支持的 team.json schemaVersion，请使用1");
  if (!is_valid_team_key(d.id) || !is_valid_team_key(d.version)) return definition_error("专家团 id/version 无效");
  // One to 32 members and at most 20 quick prompts are allowed; all these limits share one error
  // text.
  bool counts_ok = name_ok(d.name) && d.description.size() <= 32768 && !d.members.empty() &&
                   d.members.size() <= 32 && d.quick_prompts.size() <= 20;
  for (const auto& q : d.quick_prompts) counts_ok = counts_ok && q.size() <= 8192;
  if (!counts_ok) return definition_error("专家团名称、说明或成员数量无效");

  // Each kind has its own set, so the same text may serve as both a skill key and a member id.
  std::set<std::string> skill_keys, resource_keys, connection_keys, member_ids;
  if (auto r = check_unique_keys(keys_of(d.skills), skill_keys); !r) return std::move(r).error();
  if (auto r = check_unique_keys(keys_of(d.resources), resource_keys); !r) return std::move(r).error();
  if (auto r = check_unique_keys(keys_of(d.connections), connection_keys); !r) return std::move(r).error();
  std::vector<std::string> ids;
  for (const auto& m : d.members) ids.push_back(m.id);
  if (auto r = check_unique_keys(ids, member_ids); !r) return std::move(r).error();

  for (const auto& c : d.connections)
    if (is_blank(c.name) || c.name.size() > 512 || c.purpose.size() > 8192) return definition_error("连接名称或用途无效");

  if (auto r = check_role(d.lead.name, d.lead.role, d.lead.rules, d.lead.skill_keys, d.lead.resource_keys,
                          d.lead.connection_keys, skill_keys, resource_keys, connection_keys);
      !r)
    return std::move(r).error();
  for (const auto& m : d.members)
    if (auto r = check_role(m.name, m.role, m.rules, m.skill_keys, m.resource_keys, m.connection_keys, skill_keys,
                            resource_keys, connection_keys);
        !r)
      return std::move(r).error();
  // The reserved lead id is well-formed as a key and would pass check_unique_keys, so it has to be
  // refused separately.
  for (const auto& m : d.members)
    if (m.id == kReservedLeadId || is_blank(m.when_to_use) || m.when_to_use.size() > 8192)
      return definition_error("专项成员 ID 或参与时机无效");

  // Both calls may fill names in `d`, so they must run before it is returned. Only the first
  // applies the SKILL.md rules.
  if (auto r = validate_team_skills(dir, d.skills, true); !r) return std::move(r).error();
  if (auto r = validate_team_skills(dir, d.resources, false); !r) return std::move(r).error();
  return d;
}

nlohmann::ordered_json team_asset_value(const TeamAsset& asset) { return json_record_value(asset); }

nlohmann::ordered_json team_definition_value(const TeamDefinition& definition) {
  nlohmann::ordered_json v = json_record_value(definition);
  if (!definition.allow_member_execution) v.erase("allowMemberExecution");
  return v;
}

}  // namespace corvane::services::expert_teams
