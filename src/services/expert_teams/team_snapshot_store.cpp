/*
 * Previews a team package folder, copies it into a store folder named by its id, version and
 * content digest, and reads it back after checking that digest again. An import repeats the
 * preview, compares its digest with the one the caller passes, builds the copy in a staging folder
 * beside the final place and renames it in once its marker is written. Loading rescans the whole
 * folder, so the import and the catalog reader share one test of validity. Errors are returned as
 * values, and the lasting state is on disk.
 */
#include "services/expert_teams/team_snapshot_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/hash.h"
#include "core/os_error.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "platform/unique_fd.h"

namespace corvane::services::expert_teams {

namespace fs = std::filesystem;

namespace {

TeamError store_error(std::string_view m) { return TeamError{std::string(m), {}}; }

// A digest is exactly 64 characters of 0-9 and a-f. Upper case is refused, so one digest cannot
// name two folders, and no separator or dot can reach the path built from it.
bool is_lower_hex_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// Six random bytes each pick one of 62 letters or digits by remainder: byte 65 gives 65 % 62 = 3,
// the letter d. The name may collide, since the caller retries when mkdir finds it taken.
// remove_stale_staging matches this prefix, so the two must change together.
std::string staging_name() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string bytes = random_bytes(6);
  std::string out = ".import-";
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

// The digest is the marker's whole content, without a newline, because the loader expects exactly
// 64 bytes. O_EXCL turns an existing marker into an error, and fsync pushes the bytes to disk
// before the caller renames the folder into place.
TeamStatus write_marker(const fs::path& file, const std::string& digest) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return store_error(os_error_text(errno));
  if (::write(fd.get(), digest.data(), digest.size()) != static_cast<ssize_t>(digest.size()))
    return store_error(os_error_text(errno));
  if (::fsync(fd.get()) != 0) return store_error(os_error_text(errno));
  return {};
}

// Renames a folder to the place of another only when nothing is there.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  // The errno is returned as a value, so a caller's cleanup cannot overwrite it. A plain rename
  // would replace an empty folder at the target; this flag gives EEXIST instead.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Adds one warning that joins the names of the connections whose required flag matches, or nothing
// when there are none. Names A and B become "label：A、B；consequence。".
void append_connection_line(std::vector<std::string>& out, const TeamDefinition& d, bool required,
                            std::string_view label, std::string_view consequence) {
  std::vector<std::string> names;
  for (const auto& c : d.connections)
    if (c.required == required) names.push_back(c.name);
  if (names.empty()) return;
  out.push_back(std::string(label) + "：" + join(names, "、") + "；" + std::string(consequence) + "。");
}

// Starting from an explicit object makes an empty map come out as {} and not null.
nlohmann::ordered_json string_map(const std::map<std::string, std::string>& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

AsyncMutex& team_import_lock() {
  static AsyncMutex lock;
  return lock;
}

nlohmann::ordered_json preview_value(const TeamPreview& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["sourcePath"] = p.source_path;
  o["digest"] = p.digest;
  o["definition"] = team_definition_value(p.definition);
  o["warnings"] = p.warnings;
  return o;
}

nlohmann::ordered_json import_result_value(const TeamImportResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["id"] = r.snapshot.id;
  s["version"] = r.snapshot.version;
  s["digest"] = r.snapshot.digest;
  o["snapshot"] = std::move(s);
  o["skillBindings"] = string_map(r.skill_bindings);
  o["resourceBindings"] = string_map(r.resource_bindings);
  o["warnings"] = r.warnings;
  return o;
}

nlohmann::ordered_json catalog_value(const TeamSnapshotCatalog& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["definition"] = team_definition_value(c.definition);
  o["resourceBindings"] = string_map(c.resource_bindings);
  return o;
}

TeamSnapshotStore::TeamSnapshotStore(fs::path claude_dir) : claude_dir_(std::move(claude_dir)) {}

// Builds the path without touching the disk. The three parts are checked before the join because
// each becomes a folder name under the store root.
TeamResult<fs::path> TeamSnapshotStore::team_snapshot_dir(const ExpertResourceSnapshot& id) const {
  if (!is_valid_team_key(id.id) || !is_valid_team_key(id.version) || !is_lower_hex_digest(id.digest))
    return store_error(kSnapshotIdentityInvalid);
  return store_root() / id.id / id.version / id.digest;
}

TeamResult<fs::path> TeamSnapshotStore::load_team_snapshot(const ExpertResourceSnapshot& id) const {
  auto dir = team_snapshot_dir(id);
  if (!dir) return dir;
  // Checks the digest, version and id folders and the store root, so a link at any of these four
  // levels is refused before the marker is read.
  for (const fs::path& p : {*dir, dir->parent_path(), dir->parent_path().parent_path(), store_root()})
    if (auto st = ensure_plain_material_entry(p); !st) return std::move(st).error();
  const fs::path marker = *dir / kReadyMarker;
  auto st = ensure_plain_material_entry(marker);
  if (!st) return std::move(st).error();
  if (st->st_size != 64 || !S_ISREG(st->st_mode)) return store_error(kSnapshotBroken);
  // The entry may change between the check above and this open: O_NOFOLLOW refuses a link put
  // there, and O_NONBLOCK keeps a pipe from hanging the open.
  platform::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return store_error(os_error_text(errno));
  char buf[64];
  if (::read(fd.get(), buf, sizeof buf) != 64) return store_error(kSnapshotBroken);
  if (std::string_view(buf, 64) != id.digest) return store_error(kSnapshotBroken);
  // The marker only records what the copy was; this rescan shows what it is now. The flag is true
  // for a finished snapshot, while sources and staging folders, scanned before a marker is
  // written, pass false. Both modes must give the same digest for the same materials, or no import
  // could pass its final load.
  auto digest = scan_team_materials(*dir, true);
  if (!digest) return std::move(digest).error();
  if (*digest != id.digest) return store_error(kSnapshotBroken);
  return dir;
}

std::map<std::string, std::string> TeamSnapshotStore::resource_bindings(const fs::path& snapshot_dir,
                                                                        const TeamDefinition& d) const {
  std::map<std::string, std::string> out;
  for (const auto& r : d.resources) out[r.key] = display_path(snapshot_dir) + "/" + r.path;
  return out;
}

TeamResult<TeamSnapshotCatalog> TeamSnapshotStore::read_team_snapshot_catalog(const ExpertResourceSnapshot& id) const {
  auto dir = load_team_snapshot(id);
  if (!dir) return std::move(dir).error();
  auto d = parse_team_definition(*dir);
  if (!d) return std::move(d).error();
  TeamSnapshotCatalog c;
  // Must run before the definition is moved out on the next line, since it reads the resources
  // from it.
  c.resource_bindings = resource_bindings(*dir, *d);
  c.definition = std::move(*d);
  return c;
}

TeamResult<std::vector<TeamAsset>> TeamSnapshotStore::read_team_snapshot_skills(const ExpertResourceSnapshot& id) const {
  auto dir = load_team_snapshot(id);
  if (!dir) return std::move(dir).error();
  auto d = parse_team_definition(*dir);
  if (!d) return std::move(d).error();
  return std::move(d->skills);
}

TeamResult<fs::path> TeamSnapshotStore::find_team_work_method(const ExpertResourceSnapshot& id,
                                                              const std::string& skill_key) const {
  auto dir = team_snapshot_dir(id);
  if (!dir) return dir;
  auto d = parse_team_definition(*dir);
  if (!d) return std::move(d).error();
  for (const auto& s : d->skills) {
    if (s.key != skill_key) continue;
    auto rel = validate_package_relative_path(s.path);
    if (!rel) return std::move(rel).error();
    return (*dir / *rel).parent_path();
  }
  return store_error("快照中没有此工作方法");
}

TeamResult<TeamPreview> TeamSnapshotStore::inspect_team_directory(const std::string& source_path) const {
  if (source_path.empty()) return store_error("请选择包含 team.json 的专家团目录");
  // Runs on the path as given, because canonical resolves links and would hide that the chosen
  // folder is one.
  if (auto st = ensure_plain_material_entry(source_path); !st) return std::move(st).error();
  std::error_code ec;
  const fs::path canonical = fs::canonical(source_path, ec);
  if (ec) return TeamError::with_cause("专家团目录不存在", ec.message());
  auto digest = scan_team_materials(canonical, false);
  if (!digest) return std::move(digest).error();
  auto d = parse_team_definition(canonical);
  if (!d) return std::move(d).error();
  TeamPreview p;
  p.source_path = display_path(canonical);
  p.digest = std::move(*digest);
  p.warnings = d->warnings;
  append_connection_line(p.warnings, *d, true, "必要连接", "缺失会阻止团队运行");
  append_connection_line(p.warnings, *d, false, "可选连接", "缺失时仍可分析本地资料");
  if (!d->connections.empty())
    p.warnings.push_back(
        "连接声明需显式映射本机已有连接，并为实际使用连接的总管或成员单独授权；成员直接使用连接需开启成员执行，"
        "授权不会自动授予其他角色。映射、授权不代表实际加载、取数或企业业务验收通过。");
  // Moved last, as the warnings above still read the connections.
  p.definition = std::move(*d);
  return p;
}

TeamResult<TeamImportResult> TeamSnapshotStore::import_locked(const std::string& source_path,
                                                              const std::string& expected_digest) const {
  auto preview = inspect_team_directory(source_path);
  if (!preview) return std::move(preview).error();
  // Ties the import to the content the caller previewed: any change to the digest since then stops
  // it before the store is touched.
  if (preview->digest != expected_digest) return store_error("源资料在预览后发生变化，请重新预览；当前草稿未更改");
  const ExpertResourceSnapshot id{preview->definition.id, preview->definition.version, preview->digest};
  auto snapshot_dir = team_snapshot_dir(id);
  if (!snapshot_dir) return std::move(snapshot_dir).error();
  const fs::path version_dir = snapshot_dir->parent_path();

  // Every existing folder from the version folder up to the agent configuration root must be a
  // plain folder: a store reached through a link is refused. Above that root (the home folder,
  // which may itself be a link to another volume) is the user's own business.
  for (fs::path p = version_dir;; p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec))
      if (auto st = ensure_plain_material_entry(p); !st) return std::move(st).error();
    // Ends at the configuration root, or where a path is its own parent, which keeps the loop
    // finite if that root is never met.
    if (p == claude_dir_ || p == p.parent_path()) break;
  }
  {
    std::error_code ec;
    fs::create_directories(version_dir, ec);
    if (ec) return store_error(ec.message());
  }

