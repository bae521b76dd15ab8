/*
 * Turns a team profile into the agent settings of a session. build_team_runtime checks the model,
 * parses the stored profile, gives each member a prompt, tools and skills, then builds the lead
 * from the collected member ids and writes the result into the options. The helpers before it
 * supply tool patterns, connection notes and skill texts, and an error from a pattern or a skill
 * text ends the build. TeamRuntime wraps these functions and the snapshot store, folding the
 * message and causes of a TeamError into one plain error.
 */
#include "services/expert_teams/team_runtime.h"

#include "core/text.h"
#include "platform/small_file.h"
#include "services/endpoints/host_tools_names.h"
#include "services/expert_teams/team_materials.h"

namespace corvane::services::expert_teams {

namespace fs = std::filesystem;
namespace ep = services::endpoints;

namespace {

// Closes a member's prompt when allow_member_execution is set; only the connection note follows
// it. It must agree with the tools granted in build_team_runtime, since it speaks of using tools
// and saving results.
constexpr std::string_view kMemberExecutes =
    "仅执行分配的专项任务，不再次委派。按需要使用现有工具及权限确认；成果写入当前项目或用户明确选择的位置，不修改源材料和受管资料。"
    "返回实际使用的资料、工具结果与成果路径；缺少依赖或授权时明确说明，不自行安装依赖或绕过权限。工具清单不是文件沙箱。";
// The counterpart for members without execution. They are given just Read, Glob and Grep, so the
// text leaves outside facts and saving to the lead.
constexpr std::string_view kMemberAnalyses = "仅处理分配的专项任务并返回结果；外部事实由总管提供，最终成果由总管保存。";
constexpr std::string_view kLeadParagraph =
    "总管按任务依赖选择成员；互不依赖的专项任务可并行，有依赖的任务顺序执行。成员使用独立成果文件，核心项目记忆和最终汇总由总管统一维护。";

// Denied to members in both modes, so that delegating stays with the lead.
const std::vector<std::string> kCommonDenied = {"Agent",    "Task",          "TeamCreate",    "TeamDelete",
                                                "SendMessage", "CronCreate", "CronDelete",    "CronList",
                                                "ScheduleWakeup", "EnterWorktree", "ExitWorktree"};

// Holds no plain "Agent": build_team_runtime adds the form that lists the member ids.
const std::vector<std::string> kLeadFixed = {
    "Bash",       "Edit",      "Write",      "Read",        "Glob",       "Grep",      "NotebookEdit", "Skill",
    "EnterPlanMode", "ExitPlanMode", "AskUserQuestion", "TodoWrite", "TaskCreate", "TaskGet", "TaskList",
    "TaskUpdate", "TaskOutput", "TaskStop", "WebFetch", "WebSearch", "ToolSearch", "ListAgents", "ReportFindings"};

// Compares the part before any '[' with whole alias names: "opus[x]" becomes "opus" and matches,
// while a longer name that merely contains "opus" does not. Without a '[' find returns npos and
// substr keeps the whole text.
bool is_model_alias(const std::string& model) {
  const std::string head = model.substr(0, model.find('['));
  for (const char* a : {"auto", "opus", "best", "haiku", "sonnet", "default", "__auto__", "opusplan"})
    if (head == a) return true;
  return false;
}

// Inlined whole or not at all: a cut skill is a wrong prompt. A FIFO or device planted as the
// file is refused without waiting on it.
Result<std::string> read_skill(const fs::path& file, const std::string& name) {
  // The UTF-8 check matters because the text ends up in JSON, and nlohmann's dump throws on
  // invalid UTF-8 by default. A failed read and bad text give the same message, with the skill's
  // name.
  auto text = platform::read_small_regular_file(file, kMaxSkillBytes);
  if (!text || !is_valid_utf8(*text)) return Error::plain("无法加载专家团所选工作方法：" + name);
  return text;
}

}  // namespace

Result<std::string> mcp_tool_pattern(const std::string& id, const std::map<std::string, std::string>& names) {
  if (is_blank(id)) return Error::plain("专家团 MCP 标识不能为空");
  auto it = names.find(id);
  if (it == names.end()) return Error::plain("专家团 MCP 标识未绑定：" + id);
  // With names {"id-7": "docs"} the id "id-7" gives "mcp__docs__*": the pattern uses the bound
  // name, not the id.
  return "mcp__" + it->second + "__*";
}

std::string connection_name_mapping_text(const std::vector<std::string>& ids,
                                         const std::map<std::string, std::string>& names) {
  // The ordered type keeps the keys as they are set, so the prefix comes before the connection in
  // the prompt; plain json would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    auto it = names.find(id);
    // An unbound id is skipped without an error here; build_team_runtime has by then passed the
    // same ids through mcp_tool_pattern, which fails on it. Where name and id are equal there is
    // nothing to explain.
    if (it == names.end() || it->second == id) continue;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["工具前缀"] = "mcp__" + it->second + "__";
    o["连接"] = id;
    list.push_back(std::move(o));
  }
  // Empty text lets the prompts append the result unconditionally.
  if (list.empty()) return {};
  return "\n\n本角色外部连接的名称映射：" + list.dump();
}

