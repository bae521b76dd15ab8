#include "services/project_files/project_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/ignore_rules.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSearchBlockBytes = 64 * 1024;

Error os_error(int err) { return Error::plain(os_error_text(err)); }
Error cancelled() { return Error::plain(std::string(kSearchCancelled)); }
bool is_cancelled(const CancelFlag* c) { return c && c->load(std::memory_order_relaxed); }

nlohmann::json match_json(const ContentMatch& m) {
  nlohmann::json j = nlohmann::json::object();
  j["line"] = m.line;
  j["startColumn"] = m.start_column;
  j["endColumn"] = m.end_column;
  j["preview"] = m.preview;
  j["beforeLines"] = nullptr;
  j["afterLines"] = nullptr;
  return j;
}

// ---- the ignore rules that apply to one folder ------------------------------------------------

// The rules of one ignore file and where they apply: paths are matched relative to the file's
// folder, which is `prefix` + the entry's project-relative path with `strip` leading bytes cut.
struct Scope {
  std::shared_ptr<const IgnoreFile> rules;
  std::string prefix;     // for folders above the root: the root's path below that folder + "/"
  std::size_t strip = 0;  // for folders below the root: the folder's relative path + "/"

  IgnoreMatch match(std::string_view rel, bool is_dir) const {
    if (!rules) return IgnoreMatch::none;
    if (prefix.empty()) return rules->match(rel.substr(strip), is_dir);
    return rules->match(prefix + std::string(rel), is_dir);
  }
};

struct Level {
  Scope ignore, gitignore;
};

class IgnoreStack {
 public:
  IgnoreStack(const fs::path& root) {
    // The git work tree that holds the root, if any: its ".git" is a folder or a file.
    std::optional<fs::path> git_root;
    for (fs::path dir = root;; dir = dir.parent_path()) {
      struct stat st {};
      if (::lstat((dir / ".git").c_str(), &st) == 0) {
        git_root = dir;
        break;
      }
      if (dir == dir.parent_path()) break;
    }
    in_git_ = git_root.has_value();
    // The folders above the root, nearest first.
    for (fs::path dir = root; dir != dir.parent_path();) {
      const fs::path parent = dir.parent_path();
      const std::string prefix = fs::relative(root, parent).native() + "/";
      Level level;
      level.ignore = Scope{IgnoreFile::load(parent / ".ignore"), prefix, 0};
      if (in_git_ && lies_within(*git_root, parent))
        level.gitignore = Scope{IgnoreFile::load(parent / ".gitignore"), prefix, 0};
      if (level.ignore.rules || level.gitignore.rules) above_.push_back(std::move(level));
      dir = parent;
    }
    if (in_git_) {
      const std::string prefix =
          *git_root == root ? "" : fs::relative(root, *git_root).native() + "/";
      exclude_ = Scope{IgnoreFile::load(git_dir(*git_root) / "info" / "exclude"), prefix, 0};
      if (auto global = global_git_excludes_path())
        global_ = Scope{IgnoreFile::load(*global), prefix, 0};
    }
  }

  // Enters a folder (rel "" for the root): reads its ignore files.
  void push(const fs::path& dir, std::string_view rel) {
    const std::size_t strip = rel.empty() ? 0 : rel.size() + 1;
    Level level;
    level.ignore = Scope{IgnoreFile::load(dir / ".ignore"), "", strip};
    if (in_git_) level.gitignore = Scope{IgnoreFile::load(dir / ".gitignore"), "", strip};
    below_.push_back(std::move(level));
  }
  void pop() { below_.pop_back(); }

  // The nearest rule decides within each kind; the kinds rank .ignore, .gitignore, the
  // repository's exclude file, the global excludes.
  bool ignored(std::string_view rel, bool is_dir) const {
    IgnoreMatch m = first_match(&Level::ignore, rel, is_dir);
    if (m == IgnoreMatch::none && in_git_) m = first_match(&Level::gitignore, rel, is_dir);
    if (m == IgnoreMatch::none) m = exclude_.match(rel, is_dir);
    if (m == IgnoreMatch::none) m = global_.match(rel, is_dir);
    return m == IgnoreMatch::ignore;
  }

