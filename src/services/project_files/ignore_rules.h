// Gitignore-format ignore rules, as the project file search's walker applies them.
//
// One IgnoreFile holds the rules of one file (".gitignore", ".ignore", "info/exclude", the
// user's global excludes), matched against paths relative to the folder the rules belong to,
// with "/" separators. The format is git's: "#" comments, "!" negation, a trailing "/" for
// folders only, a "/" at the start or in the middle anchors the pattern to its folder, "*",
// "?", "[...]" and "**" globs, "\" escapes, trailing blanks dropped unless escaped. Names
// compare exactly (Linux file systems are case-sensitive). The last rule that matches decides.
//
// The patterns of a file are compiled into one RE2::Set, so a path is tested against all
// rules of a file in one pass. Immutable after loading; thread-safe to share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane::services::project_files {

enum class IgnoreMatch { none, ignore, whitelist };

class IgnoreFile {
 public:
  // The rules of `text`; none when it holds no rule.
  static std::shared_ptr<const IgnoreFile> parse(std::string_view text);
  // The rules of the file at `path`; none when it is missing, unreadable or holds no rule.
  static std::shared_ptr<const IgnoreFile> load(const std::filesystem::path& path);

  ~IgnoreFile();
  IgnoreFile(const IgnoreFile&) = delete;
  IgnoreFile& operator=(const IgnoreFile&) = delete;

  // The decision of the last rule that matches `relative` ("a/b.txt"), if any.
  IgnoreMatch match(std::string_view relative, bool is_dir) const;

  // The regular expression one gitignore pattern becomes (exposed for tests), or none for a
  // line that holds no rule.
  struct Rule {
    std::string regex;
    bool negated = false;
    bool dir_only = false;
  };
  static std::optional<Rule> translate(std::string_view line);

 private:
  IgnoreFile();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The user's global git excludes: core.excludesFile of ~/.gitconfig (or of
// $XDG_CONFIG_HOME/git/config), else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore.
std::optional<std::filesystem::path> global_git_excludes_path();

}  // namespace corvane::services::project_files