  // A valid snapshot with this identity is reused without copying. Any load failure, be it a
  // missing folder or a damaged one, leads to a rebuild.
  if (!load_team_snapshot(id)) {
    fs::path staging;
    for (;;) {
      // Staging sits in the version folder so that the final rename stays within one file system
      // and publishes the copy in one step.
      staging = version_dir / staging_name();
      if (::mkdir(staging.c_str(), 0755) == 0) break;
      if (errno != EEXIST) return store_error(os_error_text(errno));
    }
    // Every error after the mkdir must go through this helper, or the staging folder stays behind.
    auto fail = [&](TeamError e) -> TeamError {
      (void)platform::remove_tree(staging);
      return e;
    };
    if (auto r = copy_team_materials(preview->source_path, staging); !r) return fail(std::move(r).error());
    // The source can change while it is being copied, so the digest is taken again from the copy
    // itself.
    auto copied = scan_team_materials(staging, false);
    if (!copied) return fail(std::move(copied).error());
    if (*copied != expected_digest) return fail(store_error("复制期间源资料发生变化，请重新预览"));
    if (auto d = parse_team_definition(staging); !d) return fail(std::move(d).error());
    // Written after the copy has passed its digest and definition checks, so a marker stands for a
    // complete copy.
    if (auto r = write_marker(staging / kReadyMarker, expected_digest); !r) return fail(std::move(r).error());
    struct stat st {};
    // Something that failed to load holds the final name. It is renamed aside rather than deleted,
    // which frees the name for the rename below, where an existing target is an error.
    if (::lstat(snapshot_dir->c_str(), &st) == 0) {
      if (auto ok = ensure_plain_material_entry(*snapshot_dir); !ok) return fail(std::move(ok).error());
      const fs::path aside = version_dir / (".damaged-" + new_uuid_v4());
      if (int err = rename_no_replace(*snapshot_dir, aside); err != 0) return fail(store_error(os_error_text(err)));
    }
    if (int err = rename_no_replace(staging, *snapshot_dir); err != 0)
      return fail(TeamError::with_cause("无法完成资料快照，请重试保存；草稿不变", os_error_text(err)));
  }
  if (auto opened = load_team_snapshot(id); !opened) return std::move(opened).error();

