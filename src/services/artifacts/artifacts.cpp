#include "services/artifacts/artifacts.h"

#include <system_error>
#include <utility>

#include "core/event_sink.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::artifacts {
namespace {

namespace fs = std::filesystem;
namespace pf = project_files;

Error plain(std::string_view text) { return Error::plain(std::string(text)); }

struct ArtifactChangedPayload {
  std::string project_key;
  std::string artifact_id;

  static constexpr auto json_fields() {
    return json_record<ArtifactChangedPayload>(
        "ArtifactChangedPayload", json_field("projectKey", &ArtifactChangedPayload::project_key),
        json_field("artifactId", &ArtifactChangedPayload::artifact_id));
  }
};

std::string_view role_text(ArtifactRole role) {
  return role == ArtifactRole::skill_draft ? kRoleSkillDraft : kRoleResult;
}

// Takes the row: a listing hands over rows it no longer needs, so their texts move into the
// records instead of being copied once more.
ArtifactRecord record_of(ArtifactRow row, std::string_view availability,
                         std::optional<std::string_view> message) {
  ArtifactRecord r{std::move(row), {std::string(availability), std::nullopt}};
  r.row.kind = std::string(kKindMarkdown);
  if (r.row.role != kRoleSkillDraft) r.row.role = std::string(kRoleResult);
  if (message) r.file.availability_message = std::string(*message);
  return r;
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

void ArtifactRecord::write(std::string& out) const {
  const std::size_t start = out.size();
  append_json_members(out, row);
  append_json_members(out, file);
  out[start] = '{';  // the first member's comma
  out += '}';
}

nlohmann::ordered_json ArtifactRecord::to_value() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  add_json_members(o, row);
  add_json_members(o, file);
  return o;
}

nlohmann::ordered_json artifact_to_json(const ArtifactRecord& record) { return record.to_value(); }

std::string artifact_json_text(const ArtifactRecord& record) {
  std::string out;
  record.write(out);
  return out;
}

namespace {

// The project a stored path names now: its canonical root when the folder can be resolved, and
// the key of that root, else of the stored text. Blocks on the file system.
SessionProject project_of(std::string stored_path) {
  SessionProject project;
  project.project_path = std::move(stored_path);
  if (auto root = pf::canonical_project_root(project.project_path)) project.canonical_root = std::move(*root);
  project.project_key = project.canonical_root ? project_key(project.canonical_root->string())
                                               : project_key(project.project_path);
  return project;
}

}  // namespace

Task<Result<SessionProject>> resolve_session_project(const ArtifactServices& s,
                                                     std::string session_id) {
  auto stored = co_await s.db->run([id = std::move(session_id)](db::Connection& conn) {
    return session_project_path(conn, id);
  });
  if (!stored) co_return std::move(stored).error();
  co_return co_await s.runtime->blocking(
      [path = std::move(*stored)]() mutable { return project_of(std::move(path)); });
}

Result<std::string> validate_artifact_title(std::string_view title) {
  const std::string_view trimmed = trim(title);
  const std::size_t chars = char_count(trimmed);
  if (chars < 1 || chars > kMaxTitleChars) return plain(kTitleLength);
  return std::string(trimmed);
}

Status validate_artifact_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return plain(kOnlyMarkdown);
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return plain(kOnlyMarkdown);
  if (!equals_ignore_ascii_case(ext, "md") && !equals_ignore_ascii_case(ext, "markdown"))
    return plain(kOnlyMarkdown);
  return {};
}

Result<std::string> normalize_artifact_path(std::string_view relative_path) {
  auto normalized = pf::normalize_relative_project_path(relative_path);
  if (!normalized) return std::move(normalized).error();
  std::string text = slashes(normalized->string());
  if (is_blank(text)) return plain(kPathEmpty);
  if (Status s = validate_artifact_extension(text); !s) return std::move(s).error();
  return text;
}

namespace {

// Steps 4 to 8 of a registration, once the session's project has a canonical root: the path,
// the file as the reader finds it beneath the root, the stored path and the title.
Result<ArtifactRegistration> check_registration(const SessionProject& project,
                                                const std::string& relative_path,
                                                const std::string& title) {
  auto normalized = normalize_artifact_path(relative_path);
  if (!normalized) return std::move(normalized).error();
  auto read = pf::read_project_file(project.canonical_root->string(), *normalized);
  if (!read) return plain(kFileUnavailable);
  if (read->entry.kind == pf::ProjectFileKind::directory) return plain(kPathNotFile);
  if (read->too_large || read->entry.kind == pf::ProjectFileKind::large) return plain(kFileTooLarge);
  if (read->binary || !read->content) return plain(kNotMarkdownText);
  // A name that is not UTF-8 could not be stored as the exact path it is.
  if (read->entry.raw_path) return plain(kFileUnavailable);
  // Where the file really is: a link named like Markdown that leads to another kind of file
  // is refused here.
  std::string stored = slashes(read->entry.path);
  if (Status s = validate_artifact_extension(stored); !s) return std::move(s).error();
  auto checked_title = validate_artifact_title(title);
  if (!checked_title) return std::move(checked_title).error();
  ArtifactRegistration reg;
  reg.project_path = project.project_path;
  reg.project_key = project.project_key;
  reg.relative_path = std::move(stored);
  reg.title = std::move(*checked_title);
  reg.canonical_root = *project.canonical_root;
  return reg;
}

}  // namespace

