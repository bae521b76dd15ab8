/*
 * Checks an expert profile rule by rule and derives the hash that identifies a configuration. Full
 * validation runs the team checks first and then the profile's own, and each returns at the first
 * rule that fails, so the order of the tests decides which text the user sees. Binding to a
 * project validates the profile before it resolves the folder, then hands back a copy that carries
 * the normalised path. The fingerprint validates nothing but the encoding of the skill folders; it
 * hashes the profile and skills in the order given. No state is kept between calls.
 */
#include "services/experts/expert_validation.h"

#include <algorithm>
#include <set>

#include "core/hash.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/db/project_identity.h"

namespace corvane::services::experts {
namespace {

Error refuse(std::string_view text) { return Error::plain(std::string(text)); }

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// 1 to 64 bytes of letters, digits, ".", "-", "_"; not "." or "..".
bool is_plain_id(std::string_view s) {
  // "." and ".." need their own test because both consist only of characters that is_id_char
  // accepts.
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), is_id_char);
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The set holds views into `list`, so no string is copied. Comparison is exact: "a" and "A" are
// two entries, not a repeat.
bool has_duplicate(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& s : list)
    if (!seen.insert(s).second) return true;
  return false;
}

// At most `max` entries, none blank, no repeats.
bool is_clean_list(const std::vector<std::string>& list, std::size_t max) {
  if (list.size() > max) return false;
  if (std::any_of(list.begin(), list.end(), [](const std::string& s) { return is_blank(s); }))
    return false;
  return !has_duplicate(list);
}

// "project:" is 8 bytes long, so "project:x" matches while "project" fails the size test; the
// match is case-sensitive.
bool is_project_skill(std::string_view id) { return id.size() >= 8 && id.substr(0, 8) == "project:"; }

}  // namespace

Status validate_expert_team_config(const ExpertProfile& p) {
  // This stands before the team test so that a profile without a team still has its snapshot
  // reference checked.
  if (p.resource_snapshot) {
    const auto& r = *p.resource_snapshot;
    if (!is_plain_id(r.id) || !is_plain_id(r.version) || !is_hex_digest(r.digest))
      return refuse(kSnapshotRefInvalid);
  }
  // The rules below, the test for blank MCP ids included, apply only to a profile with a team.
  if (!p.team) return {};
  for (const auto& id : p.mcp_ids)
    if (is_blank(id)) return refuse("专家团 MCP 标识不能为空");
  const ExpertTeamConfig& t = *p.team;
  // Names are limited by char_count, longer texts by size(), which counts bytes. A common Chinese
  // character takes 3 bytes in UTF-8, so 8192 bytes hold at most 2730 of them.
  const bool prompts_ok =
      t.quick_prompts.size() <= 20 &&
      std::all_of(t.quick_prompts.begin(), t.quick_prompts.end(),
                  [](const std::string& q) { return q.size() <= 8192; });
  if (is_blank(t.lead_name) || char_count(t.lead_name) > 128 || t.description.size() > 32768 ||
      !prompts_ok || t.members.empty() || t.members.size() > 32)
    return refuse("专家团总管、说明或成员数量无效");
  // Holds views into the member ids of `p`, which does not change during the call. An id enters
  // only after its member passed the id and text tests, so of two equal ids the second is the one
  // reported.
  std::set<std::string_view> ids;
  for (const auto& m : t.members) {
    const bool id_ok = is_plain_id(m.id) && m.id != "corvane-team-lead" && ids.count(m.id) == 0;
    // Rules are only limited in length and may be blank; name, role and when_to_use must say
    // something.
    const bool text_ok = !is_blank(m.name) && char_count(m.name) <= 128 && !is_blank(m.role) &&
                         !is_blank(m.when_to_use) && m.role.size() <= 32768 &&
                         m.rules.size() <= 32768 && m.when_to_use.size() <= 8192;
    if (!id_ok || !text_ok) return Error::plain("专家团成员 ID 重复/无效或职责不完整：" + m.id);
    ids.insert(m.id);
    if (!is_clean_list(m.skill_ids, 100) || !is_clean_list(m.mcp_ids, 100) ||
        !is_clean_list(m.authorized_mcp_ids, 100))
      return Error::plain("成员资源重复或无效：" + m.id);
    // An empty project path marks a global expert, which belongs to no project and so may not name
    // a project's skill through a member either.
    if (p.project_path.empty() &&
        std::any_of(m.skill_ids.begin(), m.skill_ids.end(),
                    [](const std::string& s) { return is_project_skill(s); }))
      return Error::plain("全局专家团成员不能引用项目 Skill：" + m.id);
  }
  return {};
}

