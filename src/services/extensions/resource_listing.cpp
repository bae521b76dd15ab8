/*
 * Turns stored registry rows into the list the window shows, and answers the lookups and checks
 * that installs need. Folder metadata is read into a presence list parallel to the rows, which
 * drives both the choice between duplicates and the marks for missing folders. Choosing and
 * sorting work on row indices, so rows are moved or copied only once the order is settled. A
 * cached registry listing is shared as const, so the extension state is built from copies and
 * marks never reach the cache.
 */
#include "services/extensions/resource_listing.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "services/db/database.h"
#include "services/db/resource_identity.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

// What one metadata read of a resource's folder tells: whether anything is there (a folder
// that exists outranks one that does not) and whether it is a folder (else the row is shown
// invalid); for a skill, also whether it holds the SKILL.md the agent loads it from.
struct FolderPresence {
  bool exists = false;
  bool folder = false;
  // Starts true so that plugins, servers and absent folders are never reported as lacking a
  // SKILL.md; only an existing skill folder can turn it false.
  bool agent_entry = true;
};

// An absent, blank or unreadable path gives the defaults, so the caller sees "nothing there"
// rather than an error. The status call follows links, so a link to a directory counts as a
// folder.
FolderPresence folder_presence(const std::optional<std::string>& path, ExtensionKind kind) {
  if (!path || is_blank(*path)) return {};
  std::error_code ec;
  const fs::path folder(std::string(trim(*path)));
  const fs::file_status st = fs::status(folder, ec);
  if (ec) return {};
  FolderPresence p{fs::exists(st), fs::is_directory(st)};
  // A failed lookup also yields false, so a SKILL.md that cannot be examined counts as missing.
  if (p.folder && kind == ExtensionKind::skill) p.agent_entry = fs::is_regular_file(folder / "SKILL.md", ec);
  return p;
}

std::vector<FolderPresence> folder_presences(const std::vector<ExtensionResource>& list) {
  std::vector<FolderPresence> out;
  out.reserve(list.size());
  for (const ExtensionResource& r : list) out.push_back(folder_presence(r.storage_path_summary, r.kind));
  return out;
}

int source_points(ExtensionSource s) {
  switch (s) {
    case ExtensionSource::built_in: return 30;
    case ExtensionSource::local: return 20;
    case ExtensionSource::marketplace: return 40;
  }
  return 0;
}

int status_points(ExtensionStatus s) {
  switch (s) {
    case ExtensionStatus::enabled: return 10;
    case ExtensionStatus::disabled: return 5;
    case ExtensionStatus::invalid: return 0;
    case ExtensionStatus::update_available: return 4;
    case ExtensionStatus::blocked: return 3;
    case ExtensionStatus::failed: return 2;
    case ExtensionStatus::reload_required: return 9;
  }
  return 0;
}

// An existing folder outweighs everything else, since the other parts reach at most 40 + 10 + 1 =
// 51. An enabled local row with its folder scores at least 20 + 10 + 100 = 130 and beats an
// enabled marketplace row without one, at most 51.
int preference_score(const ExtensionResource& r, FolderPresence presence) {
  return source_points(r.source) + status_points(r.status) + (presence.exists ? 100 : 0) + (r.updated_at ? 1 : 0);
}

// Ids of one kind that another id of that kind equals but for letter case: the ids grouped by
// their case key, each group of two or more distinct ids.
std::set<std::pair<ExtensionKind, std::string>> case_variant_ids(const std::vector<ExtensionResource>& list) {
  std::map<std::pair<ExtensionKind, std::u32string>, std::vector<const std::string*>> groups;
  for (const ExtensionResource& r : list) groups[{r.kind, db::runtime_id_case_key(r.id)}].push_back(&r.id);
  std::set<std::pair<ExtensionKind, std::string>> out;
  for (const auto& [key, ids] : groups) {
    const std::string& first = *ids.front();
    // The same id stored twice is no variant: "foo", "foo" is left to ordinary folding. With
    // "Foo", "foo", "foo" the group is distinct, and all three rows are then kept.
    const bool distinct = std::any_of(ids.begin(), ids.end(), [&](const std::string* id) { return *id != first; });
    if (!distinct) continue;
    for (const std::string* id : ids) out.emplace(key.first, *id);
  }
  return out;
}

std::string name_key(std::string_view name) { return ascii_lowercase(trim(name)); }

int kind_rank(ExtensionKind k) { return k == ExtensionKind::skill ? 0 : k == ExtensionKind::mcp_server ? 1 : 2; }