 private:
  static fs::path git_dir(const fs::path& work_tree) {
    const fs::path dot_git = work_tree / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dot_git;
    // A linked work tree or submodule: ".git" is a file naming the real folder.
    char buf[4096];
    platform::UniqueFd fd(::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0) return dot_git;
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with("gitdir:")) return dot_git;
    fs::path target(std::string(trim(text.substr(7))));
    if (target.is_relative()) target = work_tree / target;
    // A linked work tree's own folder names the shared one in "commondir".
    std::string common;
    platform::UniqueFd cfd(::open((target / "commondir").c_str(), O_RDONLY | O_CLOEXEC));
    if (cfd) {
      ssize_t m = ::read(cfd.get(), buf, sizeof buf);
      if (m > 0) common = std::string(trim(std::string_view(buf, static_cast<std::size_t>(m))));
    }
    if (!common.empty()) return fs::path(common).is_relative() ? target / common : fs::path(common);
    return target;
  }

  IgnoreMatch first_match(Scope Level::*kind, std::string_view rel, bool is_dir) const {
    for (auto it = below_.rbegin(); it != below_.rend(); ++it) {
      IgnoreMatch m = ((*it).*kind).match(rel, is_dir);
      if (m != IgnoreMatch::none) return m;
    }
    for (const Level& level : above_) {
      IgnoreMatch m = (level.*kind).match(rel, is_dir);
      if (m != IgnoreMatch::none) return m;
    }
    return IgnoreMatch::none;
  }

  bool in_git_ = false;
  std::vector<Level> above_;
  std::vector<Level> below_;
  Scope exclude_, global_;
};

// ---- the walk ----------------------------------------------------------------------------------

class Walker {
 public:
  Walker(const fs::path& root, bool include_hidden, const CancelFlag* cancel,
         const std::function<bool(std::string_view, std::string_view)>& visit)
      : root_(root), include_hidden_(include_hidden), cancel_(cancel), visit_(visit),
        ignores_(root) {}

  Status run() {
    platform::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_error(errno);
    std::string rel;
    Status s = walk_dir(std::move(fd), root_, rel);
    if (!s) return s;
    if (is_cancelled(cancel_)) return cancelled();
    return {};
  }

 private:
  // False when the walk is to stop.
  Status walk_dir(platform::UniqueFd fd, const fs::path& dir, std::string& rel) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return os_error(errno);
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    ignores_.push(dir, rel);
    const std::size_t base = rel.size();
    for (;;) {
      if (stop_) break;
      if (is_cancelled(cancel_)) {
        stop_ = true;
        break;
      }
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0 && base == 0) {
          ignores_.pop();
          return os_error(errno);
        }
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (!include_hidden_ && name[0] == '.') continue;
      if (is_common_directory_name(name)) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links and special files
      rel.resize(base);
      if (base != 0) rel += '/';
      rel += name;
      const bool is_dir = type == DT_DIR;
      if (ignores_.ignored(rel, is_dir)) continue;
      if (is_dir) {
        platform::UniqueFd sub(
            ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // An unreadable folder below the root is passed over, as a search of the rest is
        // worth more than no answer.
        if (!sub) continue;
        Status s = walk_dir(std::move(sub), dir / name, rel);
        if (!s) return s;
      } else {
        const std::string text = from_utf8_lossy(rel);
        const std::string_view shown = text;
        if (!visit_(shown, shown.substr(shown.rfind('/') == std::string_view::npos
                                            ? 0
                                            : shown.rfind('/') + 1))) {
          stop_ = true;
        }
      }
    }
    rel.resize(base);
    ignores_.pop();
    return {};
  }

  fs::path root_;
  bool include_hidden_;
  const CancelFlag* cancel_;
  const std::function<bool(std::string_view, std::string_view)>& visit_;
  IgnoreStack ignores_;
  bool stop_ = false;
};

// ---- the file-name test ----------------------------------------------------------------------

bool has_upper(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Scalar c = decode_utf8(text, i);
    if (u_isUUppercase(static_cast<UChar32>(c.cp))) return true;
    i += c.length;
  }
  return false;
}

struct NameTest {
  explicit NameTest(std::string_view query, bool ascii_fold)
      : fold(ascii_fold), needle(ascii_fold ? ascii_lowercase(query) : std::string(query)) {}
  bool operator()(std::string_view rel, std::string_view name) const {
    if (!fold) return name.find(needle) != std::string_view::npos ||
                      rel.find(needle) != std::string_view::npos;
    return ascii_lowercase(name).find(needle) != std::string::npos ||
           ascii_lowercase(rel).find(needle) != std::string::npos;
  }
  bool fold;
  std::string needle;
};

