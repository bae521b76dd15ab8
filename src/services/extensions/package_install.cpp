#include "services/extensions/package_install.h"

#include <system_error>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/builtin_sync.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/manifests.h"
#include "services/extensions/package_staging.h"
#include "services/extensions/resource_listing.h"
#include "services/extensions/source_leases.h"
#include "services/marketplace/installations.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;

Result<fs::path> store_folder(std::string_view kind) {
  auto root = app_claude_dir();
  if (!root) return std::move(root).error();
  return *root / (kind == "skill" ? "skills" : "plugins");
}

// True when `path` names something inside Corvane's own skill or plugin store (real paths
// compared component by component).
bool inside_own_store(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  for (std::string_view kind : {"skill", "plugin"}) {
    auto store = store_folder(kind);
    if (!store) continue;
    const fs::path own = fs::weakly_canonical(*store, ec);
    if (ec) continue;
    auto r = real.begin();
    bool under = true;
    for (auto o = own.begin(); o != own.end(); ++o, ++r)
      if (r == real.end() || *r != *o) {
        under = false;
        break;
      }
    if (under && r != real.end()) return true;
  }
  return false;
}

Result<void> stage_into_store(const fs::path& source, const fs::path& target) {
  auto staged = stage_package_directory(source, target);
  if (!staged) return fail(std::move(staged).error().error);
  return {};
}

// A fresh staging folder for one archive install; the archive's entries land only there.
Result<fs::path> archive_staging_folder(std::string_view prefix) {
  auto root = app_claude_dir();
  if (!root) return std::move(root).error();
  return *root / "tmp" / (std::string(prefix) + new_uuid_v4());
}

struct Unpacked {
  fs::path staging;
  ArchiveFormat format = ArchiveFormat::zip;
  fs::path root;
};

// Unpacks and finds the root; `markers` are tried in turn, the last one's error counts.
Result<Unpacked> unpack_package(const fs::path& archive, std::string_view prefix,
                                std::initializer_list<std::string_view> markers, fs::path& staging_out) {
  auto staging = archive_staging_folder(prefix);
  if (!staging) return std::move(staging).error();
  std::error_code ec;
  fs::create_directories(*staging, ec);
  if (ec) return fail_plain("Failed to create staging directory " + staging->string());
  staging_out = *staging;
  auto format = extract_archive(archive, *staging);
  if (!format) return std::move(format).error();
  Result<fs::path> root = fail_plain("");
  for (auto marker : markers) {
    root = find_package_root(*staging, marker);
    if (root) break;
  }
  if (!root) return std::move(root).error();
  return Unpacked{*staging, *format, std::move(*root)};
}

void remove_staging(const fs::path& staging) {
  if (staging.empty()) return;
  if (auto failed = platform::remove_tree(staging))
    log_target("extensions")->warn("Failed to remove archive staging folder path={} error={}", staging.string(),
                                   failed->error.text());
}

// The one skill install: read, check, copy into the store, register as the installer's.
Task<Result<ExtensionResource>> install_skill_into_store(Runtime& runtime, Database& db, fs::path source,
                                                         bool from_marketplace) {
  auto read = [source] { return read_skill_package(source); };
  auto manifest = co_await runtime.blocking(read);
  if (!manifest) co_return std::move(manifest).error();
  if (Status valid = validate_skill_manifest(*manifest); !valid) co_return std::move(valid).error();
  auto store = store_folder("skill");
  if (!store) co_return std::move(store).error();
  const fs::path target = *store / manifest->id;
  if (Status allowed = co_await ensure_not_builtin(db, "skill", manifest->id); !allowed)
    co_return std::move(allowed).error();
  auto stage = [source, target] { return stage_into_store(source, target); };
  if (auto staged = co_await runtime.blocking(stage); !staged) co_return std::move(staged).error();

  Status stored = co_await db.run([record = skill_resource_record(*manifest, target), from_marketplace](db::Connection& c) {
    return from_marketplace ? db::upsert_marketplace_resource(c, record) : db::upsert_local_resource(c, record);
  });
  if (!stored) co_return std::move(stored).error();
  co_return co_await get_skill_resource(db, manifest->id);
}

}  // namespace

