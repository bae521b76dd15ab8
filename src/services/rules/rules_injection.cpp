#include "services/rules/rules_injection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <memory>

#include "core/logging.h"
#include "core/os_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_reader.h"
#include "services/rules/rule_files.h"

namespace corvane::services::rules {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllAgentsMd = "**/AGENTS.md";

// Our text for a FIFO, a device or a folder in a rule file's place.
constexpr std::string_view kNotRegular = "不是普通文件";

constexpr std::string_view kGuidanceFirst =
    "# 对外消息准备\n\n"
    "准备对外发送消息时，先确认对象类型和唯一对象。用户未指定对象、仅说“发出去”或“发到群里”，以及名称同时对应个人与群或多个候选时，使用现有问答先补问尚不明确的信息；不要根据工具清单、候选顺序或常识猜测对象。\n\n"
    "已能由用户明确指示或可靠查询唯一确定对象类型和对象时，不重复询问已知信息。保留用户已提供的完整正文和换行，不擅自改写或增加 Markdown 排版。\n\n"
    "用户改变对象类型时，旧对象不再适用。先明确新对象，依据真实可用工具能力重新选择；原工具只说明旧请求来源，不限制新工具选择。不支持的能力明确说明，不猜测标识或工具。\n\n"
    "对象及正文完整后，准备新的工具待办交给宿主现有权限界面核对，不仅回复文字预览。补问答案、修改要求和本规则都不是发送批准，不能沿用旧批准。\n\n"
    "用户拒绝或取消工具请求后结束本回合，不自动重试、另选对象或继续补问。修改后的重新准备仅依据用户随后实际提交的新消息。是否执行仍受现有权限设置影响，本规则不提供严格发送保障。";
constexpr std::string_view kGuidanceSecond =
    "## 外部任务查询与等待\n\n"
    "查询工具返回完成仅表示查询调用完成，不代表远端业务完成。开始时间的记录年龄不等于本轮客户端等待时长。\n"
    "查询外部任务时，优先依据结构化任务/执行 ID、查询参数和状态、进度、结果字段进行关联；只有文本时明确证据不足，不猜任务身份或终态，也不把不同记录当成同一任务。\n"
    "除用户明确要求持续监控外，初次查询后最多额外核对一次、累计等待不超过60秒。相同任务没有可证实的新进展、查询失败或状态未知时，及时向用户说明最后已知状态、本轮查询/等待情况、结果仍未知，并结束本轮等待，或通过现有问答请用户选择是否继续。不要默默反复执行 sleep 或持续轮询。发生有效进展时可继续正常工作，但仍应说明进展。\n"
    "用户明确授权持续监控时按约定频率和期限进行，定期报告而非静默等待；没有期限时说明当前监控范围。普通长命令、构建和后台任务不受上述外部查询次数约束。\n"
    "停止客户端等待不等于取消远端任务；不得据此重发、重建或重试业务任务、修改远端状态或自行创建后台监控。沿用现有权限确认，保留已取得的输出，不假报业务成功或失败。\n\n"
    "没有可靠证据时只说明“暂未收到新结果，业务状态尚不能确认”。running、绿色工具完成、重复返回或等待时长均不能证明需要用户回答；只有可信接口明确提供待人工信息，才可说“需要你处理”。相同返回可能来自写入，不能一律称为查询；仅时间戳变化不能证明业务进展。";

void skip_warning(const fs::path& path, std::string_view why) {
  log_target(kRulesLogTarget)->warn("跳过注入文件 {}：{}", path.string(), why);
}

std::optional<std::string> switch_or_absent(db::Connection& c, std::string_view key) {
  auto v = db::query_setting(c, key);
  if (v) return std::move(*v);
  log_target(kRulesLogTarget)->warn("读取设置 {} 失败：{}", key, v.error().text());
  return std::nullopt;
}

void append_section(std::string& out, std::string_view section) {
  if (!out.empty()) out += "\n\n";
  out += trim_end(section);
}

void append_file_section(std::string& out, std::string_view title, const InjectedRuleFile& file) {
  // The heading and its blank line stay for an empty file; only the content is trimmed.
  if (!out.empty()) out += "\n\n";
  out += title;
  out += path_to_slash_string(file.path);
  out += "）\n\n";
  out += trim_end(file.content);
}

}  // namespace

std::string_view builtin_guidance_first() { return kGuidanceFirst; }
std::string_view builtin_guidance_second() { return kGuidanceSecond; }