// The texts follow the order of names, and the first skill that cannot be read fails the whole
// call. No names give an empty string.
Result<std::string> team_skill_text(const fs::path& view_root, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    const fs::path folder = view_root / ".claude" / "skills" / name;
    auto text = read_skill(folder / "SKILL.md", name);
    if (!text) return std::move(text).error();
    out += "\n\n已选工作方法：" + name + "\nBase directory for this skill: " + folder.string() + "\n" + *text;
  }
  return out;
}

Status build_team_runtime(const ep::ExpertRuntimeEntry& entry, const std::string& append, nlohmann::json& options,
                          const std::map<std::string, std::string>& server_names) {
  const ep::ExpertOptionsProfile& p = entry.profile;
  // Tested before the model, so a session without a team needs no resolved model.
  if (!p.team) return {};
  const auto model_it = options.find("model");
  // The order matters: is_string must hold before get<std::string>, which throws on another type.
  // An alias is refused because this value is later set as the model of the sub-agents.
  if (model_it == options.end() || !model_it->is_string() || is_blank(model_it->get<std::string>()) ||
      is_model_alias(model_it->get<std::string>()))
    return Error::plain("专家团需要已解析的当前会话模型，请先选择有效模型");
  const std::string model = model_it->get<std::string>();
  // Names, roles and the lead's texts are read from the stored profile; rules and servers
  // come from the runtime copy, which the options builder has already adjusted.
  auto stored = experts::ExpertProfile::from_json_value(p.config);
  // The loop below pairs stored and runtime members by index, so equal counts keep
  // p.team->members[i] in range. Ids are not compared, so both lists must keep the same order.
  if (!stored || !stored->team || stored->team->members.size() != p.team->members.size())
    return Error::plain("专家团配置与运行副本不一致");
  // Refers into stored, which has to outlive the uses of team.
  const experts::ExpertTeamConfig& team = *stored->team;
  const bool executes = p.team->allow_member_execution;

  nlohmann::json agents = nlohmann::json::object();
  std::vector<std::string> member_ids;
  for (std::size_t i = 0; i < team.members.size(); ++i) {
    const experts::ExpertTeamMember& m = team.members[i];
    const ep::ExpertTeamMember& runtime_member = p.team->members[i];
    member_ids.push_back(m.id);
    std::vector<std::string> skills;
    // A member missing from the map simply has no skills.
    if (auto it = entry.member_skill_names.find(m.id); it != entry.member_skill_names.end()) skills = it->second;
    auto skill_text = team_skill_text(entry.view_root, skills);
    if (!skill_text) return std::move(skill_text).error();
    std::vector<std::string> tools = {"Read", "Glob", "Grep"};
    std::vector<std::string> denied = kCommonDenied;
    std::string mapping;
    if (executes) {
      // No "Skill": the installed agent offers a sub-agent that holds it every skill it finds,
      // whatever the session's filter or the definition lists. The member's own skills are
      // preloaded through the definition's "skills" instead.
      for (const char* t : {"Bash", "Edit", "Write", "NotebookEdit"}) tools.emplace_back(t);
      // One unbound id fails the whole build rather than leaving the member with fewer tools.
      for (const auto& id : runtime_member.authorized_mcp_ids) {
        auto pattern = mcp_tool_pattern(id, server_names);
        if (!pattern) return std::move(pattern).error();
        tools.push_back(std::move(*pattern));
      }
      mapping = connection_name_mapping_text(runtime_member.authorized_mcp_ids, server_names);
    } else {
      // mapping stays empty in this branch, so the prompt carries no connection note.
      for (const char* t : {"Write", "Edit", "Bash", "mcp__*"}) denied.emplace_back(t);
    }
    // skill_text and mapping bring their own leading blank line when they hold text, so neither
    // leaves a gap when empty.
    const std::string prompt = m.role + "\n\n" + runtime_member.rules + *skill_text + "\n\n" +
                               std::string(executes ? kMemberExecutes : kMemberAnalyses) + mapping;
    agents[m.id] = {{"description", m.name + "：" + m.when_to_use},
                    {"prompt", prompt},
                    {"model", "inherit"},
                    {"tools", tools},
                    {"disallowedTools", denied},
                    {"skills", skills}};
  }

  std::vector<std::string> lead_tools = kLeadFixed;
  // Members "a" and "b" give "Agent(a, b)".
  lead_tools.push_back("Agent(" + join(member_ids, ", ") + ")");
  for (const auto& t : p.builtin_tools) lead_tools.push_back(t);
  for (const char* action : {"open_file", "open_turn_review", "register_artifact"})
    lead_tools.push_back(ep::host_tool_name(action));
  for (const auto& id : p.mcp_ids) {
    auto pattern = mcp_tool_pattern(id, server_names);
    if (!pattern) return std::move(pattern).error();
    lead_tools.push_back(std::move(*pattern));
  }
  const std::string mapping = connection_name_mapping_text(p.mcp_ids, server_names);
  auto skill_text = team_skill_text(entry.view_root, entry.skill_names);
  if (!skill_text) return std::move(skill_text).error();
  // Only the description falls back to the lead's name; the prompt below takes team.description as
  // it is, even when blank.
  const std::string description = is_blank(team.description) ? "总管：" + team.lead_name : team.description;
  const std::string prompt = append + *skill_text + "\n\n总管：" + team.lead_name + "\n" + team.description + "\n" +
                             std::string(kLeadParagraph) + mapping;
  agents[std::string(kLeadAgentId)] = {
      {"description", description}, {"prompt", prompt}, {"tools", lead_tools}, {"skills", entry.skill_names}};

  // options is unchanged up to here, so an error from a check above leaves it as it was.
  options["agents"] = std::move(agents);
  options["agent"] = kLeadAgentId;
  auto env = options.find("env");
  // env must already be an object; it is not created here.
  if (env == options.end() || !env->is_object()) return Error::plain(std::string(ep::kTeamRuntimeMissing));
  (*env)["CLAUDE_CODE_SUBAGENT_MODEL"] = model;
  (*env)["CLAUDE_CODE_SUBAGENT_MODEL_FORCE"] = "1";
  (*env)["CLAUDE_CODE_DISABLE_BACKGROUND_TASKS"] = "1";
  return {};
}