Task<Result<ExtensionResource>> install_skill_from_directory(Runtime& runtime, Database& db, fs::path source) {
  co_return co_await install_skill_into_store(runtime, db, std::move(source), false);
}

Task<Result<ExtensionResource>> install_marketplace_skill(Runtime& runtime, Database& db, fs::path package_root) {
  co_return co_await install_skill_into_store(runtime, db, std::move(package_root), true);
}

Task<Result<PluginManifest>> install_plugin_from_directory(Runtime& runtime, Database& db, fs::path source) {
  auto read = [source] { return read_plugin_manifest(source); };
  auto manifest = co_await runtime.blocking(read);
  if (!manifest) co_return std::move(manifest).error();
  if (Status valid = validate_plugin_manifest(*manifest); !valid) co_return std::move(valid).error();
  auto store = store_folder("plugin");
  if (!store) co_return std::move(store).error();
  const fs::path target = *store / manifest->id;
  if (Status allowed = co_await ensure_not_builtin(db, "plugin", manifest->id); !allowed)
    co_return std::move(allowed).error();
  auto stage = [source, target] { return stage_into_store(source, target); };
  if (auto staged = co_await runtime.blocking(stage); !staged) co_return std::move(staged).error();
  if (Status stored = co_await db.upsert_local_resource(plugin_resource_record(*manifest, target)); !stored)
    co_return std::move(stored).error();
  co_return std::move(*manifest);
}

Task<Result<PluginArchiveInstall>> install_plugin_from_archive(Runtime& runtime, Database& db, fs::path archive) {
  auto staging = std::make_shared<fs::path>();
  auto unpack = [archive, staging] { return unpack_package(archive, "plugin-", {"plugin.json"}, *staging); };
  auto unpacked = co_await runtime.blocking(unpack);
  Result<PluginArchiveInstall> outcome = fail_plain("");
  if (!unpacked) {
    outcome = std::move(unpacked).error();
  } else {
    auto manifest = co_await install_plugin_from_directory(runtime, db, unpacked->root);
    if (!manifest)
      outcome = std::move(manifest).error();
    else
      outcome = PluginArchiveInstall{std::move(*manifest), unpacked->format,
                                     package_root_summary(unpacked->root, unpacked->staging)};
  }
  auto cleanup = [staging] { remove_staging(*staging); };
  co_await runtime.blocking(cleanup);
  co_return outcome;
}

Task<Result<ExtensionResource>> install_skill_from_archive(Runtime& runtime, Database& db, fs::path archive) {
  auto staging = std::make_shared<fs::path>();
  auto unpack = [archive, staging] {
    return unpack_package(archive, "skill-", {"skill.json", "SKILL.md"}, *staging);
  };
  auto unpacked = co_await runtime.blocking(unpack);
  Result<ExtensionResource> outcome = fail_plain("");
  if (!unpacked)
    outcome = std::move(unpacked).error();
  else
    outcome = co_await install_skill_from_directory(runtime, db, unpacked->root);
  auto cleanup = [staging] { remove_staging(*staging); };
  co_await runtime.blocking(cleanup);
  co_return outcome;
}

Task<Result<ExtensionResource>> set_resource_enabled(Database& db, const ResourceKindTexts& texts, std::string id,
                                                     bool enabled) {
  auto row = co_await db.get_extension_resource(id);
  if (!row) co_return std::move(row).error();
  if (!*row) co_return Error::plain(std::string(texts.not_found) + id);
  if ((*row)->kind != texts.kind) co_return Error::plain(std::string(texts.wrong_kind) + id);
  auto written = co_await db.set_extension_enabled(id, enabled);
  if (!written) co_return std::move(written).error();
  if (!*written) co_return Error::plain(std::string(texts.not_found) + id);
  co_return std::move(**written);
}