std::optional<std::string> read_rule_file_for_injection(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    skip_warning(path, os_error_text(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    skip_warning(path, os_error_text(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    skip_warning(path, kNotRegular);
    return std::nullopt;
  }
  const auto too_large = [] { return "超过 " + std::to_string(kMaxInjectedFileBytes) + " 字节上限"; };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInjectedFileBytes) {
    skip_warning(path, too_large());
    return std::nullopt;
  }
  // One byte past the limit tells a file that grew since fstat from one that did not.
  auto bytes = project_files::read_up_to(fd.get(), kMaxInjectedFileBytes + 1);
  if (!bytes) {
    skip_warning(path, bytes.error().text());
    return std::nullopt;
  }
  if (bytes->size() > kMaxInjectedFileBytes) {
    skip_warning(path, too_large());
    return std::nullopt;
  }
  if (!is_valid_utf8(*bytes)) {
    skip_warning(path, project_files::kInvalidUtf8);
    return std::nullopt;
  }
  return std::move(*bytes);
}

RulesInjectionSettings read_rules_injection_settings(db::Connection& c) {
  RulesInjectionSettings s;
  s.include_claude_md = switch_or_absent(c, kIncludeClaudeMdKey);
  s.include_agents_md = switch_or_absent(c, kIncludeAgentsMdKey);
  s.project_disabled = read_disabled_project_rules(c);
  s.global_disabled = read_disabled_global_rules(c);
  return s;
}

Result<std::vector<RuleFile>> list_global_rule_files() {
  auto dir = global_rules_dir();
  if (!dir) return std::move(dir).error();
  return list_rule_files(*dir);
}

RulesInjectionSources gather_rules_injection(const fs::path& project_dir, const RulesInjectionSettings& stored,
                                             Result<std::vector<RuleFile>> global_files) {
  RulesInjectionSources out;
  out.project_root = project_dir;
  out.include_claude_md = stored.include_claude_md != std::optional<std::string>("false");
  out.include_agents_md = stored.include_agents_md == std::optional<std::string>("true");
  const std::string key = rule_project_key(project_dir.native());
  if (auto it = stored.project_disabled.find(key); it != stored.project_disabled.end()) out.project_disabled = it->second;
  if (out.include_agents_md) {
    fs::path agents = project_dir / "AGENTS.md";
    if (auto text = read_rule_file_for_injection(agents)) out.agents_md = InjectedRuleFile{agents, std::move(*text)};
  }
  if (!global_files) {
    log_target(kRulesLogTarget)->warn("扫描全局规则目录失败：{}", global_files.error().text());
    return out;
  }
  for (RuleFile& f : *global_files) {
    if (is_rule_disabled(f.name, path_to_slash_string(f.path), stored.global_disabled)) continue;
    if (auto text = read_rule_file_for_injection(f.path)) out.global_rules.push_back({std::move(f.path), std::move(*text)});
  }
  return out;
}

Task<RulesInjectionSources> compose_rules_injection(Database& db, Runtime* runtime, fs::path project_dir) {
  // The settings are read on the database thread while the file work lists the global rules
  // folder; the files wait for the settings only where they depend on them. An agent start
  // then pays for one hand-over to another thread instead of two in a row.
  auto promised = std::make_shared<std::promise<RulesInjectionSettings>>();
  std::shared_future<RulesInjectionSettings> settings = promised->get_future().share();
  auto read = [promised](db::Connection& c) -> Result<bool> {
    promised->set_value(read_rules_injection_settings(c));
    return true;
  };
  // A job the database never runs is dropped with its promise, which the wait below reads as a
  // database that is gone.
  auto started = db.start(std::move(read));
  promised.reset();

  auto gather = [project_dir = std::move(project_dir), settings = std::move(settings)]() mutable {
    auto files = list_global_rule_files();
    RulesInjectionSettings stored;
    try {
      stored = settings.get();
    } catch (const std::future_error& e) {
      // The database itself is gone: every setting is absent.
      log_target(kRulesLogTarget)->warn("读取设置 rules.* 失败：{}", e.what());
    }
    return gather_rules_injection(project_dir, stored, std::move(files));
  };
  RulesInjectionSources sources = runtime ? co_await runtime->blocking(std::move(gather)) : gather();
  // Taken only so that the job's completion is not left unread; its value went through the promise.
  (void)co_await started.take();
  co_return sources;
}

RulesInjection build_rules_injection(const RulesInjectionSources& s) {
  RulesInjection out;
  if (!s.include_claude_md) out.claude_md_excludes = {"**/CLAUDE.md", "**/CLAUDE.local.md"};
  // The agent loads AGENTS.md by itself wherever it finds no CLAUDE.md (or that is excluded):
  // switched off, none may reach it; switched on, the project's copy is in the rules text, so the
  // agent must not add it a second time.
  out.claude_md_excludes.push_back(s.include_agents_md ? path_to_slash_string(s.project_root / "AGENTS.md")
                                                       : std::string(kAllAgentsMd));
  for (const std::string& entry : s.project_disabled)
    out.claude_md_excludes.push_back(path_to_slash_string(s.project_root / entry));
  // One allocation for the whole text: the headings are short beside the files.
  std::size_t size = kGuidanceFirst.size() + kGuidanceSecond.size() + 2;
  const auto room = [&size](const InjectedRuleFile& f) { size += 64 + f.path.native().size() + f.content.size(); };
  if (s.include_agents_md && s.agents_md) room(*s.agents_md);
  for (const InjectedRuleFile& f : s.global_rules) room(f);
  out.append.reserve(size);
  append_section(out.append, kGuidanceFirst);
  append_section(out.append, kGuidanceSecond);
  if (s.include_agents_md && s.agents_md) append_file_section(out.append, "## AGENTS.md（来源：", *s.agents_md);
  for (const InjectedRuleFile& f : s.global_rules) append_file_section(out.append, "## 全局规则（来源：", f);
  return out;
}

}  // namespace corvane::services::rules
