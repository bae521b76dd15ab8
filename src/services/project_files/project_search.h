// Project file search: which files have a name or project-relative path that contains the
// query, and which lines of which files match it.
//
// The fast search (walker_search) walks the project with a gitignore-aware walker, matches
// contents with RE2 in smart case, line by line, and searches files on several threads; results
// keep the walk's order. When it cannot run (the query is not a valid pattern, the root cannot
// be read) the basic search answers: the same walk without ignore files, with a literal test
// that ignores ASCII case. Neither walk follows links or opens special files, so neither leaves
// the project or loops, and an entry that cannot be read is passed over.
//
// Every occurrence is counted, but a reply stays small: a file keeps at most the content limit
// of matches, the reply at most kMaxStoredContentMatches in walk order (`truncated` says so),
// and a long line is previewed as a window around each occurrence.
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
inline constexpr ErrorReason kSearchCancelledReason{"search_superseded"};

// `path` and `name` are text (invalid sequences replaced); `raw_path` carries the path's own
// bytes, in the reader's reversible form, when they are not valid UTF-8.
struct FilenameMatch {
  std::string path;
  std::optional<std::string> raw_path;
  std::string name;
};

// The matches a reply holds in all; further occurrences are only counted.
inline constexpr std::uint64_t kMaxStoredContentMatches = 2'000;

struct ContentMatch {
  std::uint64_t line = 0, start_column = 0, end_column = 0;
  // The whole line, or for a long line a window of it that begins at preview_start_column.
  std::string preview;
  std::uint64_t preview_start_column = 1;
};

struct ContentMatchGroup {
  std::string path;
  std::optional<std::string> raw_path;
  std::string name;
  std::optional<std::string> language;
  std::vector<ContentMatch> matches;
};

struct FileSearchResult {
  std::vector<FilenameMatch> filename_matches;
  std::uint64_t filename_match_count = 0;
  std::vector<ContentMatchGroup> content_groups;
  std::uint64_t content_match_count = 0;
  bool truncated = false;

  nlohmann::ordered_json to_json() const;
};

struct SearchOptions {
  std::uint64_t filename_limit = 100;  // 1 to 200
  std::uint64_t content_limit = 200;   // 0 (no content search) to 500
  bool include_hidden = true;
  // Worker threads of the content pass; 0 picks by the machine.
  unsigned threads = 0;
};

using CancelFlag = std::atomic<bool>;

// 1 + the UTF-16 code units of `line` before byte `offset`, counted on its text with invalid
// sequences replaced; an offset inside a sequence gives the whole line's count.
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