// ---- reading a file for the content pass ------------------------------------------------------

void append_utf16_as_utf8(std::string& out, std::string_view bytes, bool big_endian) {
  std::size_t i = 0;
  auto unit = [&](std::size_t at) -> char16_t {
    auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0);
  };
  while (i + 1 < bytes.size()) {
    char32_t cp = unit(i);
    i += 2;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < bytes.size()) {
      char32_t lo = unit(i);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  if (i < bytes.size()) append_utf8(out, 0xFFFD);
}

// The searchable text of a file: none when it cannot be read or is larger than 1 MiB. A UTF-16
// file (by its byte-order mark) is decoded; a UTF-8 mark is dropped; a NUL byte marks the file
// as binary from the block that holds it on.
std::optional<std::string> searchable_text(int root_fd, const std::string& rel) {
  platform::UniqueFd fd(
      ::openat(root_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string text;
  if (bytes.size() >= 2 && (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0)) {
    append_utf16_as_utf8(text, std::string_view(bytes).substr(2), bytes[0] == '\xFE');
  } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
  } else {
    text = std::move(bytes);
  }
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    // A line searcher reads blocks: what it found before the block that holds the NUL stays,
    // so a NUL near the start leaves the file without matches.
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    const std::size_t block = at / kSearchBlockBytes * kSearchBlockBytes;
    const auto line_start = block == 0 ? std::string::npos : text.rfind('\n', block - 1);
    text.resize(line_start == std::string::npos ? 0 : line_start + 1);
  }
  return text;
}

// The occurrences of `re` in every line of `text` that holds one.
void search_text(const RE2& re, std::string_view text, std::vector<ContentMatch>& out,
                 std::uint64_t& count) {
  std::size_t pos = 0;
  std::uint64_t line_no = 1;
  std::size_t counted_to = 0;  // line_no is the number of the line that starts at counted_to
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    const auto nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    auto line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    line_no += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    counted_to = line_start;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      const bool valid = is_valid_utf8(line);
      std::string preview;
      std::size_t from = 0, last_end = std::string_view::npos;
      while (from <= line.size()) {
        re2::StringPiece o;
        if (!re.Match(line, from, line.size(), RE2::UNANCHORED, &o, 1)) break;
        const std::size_t s = static_cast<std::size_t>(o.data() - line.data());
        const std::size_t e = s + o.size();
        if (!(o.empty() && s == last_end)) {
          if (preview.empty()) preview = valid ? std::string(line) : from_utf8_lossy(line);
          ++count;
          out.push_back({line_no, utf16_column(line, s), utf16_column(line, e), preview});
        }
        last_end = e;
        from = o.empty() ? e + 1 : e;
      }
    }
    pos = line_end + 1;
  }
}

// ---- the basic search ------------------------------------------------------------------------

struct BasicWalk {
  const fs::path& root;
  bool include_hidden;
  const CancelFlag* cancel;
  // Gives false to stop the walk.
  std::function<Result<bool>(const fs::path& path, std::string_view name)> visit;

  Result<bool> walk(const fs::path& dir, int depth) {
    if (is_cancelled(cancel)) return cancelled();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return os_error(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return os_error(errno);
        return true;
      }
      const std::string name = from_utf8_lossy(e->d_name);
      if (name == "." || name == "..") continue;
      if (is_common_directory_name(name)) continue;
      if (!include_hidden && name.starts_with('.')) continue;
      const fs::path path = dir / e->d_name;
      struct stat st {};
      const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (is_dir) {
        // Links to folders are followed; the depth bound ends a link cycle.
        if (depth >= 64) continue;
        auto r = walk(path, depth + 1);
        if (!r || !*r) return r;
        continue;
      }
      auto r = visit(path, name);
      if (!r || !*r) return r;
    }
  }
};

