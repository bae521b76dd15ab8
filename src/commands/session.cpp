#include "commands/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "acp/connection/connection_task.h"
#include "commands/context/app_state.h"
#include "commands/context/dialog_grants.h"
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
#include "services/db/session_store.h"
#include "services/extensions/project_skill_scan.h"
#include "services/session_queue/queue_store.h"

namespace corvane::commands {

namespace {

using services::Database;

using Args = CommandArgs;

// ---- session creation ------------------------------------------------------------------------

bool has_skill_file(const std::string& folder) {
  struct stat st {};
  return ::stat((std::filesystem::path(folder) / "SKILL.md").c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// Every skill and MCP server the expert names must still be usable.
Task<Status> check_expert_resources(AppState& state, const services::ExpertProfile& profile) {
  Database& db = *state.db;
  struct Lists {
    std::vector<std::string> skills, servers;
  };
  auto validate = [p = profile.project_path] { return services::validate_project_dir(p); };
  auto dir = co_await state.runtime->blocking(std::move(validate));
  if (!dir) co_return std::move(dir).error();
  auto resources = co_await db.list_extension_resources();
  if (!resources) co_return std::move(resources).error();
  auto usable_skills = [list = std::move(*resources),
                        d = *dir]() -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (const auto& r : list) {
      using services::ExtensionStatus;
      if (r.kind != services::ExtensionKind::skill) continue;
      if (r.status == ExtensionStatus::disabled || r.status == ExtensionStatus::invalid ||
          r.status == ExtensionStatus::blocked)
        continue;
      if (!r.storage_path_summary || !has_skill_file(*r.storage_path_summary)) continue;
      ids.push_back(r.id);
    }
    auto project_skills = services::extensions::list_project_skills(d);
    if (!project_skills) return std::move(project_skills).error();
    for (const auto& s : *project_skills) ids.push_back("project:" + s.relative_path);
    return ids;
  };
  auto skills = co_await state.runtime->blocking(std::move(usable_skills));
  if (!skills) co_return std::move(skills).error();
  auto servers = co_await db.list_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  auto contains = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& id : profile.skill_ids)
    if (!contains(*skills, id)) co_return Error::plain("所选 Skill 已停用或不存在：" + id);
  std::vector<std::string> enabled;
  for (const auto& m : *servers)
    if (m.enabled) enabled.push_back(m.id);
  for (const auto& id : profile.mcp_ids)
    if (!contains(enabled, id)) co_return Error::plain("所选 MCP 已停用或不存在：" + id);
  co_return Status{};
}

// ---- export ----------------------------------------------------------------------------------

// Writes through a private temporary file in the target's folder and renames it over the
// target, so a failed write never leaves a truncated file and a link is never followed.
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

Task<Status> ensure_expert_endpoint_model(services::Database& db, const std::string& endpoint_id,
                                          const std::string& model_id) {
  auto endpoints = co_await db.list_api_endpoints();
  if (!endpoints) co_return std::move(endpoints).error();
  for (const auto& e : *endpoints)
    if (e.id == endpoint_id && e.offers(model_id)) co_return Status{};
  co_return Error::plain(std::string(kEndpointModelUnavailable));
}

// ---- seams -----------------------------------------------------------------------------------

Task<void> remove_session_and_dispose(AppState& state, std::string session_id) {
  if (auto launcher = state.acp_launcher) (void)co_await launcher->remove_session_and_dispose(std::move(session_id));
}

bool is_save_dialog_grant(AppState& state, const std::filesystem::path& target) {
  return state.dialog_grants && state.dialog_grants->consume(target);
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

// ---- commands --------------------------------------------------------------------------------

CommandTask session_create(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_create", json);
  auto title = args.optional<std::string>("title");
  if (!title) co_return std::move(title).error();
  auto project_path = args.optional<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto model = args.optional<std::string>("model");
  if (!model) co_return std::move(model).error();
  auto expert_id = args.optional<std::string>("expert_id");
  if (!expert_id) co_return std::move(expert_id).error();
  auto endpoint_id = args.optional<std::string>("endpoint_id");
  if (!endpoint_id) co_return std::move(endpoint_id).error();
  auto handoff = args.optional<services::ExpertHandoffReference>("handoff_reference");
  if (!handoff) co_return std::move(handoff).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();

  // Expert stage.
  std::optional<services::ExpertProfile> profile;
  if (*expert_id) {
    auto loaded = co_await (*db)->load_expert_profile(**expert_id);
    if (!loaded) co_return std::move(loaded).error();
    if (!*project_path) co_return Error::plain("专家会话必须选择项目");
    auto bind = [p = std::move(*loaded), dir = **project_path]() mutable {
      return services::check_expert_project(std::move(p), dir);
    };
    auto bound = co_await state.runtime->blocking(std::move(bind));
    if (!bound) co_return std::move(bound).error();
    profile = std::move(*bound);
    Status checked = profile->has_team || profile->has_resource_snapshot
                         ? co_await services::build_expert_snapshot(**db, *profile)
                         : co_await check_expert_resources(state, *profile);
    if (!checked) co_return std::move(checked).error();
  }

  // Effective selection.
  std::optional<std::string> want_endpoint = *endpoint_id;
  std::optional<std::string> want_model = *model;
  if (!want_endpoint && profile) want_endpoint = profile->endpoint_id;
  if (!want_model && profile) want_model = profile->model_id;
  if (want_endpoint && want_model) {
    Status ok = co_await ensure_expert_endpoint_model(**db, *want_endpoint, *want_model);
    if (!ok) co_return std::move(ok).error();
  }
  auto inputs = co_await (*db)->load_selection_inputs();
  if (!inputs) co_return std::move(inputs).error();
  services::ModelSelection chosen = services::resolve_initial_model_selection(
      inputs->endpoints, inputs->default_model, want_endpoint, want_model,
      inputs->default_endpoint_id);

  services::Session session;
  session.id = new_uuid_v4();
  session.title = title->value_or("New Chat");
  session.project_path = *project_path;
  session.model = chosen.model;
  session.created_at = format_rfc3339(std::chrono::system_clock::now());
  session.updated_at = format_rfc3339(std::chrono::system_clock::now());

  if (*handoff && !profile) co_return Error::plain(std::string(services::kHandoffNeedsExpert));

  services::NewSessionRecord record;
  record.session = session;
  record.handoff = std::move(*handoff);
  record.project_path = *project_path;
  record.profile = std::move(profile);
  record.endpoint_id = chosen.endpoint_id;
  Status written = co_await (*db)->create_session_record(std::move(record));
  if (!written) co_return std::move(written).error();
  co_return session.to_json();
}

CommandTask session_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  co_return co_await (*db)->list_sessions_json();
}

CommandTask session_list_paginated(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  Args args("session_list_paginated", json);
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto limit = args.required<std::uint32_t>("limit");
  if (!limit) co_return std::move(limit).error();
  auto offset = args.required<std::uint32_t>("offset");
  if (!offset) co_return std::move(offset).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto page = co_await (*db)->get_project_sessions_page(std::move(*project_path), *limit, *offset);
  if (!page) co_return std::move(page).error();
  co_return page->to_json();
}

CommandTask session_list_archived(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  Args args("session_list_archived", json);
  auto limit = args.required<std::uint32_t>("limit");
  if (!limit) co_return std::move(limit).error();
  auto offset = args.required<std::uint32_t>("offset");
  if (!offset) co_return std::move(offset).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto page = co_await (*db)->list_archived_sessions(*limit, *offset);
  if (!page) co_return std::move(page).error();
  co_return page->to_json();
}

CommandTask session_search(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_search", json);
  auto keyword = args.required<std::string>("keyword");
  if (!keyword) co_return std::move(keyword).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  co_return co_await (*db)->search_sessions_json(std::move(*keyword));
}

CommandTask session_get(AppState& state, const CommandContext&, const nlohmann::json& json) {
  Args args("session_get", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->get_session(std::move(*id));
  if (!session) co_return std::move(session).error();
  if (!*session) co_return nlohmann::json(nullptr);
  co_return (*session)->to_json();
}

CommandTask session_update_title(AppState& state, const CommandContext&,
                                      const nlohmann::json& json) {
  Args args("session_update_title", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto title = args.required<std::string>("title");
  if (!title) co_return std::move(title).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  Status s = co_await (*db)->update_session_title(std::move(*id), std::move(*title));
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

CommandTask session_update_project_path(AppState& state, const CommandContext&,
                                             const nlohmann::json& json) {
  Args args("session_update_project_path", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();

  auto binding = co_await (*db)->get_session_binding(*id);
  if (!binding) co_return std::move(binding).error();
  if (*binding) {
    auto validate = [p = *project_path] { return services::validate_project_dir(p); };
    auto dir = co_await state.runtime->blocking(std::move(validate));
    if (!dir) co_return std::move(dir).error();
    if (*dir != (*binding)->project_dir)
      co_return Error::plain("专家会话已绑定项目，请在目标项目新建会话");
    co_return nlohmann::json(nullptr);
  }
  Status s = co_await (*db)->update_session_project_path(*id, std::move(*project_path));
  if (!s) co_return std::move(s).error();
  co_await remove_session_and_dispose(state, std::move(*id));
  co_return nlohmann::json(nullptr);
}

CommandTask session_toggle_pin(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  Args args("session_toggle_pin", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->toggle_session_pin(std::move(*id));
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_archive(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  Args args("session_archive", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto require_empty = args.optional<bool>("require_empty_queue");
  if (!require_empty) co_return std::move(require_empty).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = require_empty->value_or(false) ? co_await services::session_queue::ensure_queue_empty(*db, *id)
                                                : co_await (*db)->archive_session(*id);
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_restore(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  Args args("session_restore", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->restore_session(std::move(*id));
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_delete(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_delete", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // The row goes first (refused while a run is open), then the agent connection: once the row
  // is gone no new run can start for it, so nothing is left running behind the disposal.
  Status s = co_await (*db)->delete_session(*id);
  if (!s) co_return std::move(s).error();
  co_await remove_session_and_dispose(state, std::move(*id));
  co_return nlohmann::json(nullptr);
}

CommandTask session_export_markdown(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  Args args("session_export_markdown", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto doc = co_await (*db)->export_session_markdown(std::move(*id));
  if (!doc) co_return std::move(doc).error();
  co_return nlohmann::json(std::move(*doc));
}

CommandTask session_export_to_file(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  Args args("session_export_to_file", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto file_path = args.required<std::string>("file_path");
  if (!file_path) co_return std::move(file_path).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();

  std::filesystem::path target(*file_path);
  const bool granted = is_save_dialog_grant(state, target);
  auto check = [target, granted]() -> Status {
    auto downloads = platform::downloads_dir();
    return check_export_target(target, downloads ? *downloads : std::filesystem::path(), granted);
  };
  Status allowed = co_await state.runtime->blocking(std::move(check));
  if (!allowed) co_return std::move(allowed).error();
  auto doc = co_await (*db)->export_session_markdown(std::move(*id));
  if (!doc) co_return std::move(doc).error();
  auto write = [target, d = std::move(*doc)]() { return write_file_replacing(target, d); };
  Status written = co_await state.runtime->blocking(std::move(write));
  if (!written) co_return std::move(written).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
