/*
 * Turns the enabled MCP servers, skills and plugins into SHA-256 texts. The rows are gathered on a
 * database connection first; the file side then drops resources without a folder and walks the
 * metadata of the rest, and the coroutines chain both halves across threads. Each tree goes into a
 * digest of its own, whose hex text is fed to the digest of its list. The order and the bytes fed
 * decide the result, so a change to either alters the fingerprints. The RuntimeWork passed along
 * carries cancellation and the read counters.
 */
#include "services/extensions/runtime_fingerprint.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/resource_timing.h"
#include "platform/real_path.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kResourceDiagnosticLimit = 64;

// Made once per process, so labels built with it agree within one run of the program and differ
// from those of the next.
const std::string& resource_label_salt() {
  static const std::string salt = new_uuid_v4();
  return salt;
}

// Folds ASCII letters only. "Beta" and "alpha" become "beta" and "alpha", so alpha is walked
// first, where plain byte order would put "Beta" first.
std::string sort_key(const fs::path& entry) {
  std::string key = from_utf8_lossy(entry.filename().native());
  for (char& c : key) c = ascii_lower(c);
  return key;
}

// Appends the records of `path` and everything below it. Links are never entered. With
// `directory_walked`, it tells whether `path` itself was walked as a directory.
StepStatus hash_resource_tree(const fs::path& root, const fs::path& path, Digest& digest,
                              RuntimeWork& work, bool* directory_walked = nullptr) {
  if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
  struct stat st {};
  // lstat describes a link itself. With stat a link would look like its target, and the link
  // branch below would never be taken.
  if (::lstat(path.c_str(), &st) != 0)
    return StepError::os("Failed to read the attributes of " + path.string(), errno);
  // Recursive calls pass no pointer, so the answer stays that of the top path.
  if (directory_walked) *directory_walked = S_ISDIR(st.st_mode);
  work.add_nodes(1);
  work.add_metadata_reads(1);
  work.mark_progress();
  // The path below the root ("" for the root itself), with "/" between names.
  if (path != root) digest.update(from_utf8_lossy(path.lexically_relative(root).native()));
  // A link ends here with its path, a word and its resolved target, so a loop of links cannot make
  // the walk endless. A dangling link is no error: it adds the word without a target.
  if (S_ISLNK(st.st_mode)) {
    digest.update("reference");
    std::error_code ec;
    fs::path target = platform::real_path(path, ec);
    if (!ec) digest.update(from_utf8_lossy(target.native()));
    return {};
  }
  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    digest.update("directory");
  } else {
    digest.update("file");
    feed_u64(digest, static_cast<std::uint64_t>(st.st_size));
  }
  // A directory's time changes when an entry is added to it or removed from it; it has no size
  // record, only files do.
  feed_mtime(digest, st);
  if (!directory) return {};
  auto entries = read_dir_cancellable(work, path);
  if (!entries) return std::move(entries).error();
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(entries->size());
  // std::move is only a cast, and the pair is built after both arguments are ready, so sort_key
  // still reads the full path.
  for (auto& e : *entries) keyed.emplace_back(sort_key(e), std::move(e));
  // Gives names that differ by more than ASCII case a fixed order, whatever order the directory
  // lists them in.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, entry] : keyed)
    if (auto s = hash_resource_tree(root, entry, digest, work); !s) return s;
  return {};
}

std::uint64_t elapsed_ms(TimePoint since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

}  // namespace

void feed_u64(Digest& d, std::uint64_t v) {
  char bytes[8];
  // Lowest byte first on any machine: 258 becomes 2, 1 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  d.update(std::string_view(bytes, 8));
}

void feed_u32(Digest& d, std::uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  d.update(std::string_view(bytes, 4));
}