Status validate_expert_profile(const ExpertProfile& p) {
  if (Status team = validate_expert_team_config(p); !team) return team;
  if (p.project_path.empty())
    for (const auto& id : p.skill_ids)
      if (is_project_skill(id)) return refuse("全局专家不能引用项目 Skill，请移除项目 Skill 或改为项目专属");
  if (char_count(p.group) > 64) return refuse("分组名称不能超过 64 个字符");
  if (is_blank(p.name) || char_count(p.name) > 128) return refuse("专家名称不能为空且不能超过 128 个字符");
  if (p.role.size() > 32768 || p.rules.size() > 32768) return refuse("角色或规则内容过长");
  if (p.skill_ids.size() > 100 || has_duplicate(p.skill_ids)) return refuse("能力列表过长或包含重复项");
  if (p.mcp_ids.size() > 100 || has_duplicate(p.mcp_ids)) return refuse("能力列表过长或包含重复项");
  // The limit equals the number of names in kExpertBuiltinTools, so it has to grow together with
  // that list.
  if (p.builtin_tools.size() > 6 || has_duplicate(p.builtin_tools))
    return refuse("内置工具列表包含重复项或数量过多");
  for (const auto& tool : p.builtin_tools)
    if (std::find(std::begin(kExpertBuiltinTools), std::end(kExpertBuiltinTools), tool) ==
        std::end(kExpertBuiltinTools))
      return Error::plain("不支持的专家内置工具：" + tool);
  // Endpoint and model go together: both set or both absent passes, one alone is refused.
  if (p.endpoint_id.has_value() != p.model_id.has_value()) return refuse("请同时选择端点和模型");
  return {};
}

Result<ExpertProfile> check_expert_project(ExpertProfile profile, std::string_view project_root) {
  if (Status valid = validate_expert_profile(profile); !valid) return std::move(valid).error();
  auto dir = validate_project_dir(project_root);
  if (!dir) return std::move(dir).error();
  // The stored path is compared as it stands with the normalised folder, so a project expert must
  // already carry the normalised form. An empty path skips the test, and the global expert is
  // bound to this folder below.
  if (!profile.project_path.empty() && profile.project_path != *dir) return refuse("专家不属于当前项目");
  profile.project_path = std::move(*dir);
  return profile;
}

// One skill "a" in /s/a gives [profile,[["a","/s/a"]]], and no skills give [profile,[]]. The order
// of `skills` is part of the text, so the same skills in another order give another fingerprint.
Result<std::string> expert_profile_fingerprint(const ExpertProfile& profile,
                                               const std::vector<ResolvedSkill>& skills) {
  std::string text = "[";
  text += profile.serialize();
  text += ",[";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const std::string& dir = skills[i].dir.native();
    // The writer would put U+FFFD for invalid bytes, and two folders would share one text.
    if (!is_valid_utf8(dir)) return Error::plain("path contains invalid UTF-8 characters: " + from_utf8_lossy(dir));
    if (i) text += ',';
    text += '[';
    append_json_quoted(text, skills[i].name);
    text += ',';
    append_json_quoted(text, dir);
    text += ']';
  }
  text += "]]";
  return sha256_hex(text);
}

}  // namespace corvane::services::experts