Task<Result<ArtifactRegistration>> register_artifact(const ArtifactServices& s,
                                                     std::string session_id,
                                                     std::optional<ExpectedProject> expected,
                                                     std::string relative_path, std::string title,
                                                     ArtifactRole role) {
  auto project = co_await resolve_session_project(s, session_id);
  if (!project) co_return std::move(project).error();
  if (expected && (project->project_key != expected->key || !project->canonical_root ||
                   *project->canonical_root != fs::path(expected->path)))
    co_return plain(kOwningProjectChanged);
  if (!project->canonical_root) co_return plain(kProjectUnavailable);
  auto reg = co_await s.runtime->blocking(
      [project = std::move(*project), relative_path = std::move(relative_path),
       title = std::move(title)]() { return check_registration(project, relative_path, title); });
  if (!reg) co_return std::move(reg).error();
  reg->role = std::string(role_text(role));
  reg->origin_session_id = std::move(session_id);
  co_return std::move(*reg);
}

namespace {

// The state of one stored file below a project root opened once for all the files of a call.
// The reader's own rules decide (resolved beneath the root, links that leave it refused, at
// most 1 MiB + 1 bytes read, a FIFO or device never opened); only the revision, which no state
// needs, is not computed.
ArtifactRecord file_state(ArtifactRow row, const fs::path& canonical_root,
                          const pf::ProjectRoot* opened) {
  if (opened) {
    auto read = pf::read_beneath(*opened, row.relative_path, {pf::kMaxTextBytes, {}});
    if (read) {
      if (read->type == pf::EntryType::directory || read->too_large) return record_of(std::move(row), kUnreadable, kNoLongerMarkdown);
      if (read->type == pf::EntryType::regular) {
        if (pf::has_binary_prefix(read->bytes)) return record_of(std::move(row), kUnreadable, kNoLongerMarkdown);
        if (is_valid_utf8(read->bytes)) return record_of(std::move(row), kAvailable, std::nullopt);
      }
    }
  }
  // The reader refused what it cannot resolve inside the project or read; whether something is
  // there at all decides between missing and unsafe. The stored path is normalised first so
  // that a damaged row can never make this look outside the project's folder.
  auto normalized = pf::normalize_relative_project_path(row.relative_path);
  if (!normalized) return record_of(std::move(row), kUnreadable, kFileUnsafe);
  std::error_code ec;
  (void)fs::status(pf::join_project_path(canonical_root, *normalized), ec);
  if (ec) return record_of(std::move(row), kMissing, kFileMissing);
  return record_of(std::move(row), kUnreadable, kFileUnsafe);
}

std::vector<ArtifactRecord> file_states(std::vector<ArtifactRow> rows,
                                        const std::optional<fs::path>& canonical_root) {
  std::vector<ArtifactRecord> out;
  out.reserve(rows.size());
  if (!canonical_root) {
    for (ArtifactRow& row : rows) out.push_back(record_of(std::move(row), kMissing, kProjectDirUnavailable));
    return out;
  }
  auto opened = pf::open_project_root(*canonical_root);
  for (ArtifactRow& row : rows)
    out.push_back(file_state(std::move(row), *canonical_root, opened ? &*opened : nullptr));
  return out;
}

}  // namespace

ArtifactRecord artifact_availability(const ArtifactRow& row,
                                     const std::optional<fs::path>& canonical_root) {
  return std::move(file_states({row}, canonical_root).front());
}

Task<Result<std::optional<ArtifactRecord>>> store_artifact_registration_if(
    const ArtifactServices& s, ArtifactRegistration registration,
    std::function<bool()> still_current) {
  fs::path root = registration.canonical_root;
  auto stored = co_await s.db->run(
      [reg = std::move(registration), still_current = std::move(still_current)](
          db::Connection& conn) -> Result<std::optional<ArtifactRow>> {
        if (still_current && !still_current()) return std::optional<ArtifactRow>();
        auto row = upsert_artifact(conn, reg);
        if (!row) return std::move(row).error();
        return std::optional<ArtifactRow>(std::move(*row));
      });
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<ArtifactRecord>();
  co_return std::optional<ArtifactRecord>(co_await s.runtime->blocking(
      [row = std::move(**stored), root = std::move(root)]() {
        return artifact_availability(row, root);
      }));
}

