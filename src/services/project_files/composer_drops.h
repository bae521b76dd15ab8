// Chat file references and composer drops: what the user points at becomes an attachment of
// the next message: a file of the project, a file outside it, or a skill.
//
// A dropped SKILL.md (any ASCII case) is recognised as a skill when it is a project skill, or
// matches exactly one installed and enabled skill by its storage folder or by its copy in a
// runtime view (same id, same bytes); otherwise it is attached as a file with a notice.
//
// Stateless and blocking (canonicalisation and reads). Errors are one text (the constants).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kDropInvalid = "拖入路径无效或不存在";
inline constexpr std::string_view kDropFolder = "暂不支持拖入目录，请选择普通文件";
inline constexpr std::string_view kDropNotFile = "拖入路径不是可引用的文件";
inline constexpr std::string_view kDropProjectInvalid = "当前会话项目路径无效";
inline constexpr std::string_view kTreeDropInvalid = "项目文件路径无效或超出当前项目";
inline constexpr std::string_view kSkillAmbiguous =
    "该 SKILL.md 匹配到多个已安装且启用 Skill，未执行 Skill，已作为普通文件添加";
inline constexpr std::string_view kSkillUnmatched =
    "该 SKILL.md 不是合法项目 Skill，且未匹配到唯一的已安装启用 Skill，已作为普通文件添加";

// An installed and enabled skill of the extension registry, as the drop recognition sees it.
struct SkillCandidate {
  std::string id, name;
  std::optional<std::string> storage_path;
};

// {type "projectFile", projectRoot, path, name} for an entry of the project.
Result<nlohmann::json> build_chat_reference(std::string_view root, std::string_view relative);

// The drop of `dropped` (an absolute path) onto the composer of the project at `root`. A
// SKILL.md is first read as a project skill (its folder in one of the project's skill
// folders); a failing project skill lookup (the root no longer a folder) is the error.
Result<nlohmann::json> resolve_composer_drop(std::string_view root, std::string_view dropped,
                                             const std::vector<SkillCandidate>& candidates,
                                             const std::filesystem::path& runtime_views_root);

}  // namespace corvane::services::project_files