Status TeamRuntime::render_team_materials_section(ep::ExpertOptionsProfile profile_copy,
                                                  const std::set<std::string>& available_mcp_ids) {
  // Works on a profile parsed from the copy, so the rules extended by the call below are dropped
  // and just the status reaches the caller.
  auto profile = experts::ExpertProfile::from_json_value(profile_copy.config);
  if (!profile) return std::move(profile).error();
  return static_cast<const TeamRuntime&>(*this).render_team_materials_section(*profile, available_mcp_ids);
}

Status TeamRuntime::build_team_runtime(const ep::ExpertRuntimeEntry& entry, const std::string& append,
                                       nlohmann::json& claude_code_options,
                                       const std::map<std::string, std::string>& server_names) {
  // Qualified, because inside the class the plain name finds the member function and not the free
  // one.
  return expert_teams::build_team_runtime(entry, append, claude_code_options, server_names);
}

Result<fs::path> TeamRuntime::load_team_snapshot(const experts::ExpertResourceSnapshot& snapshot) const {
  auto r = store_.load_team_snapshot(snapshot);
  if (!r) return Error::plain(r.error().text());
  return std::move(*r);
}

Result<fs::path> TeamRuntime::find_team_work_method(const experts::ExpertResourceSnapshot& snapshot,
                                                    const std::string& key) const {
  auto r = store_.find_team_work_method(snapshot, key);
  if (!r) return Error::plain(r.error().text());
  return std::move(*r);
}

// The options builder shows only the top message of a failed check; the snapshot build shows
// the whole text. Both read the message first.
Status TeamRuntime::render_team_materials_section(experts::ExpertProfile& profile,
                                                  const std::set<std::string>& available_mcp_ids) const {
  // On success the caller's profile holds the extended rules, unlike in the other overload, which
  // discards them.
  auto r = expert_teams::render_team_materials_section(store_, profile, available_mcp_ids);
  if (!r) return Error::plain(r.error().text());
  return {};
}

}  // namespace corvane::services::expert_teams