Result<FileSearchResult> basic_filename_search(const fs::path& root, std::string_view query,
                                               const SearchOptions& o, const CancelFlag* cancel,
                                               FileSearchResult out) {
  const std::string needle = ascii_lowercase(query);
  BasicWalk walk{root, o.include_hidden, cancel, nullptr};
  walk.visit = [&](const fs::path& path, std::string_view name) -> Result<bool> {
    if (out.filename_match_count > o.filename_limit) return false;
    auto rel = project_relative_path(root, path);
    if (!rel) return std::move(rel).error();
    if (ascii_lowercase(name).find(needle) != std::string::npos ||
        ascii_lowercase(*rel).find(needle) != std::string::npos) {
      ++out.filename_match_count;
      if (out.filename_matches.size() < o.filename_limit)
        out.filename_matches.push_back({*rel, std::string(name)});
    }
    return out.filename_match_count <= o.filename_limit;
  };
  auto r = walk.walk(root, 0);
  if (!r) return std::move(r).error();
  return out;
}

Result<FileSearchResult> basic_content_search(const fs::path& root, std::string_view query,
                                              const SearchOptions& o, const CancelFlag* cancel,
                                              FileSearchResult out) {
  const std::string needle = ascii_lowercase(query);
  std::uint64_t count = 0;
  std::map<std::string, std::size_t> index;
  BasicWalk walk{root, o.include_hidden, cancel, nullptr};
  walk.visit = [&](const fs::path& path, std::string_view name) -> Result<bool> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) return true;
    std::string bytes;
    if (S_ISREG(st.st_mode)) {
      platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd) return os_error(errno);
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxTextBytes) return true;
      }
      if (has_binary_prefix(bytes)) return true;
    }
    if (!is_valid_utf8(bytes)) bytes.clear();
    auto rel = project_relative_path(root, path);
    if (!rel) return std::move(rel).error();
    std::vector<ContentMatch> found;
    std::uint64_t line_no = 0;
    for (std::string_view line : split_lines(bytes)) {
      ++line_no;
      const std::string lowered = ascii_lowercase(line);
      for (std::size_t at = lowered.find(needle); at != std::string::npos;
           at = lowered.find(needle, at + needle.size())) {
        ++count;
        if (count <= o.content_limit)
          found.push_back({line_no, utf16_column(line, at), utf16_column(line, at + needle.size()),
                           std::string(line)});
      }
      if (count > o.content_limit) break;
    }
    if (!found.empty()) {
      auto [it, fresh] = index.try_emplace(*rel, out.content_groups.size());
      if (fresh)
        out.content_groups.push_back({*rel, name.empty() ? *rel : std::string(name),
                                      language_for_path(path), {}});
      auto& matches = out.content_groups[it->second].matches;
      matches.insert(matches.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    }
    return count <= o.content_limit;
  };
  auto r = walk.walk(root, 0);
  if (!r) return std::move(r).error();
  out.content_match_count = std::min(count, o.content_limit);
  out.truncated = count > o.content_limit;
  return out;
}

// A text every match of a case-sensitive pattern contains, when a plain reading finds one of
// at least three bytes: the longest run of literal characters outside groups and classes, in
// a pattern without alternation or inline flags. Files without it are passed over by memmem,
// much faster than running the pattern's automaton over them.
std::string required_literal(std::string_view p) {
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  int depth = 0;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '(') {
      end_run();
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth > 0) {
      if (c == '\\') ++i;
    } else if (c == '*' || c == '?' || c == '{') {
      if (!run.empty()) run.pop_back();  // the character before may be absent
      end_run();
      if (c == '{') {
        auto close = p.find('}', i);
        if (close == std::string_view::npos) return {};
        i = close;
      }
    } else if (c == '+') {
      end_run();
    } else if (c == '[') {
      end_run();
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[++i];
      if (std::strchr(".^$|?*+()[]{}\\/-#&~ \"'", e)) {
        run += e;
      } else {
        end_run();  // a class, an anchor or a code escape
        if ((e == 'p' || e == 'P' || e == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
          auto close = p.find('}', i);
          if (close == std::string_view::npos) return {};
          i = close;
        }
      }
    } else if (std::strchr(".^$", c)) {
      end_run();
    } else {
      run += c;
    }
  }
  end_run();
  // A quantifier may follow the last character of a multi-byte one: keep whole characters.
  while (!best.empty() && (static_cast<unsigned char>(best.back()) & 0x80)) best.pop_back();
  return best.size() >= 3 ? best : std::string();
}

}  // namespace