// The indices into `list` of the entries the listing keeps, in listing order. An entry folds
// into the first kept one of its kind with its id (or, for skills, its name key), and replaces
// it when it scores higher; the kept entries' ids and names are indexed by their place.
std::vector<std::size_t> kept_in_order(const std::vector<ExtensionResource>& list,
                                       const std::vector<FolderPresence>& presence) {
  const auto variants = case_variant_ids(list);
  struct Kept {
    std::size_t index;
    int score;
    std::string name;
  };
  // A place in this vector stays fixed: a better entry overwrites the slot and nothing is erased,
  // so the places held in by_id and by_name remain valid.
  std::vector<Kept> kept;
  using Key = std::pair<ExtensionKind, std::string>;
  std::map<Key, std::set<std::size_t>> by_id, by_name;
  // The caller passes kept.size() as `none`. It is larger than any real place, so std::min over
  // the id and name lookups picks the earliest match, or `none` when both miss.
  auto first_of = [](const std::map<Key, std::set<std::size_t>>& index, const Key& key, std::size_t none) {
    auto it = index.find(key);
    return it == index.end() || it->second.empty() ? none : *it->second.begin();
  };
  auto enter = [&](std::size_t place, const ExtensionResource& r, const std::string& name) {
    by_id[{r.kind, r.id}].insert(place);
    if (r.kind == ExtensionKind::skill) by_name[{r.kind, name}].insert(place);
  };
  auto leave = [&](std::size_t place, const ExtensionResource& r, const std::string& name) {
    by_id[{r.kind, r.id}].erase(place);
    if (r.kind == ExtensionKind::skill) by_name[{r.kind, name}].erase(place);
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ExtensionResource& r = list[i];
    if (variants.count({r.kind, r.id}) != 0) {
      kept.push_back({i, 0, {}});  // never folded, so never indexed
      continue;
    }
    std::string key = r.kind == ExtensionKind::skill ? name_key(r.name) : std::string();
    // Matching looks only at kept entries. One that folds without winning is not indexed, so its
    // id and name attract no later entry.
    std::size_t found = first_of(by_id, {r.kind, r.id}, kept.size());
    if (r.kind == ExtensionKind::skill) found = std::min(found, first_of(by_name, {r.kind, key}, kept.size()));
    const int score = preference_score(r, presence[i]);
    if (found == kept.size()) {
      // `found` equals kept.size() here, which is the place the push_back below fills. The key is
      // indexed first because the push moves it away.
      enter(found, r, key);
      kept.push_back({i, score, std::move(key)});
    } else if (kept[found].score < score) {
      // The old id and name must leave the indexes while the slot still holds them. Equal scores
      // do not get here, so the earlier entry wins a tie.
      leave(found, list[kept[found].index], kept[found].name);
      enter(found, r, key);
      kept[found] = {i, score, std::move(key)};
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(kept.size());
  for (const Kept& k : kept) keyed.emplace_back(to_lower(list[k.index].name), k.index);
  // The lowered names were made once above, not on each comparison. Entries equal in kind, name
  // and id keep the order in which they were first kept.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const ExtensionResource& ra = list[a.second];
    const ExtensionResource& rb = list[b.second];
    const int ka = kind_rank(ra.kind), kb = kind_rank(rb.kind);
    if (ka != kb) return ka < kb;
    if (a.first != b.first) return a.first < b.first;
    return ra.id < rb.id;
  });
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const auto& [name, index] : keyed) order.push_back(index);
  return order;
}

void note_once(ExtensionResource& r, std::string_view why) {
  if (std::find(r.validation_errors.begin(), r.validation_errors.end(), why) == r.validation_errors.end())
    r.validation_errors.emplace_back(why);
}

void mark_invalid(ExtensionResource& r, std::string_view why) {
  r.status = ExtensionStatus::invalid;
  note_once(r, why);
}

void mark_if_missing(ExtensionResource& r, FolderPresence presence) {
  // Server rows pass unmarked, whatever their path says.
  if (r.kind == ExtensionKind::mcp_server) return;
  if (!presence.folder) return mark_invalid(r, kInstalledPathUnavailable);
  if (!presence.agent_entry) {
    // Linked into every view all the same, but the agent passes it by: a switched-on one is
    // never shown as running, a switched-off one keeps its switch and says why.
    if (r.status == ExtensionStatus::disabled) return note_once(r, kSkillEntryMissing);
    mark_invalid(r, kSkillEntryMissing);
    r.runtime.state = ExtensionRuntimeState::failed;
  }
}

}  // namespace