void feed_mtime(Digest& d, const struct stat& st) {
  // A negative time would wrap to a huge value in the unsigned cast. Both branches feed twelve
  // bytes, so the record keeps its length.
  if (st.st_mtim.tv_sec < 0) {
    feed_u64(d, 0);
    feed_u32(d, 0);
    return;
  }
  feed_u64(d, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  feed_u32(d, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}


StepResult<std::string> compute_resource_hash(const std::vector<RuntimeResourceRef>& refs,
                                              RuntimeWork& work,
                                              const DiagnosticContext& diagnostics,
                                              WalkedFolders* walked) {
  // The counter belongs to the whole RuntimeWork and may already be above zero, so reads are
  // reported as differences: 40 here and 55 at the end give 15.
  const std::uint64_t reads_at_start = work.metadata_reads();
  Digest outer(Digest::Algorithm::sha256);
  if (walked) {
    walked->clear();
    walked->resize(refs.size());
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const RuntimeResourceRef& ref = refs[i];
    if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
    const TimePoint started = SteadyClock::now();
    const std::uint64_t reads = work.metadata_reads();
    // The id goes in before any outcome, so a resource without a folder still counts in the
    // digest.
    outer.update(ref.id);
    if (!ref.storage_path) {
      outer.update("missing-storage-path");
    } else {
      const fs::path given(*ref.storage_path);
      std::error_code ec;
      // A failure here does not end the hash: the stored text is fed instead, and the stat below
      // decides whether the folder is missing.
      fs::path canonical = platform::real_path(given, ec);
      outer.update(from_utf8_lossy(ec ? given.native() : canonical.native()));
      if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
      struct stat st {};
      // stat follows links, so a storage path that is itself a link counts when its target exists.
      // Any failure of this call is fed as missing and the list goes on, while a failure inside
      // the tree ends the whole hash.
      if (::stat(given.c_str(), &st) != 0) {
        outer.update(sha256_hex("missing"));
      } else {
        if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
        // Resolved once already; only a folder that appeared after that is resolved again.
        if (ec) canonical = platform::real_path(given, ec);
        if (ec)
          return StepError::os("Runtime resource is unavailable: " + given.string(), ec.value());
        Digest tree(Digest::Algorithm::sha256);
        bool directory = false;
        if (auto s = hash_resource_tree(canonical, canonical, tree, work, &directory); !s)
          return std::move(s).error();
        outer.update(to_hex(tree.finish()));
        // A file leaves its slot empty, which makes fill_runtime_view check that path itself.
        if (walked && directory) (*walked)[i] = std::move(canonical);
      }
    }
    // With 70 refs all are hashed, the first 64 get a record and the summary reports 6 omitted.
    if (i < kResourceDiagnosticLimit)
      record_connection_diagnostic_unredacted(
          diagnostics, "resource_hash",
          {{"elapsed_ms", elapsed_ms(started)},
           {"metadata_reads", work.metadata_reads() - reads},
           {"resource", path_fingerprint(resource_label_salt() + ":" + ref.id)}});
  }
  // Reached only when the whole list was hashed; a cancelled or failed run returns earlier without
  // a summary.
  record_connection_diagnostic_unredacted(
      diagnostics, "resource_hash_summary",
      {{"metadata_reads", work.metadata_reads() - reads_at_start},
       {"omitted_resources",
        refs.size() > kResourceDiagnosticLimit ? refs.size() - kResourceDiagnosticLimit : 0},
       {"resources", refs.size()}});
  return to_hex(outer.finish());
}

StepResult<std::string> compute_skill_resource_hash(const RuntimeResourceSet& set,
                                                    RuntimeWork& work,
                                                    const DiagnosticContext& diagnostics,
                                                    WalkedFolders* walked) {
  auto digest = compute_resource_hash(set.skills, work, diagnostics, walked);
  // Without legacy ids the plain digest is the result. With them it is wrapped, so the same skills
  // give another text once one of them counts as legacy. The ids come from a std::set and are
  // already in ascending order.
  if (!digest || set.legacy_project_skill_ids.empty()) return digest;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : set.legacy_project_skill_ids) ids.push_back(from_utf8_lossy(id));
  return sha256_hex(dump_compact(nlohmann::json::array({*digest, std::move(ids)})));
}

std::string mcp_servers_digest(const std::vector<McpServerConfig>& servers) {
  // Disabled servers are left out, so editing one does not change the digest. The pointers refer
  // into `servers` and are not kept after the return.
  std::vector<const McpServerConfig*> enabled;
  for (const auto& s : servers)
    if (s.enabled) enabled.push_back(&s);
  std::stable_sort(enabled.begin(), enabled.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto* s : enabled) list.push_back(nlohmann::json::array({s->id, s->spec}));
  return sha256_hex(dump_compact(list));
}

std::string fingerprint_of_parts(const RuntimeFingerprintParts& parts) {
  return sha256_hex(parts.mcp + ":" + parts.skills + ":" + parts.plugins);
}

Result<StoredRuntimeResources> read_runtime_resources(db::Connection& conn, const std::filesystem::path& skills_dir) {
  // Both reads share one connection, and only a digest of the servers leaves it, not their
  // configurations.
  auto servers = db::query_mcp_servers(conn);
  if (!servers) return std::move(servers).error();
  auto listed = list_enabled_runtime_resources(conn, skills_dir);
  if (!listed) return std::move(listed).error();
  return StoredRuntimeResources{mcp_servers_digest(*servers), std::move(*listed)};
}

Result<RuntimeFingerprintParts> hash_runtime_resources(StoredRuntimeResources stored, RuntimeWork& work,
                                                       const DiagnosticContext& diagnostics,
                                                       ResourceTimingGuard stage) {
  ScopedDiagnosticContext scope(diagnostics);
  auto kept = retain_existing_resource_dirs(std::move(stored.set), work);
  if (!kept) return std::move(kept).error().error;
  // The stage was started in runtime_fingerprint_parts, so it covers the database read and the
  // folder check but not the hashing below.
  std::move(stage).complete();
  record_connection_diagnostic_unredacted(
      diagnostics, "resource_scale", {{"plugins", kept->plugins.size()}, {"skills", kept->skills.size()}});
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  auto skills = compute_skill_resource_hash(*kept, work, diagnostics);
  if (!skills) return std::move(skills).error().error;
  auto plugins = compute_resource_hash(kept->plugins, work, diagnostics);
  if (!plugins) return std::move(plugins).error().error;
  work.mark_progress();
  // Catches a cancellation that came during the last tree, so it gives an error and not a
  // fingerprint.
  if (work.cancelled()) return RuntimeWork::cancelled_error();
  RuntimeFingerprintParts parts;
  parts.mcp = std::move(stored.mcp);
  parts.skills = std::move(*skills);
  parts.plugins = std::move(*plugins);
  return parts;
}

Task<Result<RuntimeFingerprintParts>> runtime_fingerprint_parts(Runtime& runtime, Database& db,
                                                                std::shared_ptr<RuntimeWork> work,
                                                                DiagnosticContext diagnostics) {
  // The blocking job dereferences `work`, so a null pointer is replaced before it is captured.
  if (!work) work = std::make_shared<RuntimeWork>();
  auto root = app_claude_dir();
  if (!root) co_return std::move(root).error();
  // The servers and the enabled resources in one database job, the folders and their hashes in
  // one blocking job: a send's configuration check waits on each hand-over between threads.
  auto stage = start_stage_timing(ResourcePreparationPhase::enabled_resources, diagnostics);
  auto stored = co_await db.run([skills_dir = *root / "skills"](db::Connection& conn) {
    return read_runtime_resources(conn, skills_dir);
  });
  if (!stored) co_return std::move(stored).error();
  // The job holds its own shared pointer to `work`, which therefore lives until the hashing ends.
  co_return co_await runtime.blocking([stored = std::move(*stored), work, diagnostics,
                                       stage = std::move(stage)]() mutable -> Result<RuntimeFingerprintParts> {
    return hash_runtime_resources(std::move(stored), *work, diagnostics, std::move(stage));
  });
}

Task<Result<std::string>> compute_runtime_fingerprint(Runtime& runtime, Database& db,
                                                      std::shared_ptr<RuntimeWork> work,
                                                      DiagnosticContext diagnostics) {
  auto parts = co_await runtime_fingerprint_parts(runtime, db, std::move(work), std::move(diagnostics));
  if (!parts) co_return std::move(parts).error();
  co_return fingerprint_of_parts(*parts);
}

}  // namespace corvane::services::extensions
