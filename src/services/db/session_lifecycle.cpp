#include "services/db/session_lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/os_error.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "platform/folders.h"
#include "services/db/database.h"
#include "services/db/expert_seams.h"
#include "services/db/project_identity.h"
#include "services/db/registry_store.h"
#include "services/db/session_create.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services {
namespace {

bool has_skill_file(const std::string& folder) {
  struct stat st {};
  return ::stat((std::filesystem::path(folder) / "SKILL.md").c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// The installed skills an expert may name (enabled, with their SKILL.md in place) and the
// project's own ("project:" and the relative path of its SKILL.md). Blocking.
Result<std::vector<std::string>> usable_skill_ids(const std::vector<ExtensionResource>& resources,
                                                  const std::string& project_dir) {
  std::vector<std::string> ids;
  for (const auto& r : resources) {
    if (r.kind != ExtensionKind::skill) continue;
    if (r.status == ExtensionStatus::disabled || r.status == ExtensionStatus::invalid ||
        r.status == ExtensionStatus::blocked)
      continue;
    if (!r.storage_path_summary || !has_skill_file(*r.storage_path_summary)) continue;
    ids.push_back(r.id);
  }
  auto project_skills = project_files::list_project_skills(project_dir);
  if (!project_skills) return std::move(project_skills).error();
  for (const auto& s : *project_skills) ids.push_back("project:" + s.relative_path);
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every skill and MCP server the expert names must still be usable.
Task<Status> check_expert_resources(Database& db, Runtime& runtime, const ExpertProfile& profile) {
  auto validate = [p = profile.project_path] { return validate_project_dir(p); };
  auto dir = co_await runtime.blocking(std::move(validate));
  if (!dir) co_return std::move(dir).error();
  auto resources = co_await db.list_extension_resources();
  if (!resources) co_return std::move(resources).error();
  auto skills = co_await runtime.blocking(
      [list = std::move(*resources), d = *dir] { return usable_skill_ids(list, d); });
  if (!skills) co_return std::move(skills).error();
  auto servers = co_await db.list_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  for (const auto& id : profile.skill_ids)
    if (!contains(*skills, id)) co_return Error::plain("所选 Skill 已停用或不存在：" + id);
  std::vector<std::string> enabled;
  for (const auto& m : *servers)
    if (m.enabled) enabled.push_back(m.id);
  for (const auto& id : profile.mcp_ids)
    if (!contains(enabled, id)) co_return Error::plain("所选 MCP 已停用或不存在：" + id);
  co_return Status{};
}

// The expert bound to the project folder, its team, snapshot or resources checked.
Task<Result<ExpertProfile>> bind_expert(Database& db, Runtime& runtime,
                                        const std::string& expert_id,
                                        const std::optional<std::string>& project_path) {
  auto loaded = co_await db.load_expert_profile(expert_id);
  if (!loaded) co_return std::move(loaded).error();
  if (!project_path) co_return Error::plain("专家会话必须选择项目");
  auto bind = [p = std::move(*loaded), dir = *project_path]() mutable {
    return check_expert_project(std::move(p), dir);
  };
  auto bound = co_await runtime.blocking(std::move(bind));
  if (!bound) co_return std::move(bound).error();
  Status checked = bound->has_team || bound->has_resource_snapshot
                       ? co_await build_expert_snapshot(db, *bound)
                       : co_await check_expert_resources(db, runtime, *bound);
  if (!checked) co_return std::move(checked).error();
  co_return std::move(*bound);
}

Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + new_uuid_v4());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::plain("Failed to write file: " + os_error_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error::plain("Failed to write file: " + os_error_text(err));
  }
  return {};
}

}  // namespace

Task<Result<Session>> create_session(Database& db, Runtime& runtime, SessionCreateRequest req) {
  std::optional<ExpertProfile> profile;
  if (req.expert_id) {
    auto bound = co_await bind_expert(db, runtime, *req.expert_id, req.project_path);
    if (!bound) co_return std::move(bound).error();
    profile = std::move(*bound);
  }

  std::optional<std::string> want_endpoint = req.endpoint_id;
  std::optional<std::string> want_model = req.model;
  if (!want_endpoint && profile) want_endpoint = profile->endpoint_id;
  if (!want_model && profile) want_model = profile->model_id;
  if (want_endpoint && want_model) {
    Status ok = co_await ensure_expert_endpoint_model(db, *want_endpoint, *want_model);
    if (!ok) co_return std::move(ok).error();
  }
  auto inputs = co_await db.load_selection_inputs();
  if (!inputs) co_return std::move(inputs).error();
  ModelSelection chosen =
      resolve_initial_model_selection(inputs->endpoints, inputs->default_model, want_endpoint,
                                      want_model, inputs->default_endpoint_id);

  Session session;
  session.id = new_uuid_v4();
  session.title = req.title.value_or("New Chat");
  session.project_path = req.project_path;
  session.model = chosen.model;
  session.created_at = format_rfc3339(std::chrono::system_clock::now());
  session.updated_at = format_rfc3339(std::chrono::system_clock::now());

  if (req.handoff && !profile) co_return Error::plain(std::string(kHandoffNeedsExpert));

  NewSessionRecord record;
  record.session = session;
  record.handoff = std::move(req.handoff);
  record.project_path = req.project_path;
  record.profile = std::move(profile);
  record.endpoint_id = chosen.endpoint_id;
  Status written = co_await db.create_session_record(std::move(record));
  if (!written) co_return std::move(written).error();
  co_return session;
}

Task<Status> ensure_expert_endpoint_model(Database& db, const std::string& endpoint_id,
                                          const std::string& model_id) {
  auto endpoints = co_await db.list_api_endpoints();
  if (!endpoints) co_return std::move(endpoints).error();
  for (const auto& e : *endpoints)
    if (e.id == endpoint_id && e.offers(model_id)) co_return Status{};
  co_return Error::plain(std::string(kEndpointModelUnavailable));
}

Task<Result<bool>> move_session_project(Database& db, Runtime& runtime, const std::string& id,
                                        std::string project_path) {
  auto binding = co_await db.get_session_binding(id);
  if (!binding) co_return std::move(binding).error();
  if (*binding) {
    auto validate = [p = std::move(project_path)] { return validate_project_dir(p); };
    auto dir = co_await runtime.blocking(std::move(validate));
    if (!dir) co_return std::move(dir).error();
    if (*dir != (*binding)->project_dir)
      co_return Error::plain("专家会话已绑定项目，请在目标项目新建会话");
    co_return false;
  }
  Status s = co_await db.update_session_project_path(id, std::move(project_path));
  if (!s) co_return std::move(s).error();
  co_return true;
}

Status check_export_target(const std::filesystem::path& target,
                           const std::filesystem::path& downloads, bool granted) {
  if (!target.is_absolute() || target.filename().empty() || target.filename() == "." ||
      target.filename() == "..")
    return Error::from_text(kExportPathNotAllowed);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error::plain("Failed to write file: the target is not a regular file");
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::canonical(target.parent_path(), ec);
  if (ec) return Error::plain("Failed to write file: " + os_error_text(ec.value()));
  if (granted) return {};
  std::filesystem::path root = std::filesystem::canonical(downloads, ec);
  if (ec) return Error::from_text(kExportPathNotAllowed);
  auto rel = parent.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return Error::from_text(kExportPathNotAllowed);
  return {};
}

Task<Status> export_session_to_file(Database& db, Runtime& runtime, std::string id,
                                    std::filesystem::path target, bool granted) {
  auto check = [target, granted]() -> Status {
    auto downloads = platform::downloads_dir();
    return check_export_target(target, downloads ? *downloads : std::filesystem::path(), granted);
  };
  Status allowed = co_await runtime.blocking(std::move(check));
  if (!allowed) co_return std::move(allowed).error();
  auto doc = co_await db.export_session_markdown(std::move(id));
  if (!doc) co_return std::move(doc).error();
  auto write = [target, d = std::move(*doc)] { return write_file_replacing(target, d); };
  co_return co_await runtime.blocking(std::move(write));
}

}  // namespace corvane::services