Task<UninstallOutcome> uninstall_resource(Runtime& runtime, Database& db, const ResourceKindTexts& texts,
                                          std::string id) {
  auto row = co_await db.get_extension_resource(id);
  if (!row) co_return UninstallOutcome{std::move(row).error()};
  if (!*row) co_return UninstallOutcome{Error::plain(std::string(texts.not_found) + id)};
  const ExtensionResourceRecord record = std::move(**row);
  if (record.kind != texts.kind) co_return UninstallOutcome{Error::plain(std::string(texts.wrong_kind) + id)};
  if (record.source == "builtIn") co_return UninstallOutcome{Error::plain(std::string(texts.builtin))};

  auto run = [&]() -> Task<Status> {
    auto off = co_await db.set_extension_enabled(id, false);
    if (!off) co_return std::move(off).error();
    if (!*off) co_return Error::plain(std::string(texts.not_found) + id);
    if (record.storage_path && !record.storage_path->empty()) {
      const fs::path folder = *record.storage_path;
      enum class Found { missing, own, external };
      auto judge = [folder] {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) return Found::missing;
        return inside_own_store(folder) ? Found::own : Found::external;
      };
      const Found found = co_await runtime.blocking(judge);
      if (found == Found::external)
        co_return Error(std::string(kResourceExternalSource), std::string(kResourceExternalSourceMessage));
      if (found == Found::own) {
        auto remove = [folder] { return remove_resource_target(folder, folder); };
        auto removed = co_await runtime.blocking(remove);
        if (!removed) co_return std::move(removed).error().error;
      }
      if (record.source == "marketplace" && texts.kind == "skill")
        if (Status gone = co_await marketplace::delete_marketplace_installation_by_path(db, "skill", *record.storage_path); !gone)
          co_return gone;
    }
    co_return co_await db.delete_extension_resource(id);
  };
  UninstallOutcome outcome{co_await run()};
  if (!outcome.status) {
    auto again = co_await db.get_extension_resource(id);
    outcome.partly_applied = again && *again && (*again)->kind == texts.kind && !(*again)->enabled;
  }
  co_return outcome;
}

Task<Result<std::vector<ExtensionResource>>> search_skills(Database& db, SkillSearchRequest request) {
  std::optional<std::string> query;
  if (request.query) query = ascii_lowercase(*request.query);
  std::vector<std::string> tags;
  if (request.tags)
    for (const auto& t : *request.tags) tags.push_back(ascii_lowercase(t));

  auto listed = co_await db.list_extension_resources();
  if (!listed) co_return std::move(listed).error();
  std::vector<ExtensionResource> out;
  for (auto& resource : collapse_duplicate_resources(std::move(*listed))) {
    if (resource.kind != ExtensionKind::skill) continue;
    if (query) {
      const bool hit = ascii_lowercase(resource.id).find(*query) != std::string::npos ||
                       ascii_lowercase(resource.name).find(*query) != std::string::npos ||
                       (resource.description &&
                        ascii_lowercase(*resource.description).find(*query) != std::string::npos);
      if (!hit) continue;
    }
    if (!tags.empty()) {
      auto row = co_await db.get_extension_resource(resource.id);
      if (!row) co_return std::move(row).error();
      if (!*row) continue;  // removed meanwhile
      auto manifest = parse_skill_manifest((*row)->manifest_json);
      if (!manifest) co_return std::move(manifest).error();
      std::vector<std::string> own;
      for (const auto& t : manifest->tags) own.push_back(ascii_lowercase(t));
      bool all = true;
      for (const auto& wanted : tags)
        if (std::find(own.begin(), own.end(), wanted) == own.end()) {
          all = false;
          break;
        }
      if (!all) continue;
    }
    out.push_back(std::move(resource));
  }
  co_return out;
}

Task<Result<std::vector<ExtensionResource>>> list_plugins(Database& db) {
  auto listed = co_await db.list_extension_resources();
  if (!listed) co_return std::move(listed).error();
  std::vector<ExtensionResource> out;
  for (auto& resource : collapse_duplicate_resources(std::move(*listed)))
    if (resource.kind == ExtensionKind::plugin) out.push_back(std::move(resource));
  co_return out;
}

}  // namespace corvane::services::extensions