Task<Result<ArtifactRecord>> store_artifact_registration(const ArtifactServices& s,
                                                         ArtifactRegistration registration) {
  auto stored = co_await store_artifact_registration_if(s, std::move(registration), {});
  if (!stored) co_return std::move(stored).error();
  co_return std::move(**stored);
}

Task<Result<std::vector<ArtifactRecord>>> list_session_artifacts(const ArtifactServices& s,
                                                                 std::string session_id) {
  // The rows are keyed by the canonical root, which only the file system can tell. A stored
  // project path is usually that root already, so the rows of its own key are read together
  // with the path, and the blocking job that resolves the root goes on to the files when the
  // key holds: one trip to each thread instead of two. A path that resolves to another key is
  // listed again under that key.
  struct Stored {
    std::string path;
    std::string key;
    std::vector<ArtifactRow> rows;
  };
  auto stored = co_await s.db->run([id = std::move(session_id)](db::Connection& conn) -> Result<Stored> {
    auto path = session_project_path(conn, id);
    if (!path) return std::move(path).error();
    Stored out{std::move(*path), {}, {}};
    out.key = project_key(out.path);
    auto rows = list_artifacts(conn, out.key);
    if (!rows) return std::move(rows).error();
    out.rows = std::move(*rows);
    return out;
  });
  if (!stored) co_return std::move(stored).error();
  struct Pass {
    SessionProject project;
    std::optional<std::vector<ArtifactRecord>> records;  // none: the rows were of another key
  };
  // One blocking job reads the files one after another, in the listing's order.
  auto pass = co_await s.runtime->blocking([stored = std::move(*stored)]() mutable {
    Pass out{project_of(std::move(stored.path)), std::nullopt};
    if (out.project.project_key == stored.key)
      out.records = file_states(std::move(stored.rows), out.project.canonical_root);
    return out;
  });
  if (pass.records) co_return std::move(*pass.records);
  auto rows = co_await s.db->run([key = pass.project.project_key](db::Connection& conn) {
    return list_artifacts(conn, key);
  });
  if (!rows) co_return std::move(rows).error();
  co_return co_await s.runtime->blocking(
      [rows = std::move(*rows), root = std::move(pass.project.canonical_root)]() mutable {
        return Result<std::vector<ArtifactRecord>>(file_states(std::move(rows), root));
      });
}

Task<Result<ArtifactRecord>> open_session_artifact(const ArtifactServices& s,
                                                   std::string session_id,
                                                   std::string artifact_id) {
  auto project = co_await resolve_session_project(s, std::move(session_id));
  if (!project) co_return std::move(project).error();
  auto row = co_await s.db->run(
      [id = std::move(artifact_id), key = project->project_key](db::Connection& conn) {
        return get_artifact(conn, id, key);
      });
  if (!row) co_return std::move(row).error();
  if (!*row) co_return plain(kUnavailableForProject);
  co_return co_await s.runtime->blocking(
      [row = std::move(**row), root = std::move(project->canonical_root)]() {
        return Result<ArtifactRecord>(artifact_availability(row, root));
      });
}

Task<Result<bool>> mark_artifact_opened(const ArtifactServices& s, std::string session_id,
                                        std::string relative_path) {
  auto project = co_await resolve_session_project(s, std::move(session_id));
  if (!project) co_return std::move(project).error();
  auto normalized = pf::normalize_relative_project_path(relative_path);
  if (!normalized) co_return std::move(normalized).error();
  std::string path = slashes(normalized->string());
  if (path.empty()) co_return false;
  auto id = co_await s.db->run(
      [key = project->project_key, path = std::move(path)](db::Connection& conn) {
        return record_artifact_opened(conn, key, path, artifact_now());
      });
  if (!id) co_return std::move(id).error();
  if (!*id) co_return false;
  emit_artifacts_changed(s.events, project->project_key, **id);
  co_return true;
}

void emit_artifacts_changed(EventSink* events, std::string_view project_key,
                            std::string_view artifact_id) {
  if (!events) return;
  const ArtifactChangedPayload payload{std::string(project_key), std::string(artifact_id)};
  Status sent = events->emit_to(kMainWindowLabel, kArtifactsChangedEvent, json_record_text(payload));
  if (!sent)
    log_target("corvane::artifacts")
        ->warn("Failed to deliver Artifact change event error={}", sent.error().text());
}

}  // namespace corvane::services::artifacts