nlohmann::json FileSearchResult::to_json() const {
  nlohmann::json names = nlohmann::json::array();
  for (const FilenameMatch& m : filename_matches) names.push_back({{"path", m.path}, {"name", m.name}});
  nlohmann::json groups = nlohmann::json::array();
  for (const ContentMatchGroup& g : content_groups) {
    nlohmann::json matches = nlohmann::json::array();
    for (const ContentMatch& m : g.matches) matches.push_back(match_json(m));
    nlohmann::json group = nlohmann::json::object();
    group["path"] = g.path;
    group["name"] = g.name;
    group["language"] = g.language ? nlohmann::json(*g.language) : nlohmann::json(nullptr);
    group["matches"] = std::move(matches);
    groups.push_back(std::move(group));
  }
  nlohmann::json j = nlohmann::json::object();
  j["filenameMatches"] = std::move(names);
  j["filenameMatchCount"] = filename_match_count;
  j["contentGroups"] = std::move(groups);
  j["contentMatchCount"] = content_match_count;
  j["truncated"] = truncated;
  return j;
}

std::uint64_t utf16_column(std::string_view line, std::size_t offset) {
  offset = std::min(offset, line.size());
  std::uint64_t units = 0;
  std::string_view before = line.substr(0, offset);
  if (!is_valid_utf8(before)) {
    const std::string lossy = from_utf8_lossy(before);
    before = lossy;
    for (std::size_t i = 0; i < before.size();) {
      Utf8Scalar c = decode_utf8(before, i);
      units += c.cp >= 0x10000 ? 2 : 1;
      i += c.length;
    }
    return 1 + units;
  }
  for (unsigned char b : before) {
    if ((b & 0xC0) != 0x80) ++units;  // a character starts here
    if (b >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return 1 + units;
}

bool pattern_ignores_case(std::string_view p) {
  bool literal = false;
  auto take = [&](char32_t cp) {
    literal = true;
    return u_isUUppercase(static_cast<UChar32>(cp));
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) break;
      const char e = p[i + 1];
      if (e == 'p' || e == 'P') {  // \pL or \p{Name}: a class, no literal
        i += 2;
        if (i < p.size() && p[i] == '{') {
          auto close = p.find('}', i);
          i = close == std::string_view::npos ? p.size() : close + 1;
        } else {
          ++i;
        }
        continue;
      }
      if (std::strchr("dDwWsSbBAzQEC", e)) {
        i += 2;
        continue;
      }
      if (e == 'x') {  // \x41 or \x{41}: a literal by its code
        i += 2;
        std::string hex;
        if (i < p.size() && p[i] == '{') {
          auto close = p.find('}', i);
          hex = std::string(p.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1));
          i = close == std::string_view::npos ? p.size() : close + 1;
        } else {
          hex = std::string(p.substr(i, 2));
          i += std::min<std::size_t>(2, p.size() - i);
        }
        if (take(static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16)))) return false;
        continue;
      }
      if (std::strchr("ntrfva", e)) {  // escapes of control characters: literals, not letters
        literal = true;
        i += 2;
        continue;
      }
      Utf8Scalar s = decode_utf8(p, i + 1);
      if (take(s.cp)) return false;
      i += 1 + s.length;
      continue;
    }
    if (c == '[' && p.substr(i).starts_with("[:")) {  // [:alpha:] inside a class
      auto close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    if (c == '(' && p.substr(i).starts_with("(?")) {  // flags and group names hold no literal
      std::size_t j = i + 2;
      if (j < p.size() && (p[j] == 'P' || p[j] == '<')) {
        auto close = p.find('>', j);
        i = close == std::string_view::npos ? p.size() : close + 1;
        continue;
      }
      while (j < p.size() && p[j] != ')' && p[j] != ':') ++j;
      i = j + 1;
      continue;
    }
    if (c == '{') {  // a repetition count
      auto close = p.find('}', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    if (std::strchr(".^$|?*+()[]{}-", c)) {
      ++i;
      continue;
    }
    Utf8Scalar s = decode_utf8(p, i);
    if (take(s.cp)) return false;
    i += s.length;
  }
  return literal;
}

Status walk_project_files(const fs::path& root, bool include_hidden, const CancelFlag* cancel,
                          const std::function<bool(std::string_view, std::string_view)>& visit) {
  Walker walker(root, include_hidden, cancel, visit);
  return walker.run();
}

Result<FileSearchResult> walker_search(const fs::path& root, std::string_view query,
                                       const SearchOptions& o, const CancelFlag* cancel) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!pattern_ignores_case(query));
  options.set_max_mem(256 << 20);
  // (?m): ^ and $ at line ends, so a match found in the whole file is the one its line has.
  RE2 re("(?m)" + std::string(query), options);
  if (!re.ok()) return Error::plain(re.error());
  const std::string literal = options.case_sensitive() ? required_literal(query) : std::string();

  FileSearchResult out;
  const NameTest name_test(query, !has_upper(query));
  // One walk gives the name matches and, when it ran to the end, the files the content pass
  // searches; a name pass that stopped early is followed by a full walk.
  std::vector<std::string> files;
  Status s = walk_project_files(root, o.include_hidden, cancel,
                                [&](std::string_view rel, std::string_view name) {
                                  if (o.content_limit > 0) files.emplace_back(rel);
                                  if (out.filename_match_count > o.filename_limit) return true;
                                  if (name_test(rel, name)) {
                                    ++out.filename_match_count;
                                    if (out.filename_matches.size() < o.filename_limit)
                                      out.filename_matches.push_back(
                                          {std::string(rel), std::string(name)});
                                  }
                                  if (out.filename_match_count > o.filename_limit &&
                                      o.content_limit == 0)
                                    return false;
                                  return true;
                                });
  if (!s) return std::move(s).error();
  if (o.content_limit == 0) return out;

  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return os_error(errno);
  struct FileHits {
    std::vector<ContentMatch> matches;
    std::uint64_t count = 0;
  };
  std::vector<FileHits> hits(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&](const RE2& mine) {
    for (;;) {
      if (is_cancelled(cancel)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) return;
      // A file that cannot be read, or grew past the limit, is passed over.
      auto text = searchable_text(root_fd.get(), files[i]);
      if (!text) continue;
      // Most files hold no match: a required text looked for with memmem, then the
      // match-or-not test on the DFA alone, pass them over cheaply.
      if (!literal.empty() &&
          !::memmem(text->data(), text->size(), literal.data(), literal.size()))
        continue;
      if (!RE2::PartialMatch(*text, mine)) continue;
      search_text(mine, *text, hits[i].matches, hits[i].count);
    }
  };
  unsigned threads = o.threads ? o.threads : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, files.size() / 64)));
  // Each thread matches with a pattern of its own: threads sharing one RE2 contend for the
  // lock of its DFA cache.
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t)
    pool.emplace_back([&] {
      RE2 mine(re.pattern(), re.options());
      work(mine);
    });
  work(re);
  for (std::thread& t : pool) t.join();
  if (is_cancelled(cancel)) return cancelled();

  std::uint64_t count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (hits[i].matches.empty()) continue;
    count += hits[i].count;
    const std::string& rel = files[i];
    const auto slash = rel.rfind('/');
    ContentMatchGroup group{rel, slash == std::string::npos ? rel : rel.substr(slash + 1),
                            std::nullopt, std::move(hits[i].matches)};
    if (group.matches.size() > o.content_limit) group.matches.resize(o.content_limit);
    out.content_groups.push_back(std::move(group));
  }
  out.content_match_count = count;
  out.truncated = count > o.content_limit;
  return out;
}

