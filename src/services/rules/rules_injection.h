// The rules an agent session starts with: the memory files it must not load (claudeMdExcludes)
// and the text appended to its preset system prompt: the built-in guidance, then the project's
// AGENTS.md when that switch is on, then every enabled global rule. Project rule files are not
// copied into the text; the agent reads them from the project, and disabled ones only become
// exclusions. AGENTS.md is always excluded from the agent's own loading (every one when the
// switch is off, the project's, which the text carries, when it is on), so it reaches the model
// once or not at all.
//
// Composition never fails: an unreadable setting, folder or file is a logged warning and is
// left out. Every file is opened without blocking and read only when it is a regular file of
// at most kMaxInjectedFileBytes, so a FIFO or a device (or a link to one) checked in as
// AGENTS.md cannot hold an agent start or a queue capture.
//
// Nothing is cached; equal files and settings give byte-equal results (the queue fingerprints
// them). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/rules/rule_files.h"

namespace corvane::services::rules {

inline constexpr std::uint64_t kMaxInjectedFileBytes = 65536;

struct InjectedRuleFile {
  std::filesystem::path path;
  std::string content;
};

struct RulesInjectionSources {
  std::filesystem::path project_root;
  std::vector<std::string> project_disabled;  // stored order
  std::vector<InjectedRuleFile> global_rules;  // enabled and readable, by name
  std::optional<InjectedRuleFile> agents_md;
  bool include_claude_md = true;
  bool include_agents_md = false;
};

struct RulesInjection {
  std::vector<std::string> claude_md_excludes;
  std::string append;  // never empty: the guidance is always there
};

// The two fixed guidance sections, each as it is written (the builder trims their ends).
std::string_view builtin_guidance_first();
std::string_view builtin_guidance_second();

// The text of one file for the rules text, or none (with one "跳过注入文件 " warning). Blocking.
std::optional<std::string> read_rule_file_for_injection(const std::filesystem::path& path);

// What the composition reads from the database: the two switches (each read on its own, so that
// one that fails only loses itself) and the two disabled lists.
struct RulesInjectionSettings {
  std::optional<std::string> include_claude_md, include_agents_md;
  DisabledProjectRules project_disabled;
  std::vector<std::string> global_disabled;
};
// In a database job of the caller's.
RulesInjectionSettings read_rules_injection_settings(db::Connection& conn);
// The files of the global rules folder (list_rule_files of global_rules_dir()). Blocking.
Result<std::vector<RuleFile>> list_global_rule_files();
// The file side of the composition, with the settings read and the global folder listed.
// Blocking.
RulesInjectionSources gather_rules_injection(const std::filesystem::path& project_dir,
                                             const RulesInjectionSettings& settings,
                                             Result<std::vector<RuleFile>> global_files);

// The settings in one database job, and meanwhile the files on `runtime`'s blocking pool (none:
// in the caller's task), which waits for the settings before it reads a file they decide on.
Task<RulesInjectionSources> compose_rules_injection(Database& db, Runtime* runtime,
                                                    std::filesystem::path project_dir);

// Pure.
RulesInjection build_rules_injection(const RulesInjectionSources& sources);

}  // namespace corvane::services::rules
