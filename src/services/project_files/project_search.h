// Project file search: which files have a name or project-relative path that contains the
// query, and which lines of which files match it.
//
// The fast search (walker_search) walks the project with a gitignore-aware walker that never
// follows links (ProjectWalker), matches contents with RE2 in smart case and searches files
// on several threads; results keep the walk's order. When it cannot run (the query is not a
// valid pattern, the root cannot be read) the basic search answers: a plain recursive walk
// with a literal test that ignores ASCII case.
//
// A search can be cancelled through its CancelFlag (a newer search of the same kind for the
// same project supersedes it): it then ends with kSearchCancelled and no result.
//
// Blocking; runs on the caller's thread plus worker threads it joins before returning. Keeps no
// state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kSearchCancelled = "SEARCH_SUPERSEDED: 搜索已被新的搜索取代";

struct FilenameMatch {
  std::string path, name;
};

struct ContentMatch {
  std::uint64_t line = 0, start_column = 0, end_column = 0;
  std::string preview;
};

struct ContentMatchGroup {
  std::string path, name;
  std::optional<std::string> language;
  std::vector<ContentMatch> matches;
};

struct FileSearchResult {
  std::vector<FilenameMatch> filename_matches;
  std::uint64_t filename_match_count = 0;
  std::vector<ContentMatchGroup> content_groups;
  std::uint64_t content_match_count = 0;
  bool truncated = false;

  nlohmann::json to_json() const;
};

struct SearchOptions {
  std::uint64_t filename_limit = 100;  // 1 to 200
  std::uint64_t content_limit = 200;   // 0 (no content search) to 500
  bool include_hidden = true;
  // Worker threads of the content pass; 0 picks by the machine.
  unsigned threads = 0;
};

using CancelFlag = std::atomic<bool>;

// 1 + the UTF-16 code units of `line` before byte `offset` (lossy for invalid UTF-8).
std::uint64_t utf16_column(std::string_view line, std::size_t offset);

// Smart case: true when the pattern has a literal character and none is upper case.
bool pattern_ignores_case(std::string_view pattern);

// The gitignore-aware walk: every plain file below `root` that is neither hidden (unless
// asked for), in a common directory, nor ignored by a .ignore file, or, inside a git work tree,
// by a .gitignore, the repository's info/exclude or the user's global excludes; ignore files of
// the folders above the root count too. Links are passed over. Pre-order: a folder's entries
// come right after it. `visit` gets the project-relative path text and the name; returning
// false ends the walk. An unreadable folder below the root is skipped; the root itself failing
// is the walk's error.
Status walk_project_files(const std::filesystem::path& root, bool include_hidden,
                          const CancelFlag* cancel,
                          const std::function<bool(std::string_view rel, std::string_view name)>& visit);

Result<FileSearchResult> walker_search(const std::filesystem::path& root, std::string_view query,
                                       const SearchOptions& options, const CancelFlag* cancel);

Result<FileSearchResult> basic_search(const std::filesystem::path& root, std::string_view query,
                                      const SearchOptions& options, const CancelFlag* cancel);

// The whole command: trims the query (an empty one answers at once), canonicalises the root,
// bounds the limits, tries walker_search and falls back to basic_search with a warning, and
// fills in the groups' languages.
Result<FileSearchResult> search_project_files(std::string_view root, std::string_view query,
                                              SearchOptions options, const CancelFlag* cancel);

}  // namespace corvane::services::project_files
