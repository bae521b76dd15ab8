#include "services/experts/expert_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "core/os_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/project_files/project_reader.h"
#include "services/project_files/project_skill_scan.h"
#include "services/experts/team_packages.h"

namespace corvane::services::experts {
namespace fs = std::filesystem;

namespace {

SnapshotError unavailable(std::string text) { return SnapshotError{true, Error::plain(std::move(text))}; }
SnapshotError failure(Error e) { return SnapshotError{false, std::move(e)}; }

bool has_prefix(std::string_view id, std::string_view prefix) {
  return id.size() >= prefix.size() && id.substr(0, prefix.size()) == prefix;
}

// What the database step gathers: the registry, the servers and the full rows of the
// registry skills the profile names.
struct Installed {
  std::vector<ExtensionResource> resources;
  std::vector<McpServerConfig> servers;
  std::map<std::string, bool> enabled_rows;  // id -> the full row's enabled; absent: no row
};

Result<Installed> read_installed(db::Connection& conn, const std::vector<std::string>& registry_ids) {
  Installed in;
  auto resources = db::query_extension_resources(conn);
  if (!resources) return std::move(resources).error();
  in.resources = std::move(*resources);
  auto servers = db::query_mcp_servers(conn);
  if (!servers) return std::move(servers).error();
  in.servers = std::move(*servers);
  for (const auto& id : registry_ids) {
    auto row = db::query_extension_resource(conn, id);
    if (!row) return std::move(row).error();
    if (*row) in.enabled_rows[id] = (*row)->enabled;
  }
  return in;
}

// A registry SKILL.md: opened without following a link and without blocking on a FIFO, only a
// regular file, at most kSkillFileCap bytes.
Result<std::string> read_registry_skill_file(const fs::path& dir) {
  const fs::path file = dir / "SKILL.md";
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Error::plain(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::plain(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error::plain("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kSkillFileCap)
    return Error::plain("file is " + std::to_string(st.st_size) + " bytes, above the limit");
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::plain(os_error_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kSkillFileCap) return Error::plain("file grew above the limit while read");
  }
  return bytes;
}

// A project SKILL.md, read beneath the project root (no link may lead outside it).
Result<std::string> read_project_skill_file(const fs::path& project_dir, std::string_view relative) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(project_dir, ec);
  if (ec) return Error::plain(ec.message());
  auto root = project_files::open_project_root(canonical);
  if (!root) return std::move(root).error();
  project_files::ReadOptions options;
  options.max_bytes = kSkillFileCap;
  auto read = project_files::read_beneath(*root, relative, options);
  if (!read) return std::move(read).error();
  if (read->type != project_files::EntryType::regular) return Error::plain("not a regular file");
  if (read->too_large)
    return Error::plain("file is " + std::to_string(read->st.st_size) + " bytes, above the limit");
  return std::move(read->bytes);
}

bool same_dir(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One identifier resolved to its folder and the way its SKILL.md is read.
struct Located {
  fs::path dir;
  std::optional<std::string> project_relative;  // a project skill's SKILL.md below the root
};

// The file work of one build, in the identifiers' order. Blocking.
SnapshotResult<ExpertSnapshot> resolve_skills(ExpertSnapshot snap, const Installed& in,
                                              const TeamPackages* packages) {
  const ExpertProfile& p = snap.profile;
  // The materials and connections go into the roles' rules before any skill is resolved, so a
  // missing required connection is reported ahead of a skill's trouble.
  if (p.team && packages) {
    std::set<std::string> enabled;
    for (const McpServerConfig& s : in.servers)
      if (s.enabled) enabled.insert(s.id);
    if (Status r = packages->render_team_materials_section(snap.effective_profile, enabled); !r)
      return unavailable(r.error().text());
  }
  std::vector<ProjectSkill> project_skills;
  if (!p.project_path.empty()) {
    auto listed = project_files::list_project_skills(p.project_path);
    if (!listed) return failure(std::move(listed).error());
    project_skills = std::move(*listed);
  }
  // A team works with the project's own standalone skills too: they are added after the chosen
  // ones, and remembered so the lead can be told which came with the project.
  std::vector<std::string> ids = p.all_skill_ids();
  std::set<std::string> added;
  if (p.team)
    for (const ProjectSkill& s : project_skills) {
      if (!project_files::skill_is_standalone(p.project_path, s)) continue;
      std::string id = "project:" + s.relative_path;
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      added.insert(id);
      ids.push_back(std::move(id));
    }
  for (const std::string& id : ids) {
    Located at;
    if (has_prefix(id, "team:")) {
      // A team's work methods live in its imported package, verified above.
      if (!p.resource_snapshot || !packages) return unavailable("受管工作方法缺少资料快照，请重新导入");
      auto dir = packages->find_team_work_method(*p.resource_snapshot, id.substr(5));
      if (!dir) return unavailable("受管工作方法不可用：" + id + "：" + dir.error().text());
      at.dir = std::move(*dir);
    } else if (has_prefix(id, "project:")) {
      const std::string_view rel = std::string_view(id).substr(8);
      auto it = std::find_if(project_skills.begin(), project_skills.end(),
                             [&](const ProjectSkill& s) { return s.relative_path == rel; });
      if (it == project_skills.end()) return unavailable("项目 Skill 已不存在：" + id);
      const fs::path file = fs::path(p.project_path) / it->relative_path;
      if (!file.has_parent_path()) return failure(Error::plain("无效 Skill 路径"));
      at.dir = file.parent_path();
      at.project_relative = it->relative_path;
    } else {
      auto it = std::find_if(in.resources.begin(), in.resources.end(), [&](const ExtensionResource& r) {
        return r.id == id && r.kind == ExtensionKind::skill;
      });
      if (it == in.resources.end()) return unavailable("Skill 已不存在：" + id);
      if (it->status == ExtensionStatus::disabled || it->status == ExtensionStatus::invalid ||
          it->status == ExtensionStatus::blocked)
        return unavailable("Skill 已停用或无效：" + id);
      auto row = in.enabled_rows.find(id);
      if (row == in.enabled_rows.end() || !row->second) return unavailable("Skill 已停用：" + id);
      if (!it->storage_path_summary || it->storage_path_summary->empty())
        return unavailable("Skill 没有可用目录");
      at.dir = *it->storage_path_summary;
    }

    auto text = at.project_relative ? read_project_skill_file(p.project_path, *at.project_relative)
                                    : read_registry_skill_file(at.dir);
    // A skill is text the model reads: bytes that are not UTF-8 are no readable skill.
    if (!text || !is_valid_utf8(*text)) return unavailable("无法读取所选 Skill：" + id);
    std::error_code ec;
    if (fs::exists(at.dir / ".claude-plugin", ec))
      return unavailable("专家 MVP 仅支持独立 Skill，请移除插件型 Skill：" + id);
    auto front = project_files::parse_skill_frontmatter(*text);
    if (!front) return unavailable("Skill 缺少 name/description：" + id);
    const std::string name = front->first;
    if (!project_files::is_valid_skill_name(name)) return unavailable("Skill 名称无效：" + name);
    fs::path canonical = fs::canonical(at.dir, ec);
    if (ec) return failure(Error::plain(ec.message() + ": " + at.dir.string()));
    if (p.team && at.project_relative) {
      // A team's project skill is handed to member sub-agents: it must be the project's own.
      const fs::path project = fs::canonical(p.project_path, ec);
      if (ec) return failure(Error::plain(ec.message() + ": " + p.project_path));
      auto [pe, ce] = std::mismatch(project.begin(), project.end(), canonical.begin(), canonical.end());
      if (pe != project.end()) return unavailable("专家团项目 Skill 越界：" + id);
    }
    if (std::any_of(snap.skills.begin(), snap.skills.end(),
                    [&](const ResolvedSkill& s) { return s.name == name; }))
      return unavailable("所选 Skill 名称重复：" + name);
    for (const ProjectSkill& other : project_skills) {
      if (other.name != name) continue;
      const fs::path file = fs::path(p.project_path) / other.relative_path;
      if (!file.has_parent_path()) return failure(Error::plain("无效项目 Skill"));
      fs::path other_dir = fs::canonical(file.parent_path(), ec);
      if (ec) return failure(Error::plain(ec.message() + ": " + file.parent_path().string()));
      if (!same_dir(other_dir, canonical)) return unavailable("项目中存在同名 Skill，请选择项目版本：" + name);
    }
    snap.skills.push_back(ResolvedSkill{name, std::move(canonical)});
    snap.skill_names_by_id[id] = name;
    if (added.count(id)) snap.team_project_skill_names.push_back(name);
  }
  return snap;
}

}  // namespace

namespace {

// Everything of a build after the database read, in the order its refusals are reported: the
// team package, the project folder, the read's own failure, the MCP servers, the skills.
// Blocking.
SnapshotResult<ExpertSnapshot> build_from(ExpertProfile profile, Result<Installed> installed,
                                          const std::shared_ptr<const TeamPackages>& packages) {
  // The package is opened (its digest checked) before the project folder is looked at: a damaged
  // package is the first thing the user has to mend.
  if (profile.resource_snapshot) {
    auto opened = packages->load_team_snapshot(*profile.resource_snapshot);
    if (!opened) return unavailable("专家资料快照缺失或损坏，请恢复同摘要资料：" + opened.error().text());
  }
  if (!profile.project_path.empty()) {
    auto dir = validate_project_dir(profile.project_path);
    if (!dir) return unavailable(dir.error().text());
  }
  if (!installed) return failure(std::move(installed).error());

  ExpertSnapshot snap;
  snap.effective_profile = profile;
  auto enabled = [&](const std::string& id) {
    return std::any_of(installed->servers.begin(), installed->servers.end(),
                       [&](const McpServerConfig& s) { return s.enabled && s.id == id; });
  };
  if (profile.team) {
    // A member's own connections are optional: the member works without them and the lead
    // is told which are missing. The team's declared connections are checked with the
    // materials, which know which of them are required.
    for (const ExpertTeamMember& m : profile.team->members)
      for (const auto& id : m.mcp_ids)
        if (!enabled(id))
          snap.effective_profile.rules +=
              "\n成员 " + m.id + " 的可选连接不可用：" + id + "；本地分析仍可进行，必须说明外部事实缺口。";
  } else {
    for (const auto& id : profile.mcp_ids)
      if (!enabled(id)) return unavailable("所选 MCP 已停用或不存在：" + id);
  }
  snap.profile = std::move(profile);
  return resolve_skills(std::move(snap), *installed, packages.get());
}

}  // namespace

// One trip to the database thread and one to the blocking pool: each trip waits for a thread
// of a busy program, and the checks of the files need the rows anyway, so the registry is read
// first and every file check follows in one blocking job.
Task<SnapshotResult<ExpertSnapshot>> build_expert_snapshot(Database& db, Runtime& runtime,
                                                           ExpertProfile profile) {
  if (Status valid = validate_expert_profile(profile); !valid)
    co_return unavailable(valid.error().text());
  // A team and its imported package are checked by the team store; without one installed such
  // an expert cannot be proven usable, so it is refused rather than run without its team.
  auto packages = installed_team_packages();
  if ((profile.resource_snapshot || profile.team) && !packages)
    co_return unavailable("专家资料快照缺失或损坏，请恢复同摘要资料：" + std::string(kSnapshotRefInvalid));
  std::vector<std::string> registry_ids;
  for (const auto& id : profile.all_skill_ids())
    if (!has_prefix(id, "team:") && !has_prefix(id, "project:")) registry_ids.push_back(id);
  auto installed = co_await db.run(
      [ids = std::move(registry_ids)](db::Connection& conn) { return read_installed(conn, ids); });
  // The pool's own failure (shut down) is the outer error; the build's outcome is inside.
  using Outcome = std::variant<ExpertSnapshot, SnapshotError>;
  auto build = [profile = std::move(profile), installed = std::move(installed), packages]() mutable -> Result<Outcome> {
    auto r = build_from(std::move(profile), std::move(installed), packages);
    if (!r) return Outcome(std::move(r).error());
    return Outcome(std::move(*r));
  };
  auto outcome = co_await runtime.blocking(std::move(build));
  if (!outcome) co_return failure(std::move(outcome).error());
  if (auto* e = std::get_if<SnapshotError>(&*outcome)) co_return std::move(*e);
  co_return std::get<ExpertSnapshot>(std::move(*outcome));
}

Task<Result<ExpertSnapshot>> build_expert_snapshot_checked(Database& db, Runtime& runtime,
                                                           ExpertProfile profile) {
  auto built = co_await build_expert_snapshot(db, runtime, std::move(profile));
  if (!built) co_return built.error().error;
  co_return std::move(*built);
}

Result<std::string> snapshot_fingerprint(const ExpertSnapshot& snapshot) {
  return expert_profile_fingerprint(snapshot.profile, snapshot.skills);
}

}  // namespace corvane::services::experts