  TeamImportResult result;
  result.snapshot = id;
  // Skill key "research" is bound to "team:research".
  for (const auto& s : preview->definition.skills) result.skill_bindings[s.key] = "team:" + s.key;
  result.resource_bindings = resource_bindings(*snapshot_dir, preview->definition);
  result.warnings = std::move(preview->warnings);
  return result;
}

Task<TeamResult<TeamImportResult>> TeamSnapshotStore::import_team_snapshot(Runtime& runtime, std::string source_path,
                                                                           std::string expected_digest) const {
  // No lock is ever left poisoned: the guard is released on every path, so the "unusable
  // lock" failure of a crashed holder cannot arise here.
  auto guard = co_await team_import_lock().lock();
  // The job owns copies of the store and both strings, so it refers to nothing in this coroutine.
  // The guard lives in the coroutine frame and is held until the job has finished.
  auto done = co_await runtime.blocking(
      [self = *this, source = std::move(source_path), digest = std::move(expected_digest)]()
          -> Result<TeamResult<TeamImportResult>> { return self.import_locked(source, digest); });
  // There are two layers of result: this one reports that the blocking job failed, the inner one
  // carries the import's own outcome.
  if (!done) co_return TeamError{done.error().text(), {}};
  co_return std::move(*done);
}

// Walks id and version folders to reach the level where staging folders are made. The prefix
// cannot tell a live import from an abandoned one, so this must not run beside an import. A
// missing store root simply ends the walk.
void TeamSnapshotStore::remove_stale_staging() const {
  std::error_code ec;
  for (auto id = fs::directory_iterator(store_root(), ec); !ec && id != fs::directory_iterator(); id.increment(ec)) {
    // is_directory follows links, so the second test is what keeps the walk inside the store.
    if (!id->is_directory(ec) || id->is_symlink(ec)) continue;
    for (auto ver = fs::directory_iterator(id->path(), ec); !ec && ver != fs::directory_iterator(); ver.increment(ec)) {
      if (!ver->is_directory(ec) || ver->is_symlink(ec)) continue;
      for (auto e = fs::directory_iterator(ver->path(), ec); !ec && e != fs::directory_iterator(); e.increment(ec))
        if (e->path().filename().string().starts_with(".import-")) (void)platform::remove_tree(e->path());
      // The enclosing loop tests the same error code, so a failure in one version folder must not
      // end the walk over the rest.
      ec.clear();
    }
    ec.clear();
  }
}

}  // namespace corvane::services::expert_teams