Result<FileSearchResult> basic_search(const fs::path& root, std::string_view query,
                                      const SearchOptions& o, const CancelFlag* cancel) {
  auto names = basic_filename_search(root, query, o, cancel, FileSearchResult{});
  if (!names) return names;
  if (o.content_limit == 0) return names;
  return basic_content_search(root, query, o, cancel, std::move(*names));
}

Result<FileSearchResult> search_project_files(std::string_view root_text, std::string_view query,
                                              SearchOptions o, const CancelFlag* cancel) {
  const std::string q(trim(query));
  if (q.empty()) return FileSearchResult{};
  auto root = canonical_project_root(root_text);
  if (!root) return std::move(root).error();
  o.filename_limit = std::clamp<std::uint64_t>(o.filename_limit, 1, 200);
  o.content_limit = std::min<std::uint64_t>(o.content_limit, 500);
  auto result = walker_search(*root, q, o, cancel);
  if (!result) {
    if (result.error().message == kSearchCancelled) return result;
    spdlog::warn("Fast project file search failed; the basic search answers instead: error={}",
                 result.error().text());
    result = basic_search(*root, q, o, cancel);
    if (!result) return result;
  }
  for (ContentMatchGroup& g : result->content_groups)
    g.language = language_for_path(join_project_path(*root, g.path));
  return result;
}

}  // namespace corvane::services::project_files
