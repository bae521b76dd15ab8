/*
 * Keeps the shared state of the project file services under one mutex: cached tree listings,
 * admitted external files and the stop flags of running searches. project_tree_listing_text
 * answers from the cache or builds and stores a listing, and drop_trees discards those of one root
 * after a change. Listings and flags are handed out as shared pointers, so they outlive their
 * removal from the maps.
 */
#include "services/project_files/project_file_state.h"

#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {

ProjectFileState::TreeText ProjectFileState::cached_tree(const TreeCacheKey& key) const {
  std::lock_guard lock(mu_);
  auto it = trees_.find(key);
  return it == trees_.end() ? nullptr : it->second;
}

void ProjectFileState::store_tree(TreeCacheKey key, TreeText text) {
  std::lock_guard lock(mu_);
  trees_.insert_or_assign(std::move(key), std::move(text));
}

Result<ProjectFileState::TreeText> project_tree_listing_text(ProjectFileState& state,
                                                             const std::filesystem::path& root,
                                                             const std::filesystem::path& directory,
                                                             const TreeListing& listing) {
  auto rel = project_relative_path(root, directory);
  if (!rel) return std::move(rel).error();
  TreeCacheKey key{from_utf8_lossy(root.native()), std::move(*rel), listing.include_hidden,
                   listing.exclude_common, listing.depth};
  // The mutex is held for the lookup and for the store, not while the tree is listed. Two callers
  // may therefore build the same listing, and the later store replaces the earlier.
  if (auto cached = state.cached_tree(key)) return cached;
  auto text = list_project_tree_text(root, directory, listing);
  if (!text) return std::move(text).error();
  auto shared = std::make_shared<const std::string>(std::move(*text));
  state.store_tree(std::move(key), shared);
  return shared;
}

void ProjectFileState::drop_trees(const std::string& root) {
  std::lock_guard lock(mu_);
  // Keys of one root sort together, starting at the smallest key with that root.
  auto it = trees_.lower_bound(TreeCacheKey{root, "", false, false, 0});
  while (it != trees_.end() && it->first.root == root) it = trees_.erase(it);
}

void ProjectFileState::admit_external_file(const std::filesystem::path& root,
                                           const std::filesystem::path& file) {
  // Both paths are normalised here and in external_file_admitted, so the two sides form equal
  // pairs.
  std::lock_guard lock(mu_);
  admitted_external_files_.emplace(root.lexically_normal().native(),
                                   file.lexically_normal().native());
}

bool ProjectFileState::external_file_admitted(const std::filesystem::path& root,
                                              const std::filesystem::path& file) const {
  std::lock_guard lock(mu_);
  return admitted_external_files_.contains(
      {root.lexically_normal().native(), file.lexically_normal().native()});
}

std::shared_ptr<std::atomic<bool>> ProjectFileState::begin_search(const std::string& key) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  auto& current = searches_[key];
  // A new search under the same key tells the previous one to stop. That search still holds its
  // flag through its own pointer after the map lets go of it.
  if (current) current->store(true);
  current = flag;
  return flag;
}

void ProjectFileState::end_search(const std::string& key,
                                  const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mu_);
  auto it = searches_.find(key);
  // Comparing the flag protects a newer search: if A starts, B replaces it and A then ends, the
  // entry holds B's flag and stays.
  if (it != searches_.end() && it->second == flag) searches_.erase(it);
}

Status invalidate_project_tree_cache(ProjectFileState& state, std::string_view root) {
  // Cache keys hold the text of the root path, so a differently written root must be made
  // canonical first to match them.
  auto canonical = canonical_project_root(root);
  if (!canonical) return std::move(canonical).error();
  state.drop_trees(from_utf8_lossy(canonical->native()));
  return {};
}

}  // namespace corvane::services::project_files