std::vector<ExtensionResource> collapse_duplicate_resources(std::vector<ExtensionResource> list) {
  // All choices are made before any row is moved out, and each index occurs once in the order, so
  // no row is read after its move.
  const std::vector<std::size_t> order = kept_in_order(list, folder_presences(list));
  std::vector<ExtensionResource> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(list[i]));
  return out;
}

void mark_missing_extension_paths(std::vector<ExtensionResource>& list) {
  for (ExtensionResource& r : list) mark_if_missing(r, folder_presence(r.storage_path_summary, r.kind));
}

Task<Result<ExtensionResource>> get_skill_resource(Database& db, std::string id) {
  auto listed = co_await db.list_extension_resources();
  if (!listed) co_return std::move(listed).error();
  for (ExtensionResource& r : *listed)
    if (r.kind == ExtensionKind::skill && r.id == id) co_return std::move(r);
  co_return Error::plain(std::string(kSkillNotFound) + id);
}

Task<Result<std::vector<project_files::SkillCandidate>>> drop_skill_candidates(Database& db) {
  auto resources = co_await db.list_extension_resources();
  if (!resources) co_return std::move(resources).error();
  std::vector<project_files::SkillCandidate> out;
  for (const auto& r : *resources)
    if (r.kind == ExtensionKind::skill && r.status == ExtensionStatus::enabled)
      out.push_back({r.id, r.name, r.storage_path_summary});
  co_return out;
}

// The id rules run first, so a bad id is refused before the row lookup. The job captures copies
// because `id` is needed again afterwards.
Task<Status> ensure_not_builtin(Database& db, std::string kind, std::string id) {
  Status identity = co_await db.run([kind, id](db::Connection& conn) -> Status {
    return db::check_runtime_resource_identity(conn, kind, id, false);
  });
  if (!identity) co_return identity;
  // The lookup goes by id alone, whatever the kind: installing plugin "x" over a built-in skill
  // "x" is refused too, and the message names the stored kind, "skill". An id with no row passes.
  auto row = co_await db.get_extension_resource(id);
  if (!row) co_return std::move(row).error();
  if (*row && (*row)->source == "builtIn")
    co_return Error::plain(fmt::format("Built-in {} {} cannot be overwritten by a local install", (*row)->kind, id));
  co_return Status{};
}

Result<std::shared_ptr<const RegistryListing>> RegistryListingCache::read(db::Connection& conn) {
  // The stamp is taken before the rows, so rows newer than their stamp only cause one more read.
  // If a query fails, the old listing and stamp both stay, and the next call tries again.
  auto stamp = db::database_write_stamp(conn);
  if (!stamp) return std::move(stamp).error();
  if (listing_ && stamp_ == *stamp) return listing_;
  auto resources = db::query_extension_resources(conn);
  if (!resources) return std::move(resources).error();
  auto servers = db::query_mcp_servers(conn);
  if (!servers) return std::move(servers).error();
  // A new object is built instead of refilling the old one, because earlier callers may still hold
  // that pointer.
  auto listing = std::make_shared<RegistryListing>();
  listing->resources = std::move(*resources);
  listing->mcp_servers = std::move(*servers);
  listing_ = std::move(listing);
  stamp_ = *stamp;
  return listing_;
}

Task<Result<std::shared_ptr<const RegistryListing>>> read_registry_listing(Database& db, RegistryListingCache& cache) {
  // The cache is captured by reference and must outlive the job.
  co_return co_await db.run([&cache](db::Connection& conn) { return cache.read(conn); });
}

// Rows without a path are left out, so positions here do not match those in `resources`. Paths are
// passed on as stored, repeats included.
std::vector<std::string> listing_storage_paths(const RegistryListing& listing) {
  std::vector<std::string> out;
  out.reserve(listing.resources.size());
  for (const ExtensionResource& r : listing.resources)
    if (r.storage_path_summary) out.push_back(*r.storage_path_summary);
  return out;
}

ExtensionState collect_extension_state(const RegistryListing& listing) {
  const std::vector<FolderPresence> presence = folder_presences(listing.resources);
  ExtensionState state;
  const std::vector<std::size_t> order = kept_in_order(listing.resources, presence);
  state.resources.reserve(order.size());
  for (std::size_t i : order) {
    state.resources.push_back(listing.resources[i]);
    // Marking follows the choice, so scores use the stored status and not the "invalid" set here.
    // `presence` is indexed by the row's index in the listing, not by its place in the result.
    mark_if_missing(state.resources.back(), presence[i]);
  }
  state.mcp_servers = listing.mcp_servers;
  return state;
}

}  // namespace corvane::services::extensions
