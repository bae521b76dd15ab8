#include "services/project_files/project_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/os_error.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/ignore_rules.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSearchBlockBytes = 64 * 1024;

Error cancelled() { return Error::plain(std::string(kSearchCancelled), kSearchCancelledReason); }
bool is_cancelled(const CancelFlag* c) { return c && c->load(std::memory_order_relaxed); }

nlohmann::ordered_json match_json(const ContentMatch& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["line"] = m.line;
  j["startColumn"] = m.start_column;
  j["endColumn"] = m.end_column;
  j["preview"] = m.preview;
  j["beforeLines"] = nullptr;
  j["afterLines"] = nullptr;
  j["previewStartColumn"] = m.preview_start_column;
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

// One file the walk found: `raw` is its project-relative path as the file system spells it
// (what opening it takes), `rel` and `name` the same as text (invalid sequences replaced).
struct WalkedFile {
  std::string_view raw, rel, name;
};
using FileVisitor = std::function<bool(const WalkedFile&)>;

// Both searches walk alike: links are never followed and special files never opened, so the
// walk stays inside the project and cannot loop; an entry or a folder below the root that
// cannot be read is passed over. Only the fast search reads ignore files.
class Walker {
 public:
  Walker(const fs::path& root, bool include_hidden, bool ignore_files, const CancelFlag* cancel,
         const FileVisitor& visit)
      : root_(root), include_hidden_(include_hidden), cancel_(cancel), visit_(visit) {
    if (ignore_files) ignores_.emplace(root);
  }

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
  Status walk_dir(platform::UniqueFd fd, const fs::path& dir, std::string& rel) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return os_error(errno);
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    if (ignores_) ignores_->push(dir, rel);
    const std::size_t base = rel.size();
    Status result;
    for (;;) {
      if (stop_) break;
      if (is_cancelled(cancel_)) {
        stop_ = true;
        break;
      }
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0 && base == 0) result = os_error(errno);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (!include_hidden_ && name[0] == '.') continue;
      if (!common_directory_filter(name)) continue;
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
      if (ignores_ && ignores_->ignored(rel, is_dir)) continue;
      if (is_dir) {
        platform::UniqueFd sub(
            ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // An unreadable folder below the root is passed over, as a search of the rest is
        // worth more than no answer.
        if (!sub) continue;
        result = walk_dir(std::move(sub), dir / name, rel);
        if (!result) break;
      } else {
        const std::string text = from_utf8_lossy(rel);
        const std::string_view shown = text;
        const auto slash = shown.rfind('/');
        const WalkedFile file{rel, shown,
                              shown.substr(slash == std::string_view::npos ? 0 : slash + 1)};
        if (!visit_(file)) stop_ = true;
      }
    }
    rel.resize(base);
    if (ignores_) ignores_->pop();
    return result;
  }

  fs::path root_;
  bool include_hidden_;
  const CancelFlag* cancel_;
  const FileVisitor& visit_;
  std::optional<IgnoreStack> ignores_;
  bool stop_ = false;
};

Status walk_files(const fs::path& root, bool include_hidden, bool ignore_files,
                  const CancelFlag* cancel, const FileVisitor& visit) {
  return Walker(root, include_hidden, ignore_files, cancel, visit).run();
}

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

// The bytes of one candidate file, read by the project reader (beneath the root, a link at
// its name not followed, through the descriptor it opened): none when it cannot be read, is no
// longer a plain file, or is larger than 1 MiB. Every file either search reads goes through here.
std::optional<std::string> read_candidate(const ProjectRoot& root, std::string_view raw_rel) {
  auto read = read_beneath(root, raw_rel, {kMaxTextBytes, {LastLink::keep}});
  if (!read || read->type != EntryType::regular || read->too_large) return std::nullopt;
  return std::move(read->bytes);
}

// What the fast search matches in a file's bytes: a UTF-16 file (by its byte-order mark) is
// decoded, a UTF-8 mark is dropped, and a NUL byte marks the file as binary from the block that
// holds it on.
std::string searchable_text(std::string bytes) {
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

// ---- recording occurrences -------------------------------------------------------------------

// The columns of one line, counted forward: every call asks for an offset at or after the one
// before, so all the occurrences of a line cost one pass over it.
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view line) : line_(line) {}

  // 1 + the UTF-16 units of the line's text before `offset`. An offset inside a character
  // (possible only where the line is not valid UTF-8) gives the whole line's count.
  std::uint64_t column(std::size_t offset) {
    offset = std::min(offset, line_.size());
    while (pos_ < offset) {
      const Utf8Scalar c = decode_utf8(line_, pos_);
      if (pos_ + c.length > offset) return whole_line();
      step(c);
    }
    return 1 + units_;
  }

  // Moves to the last character start at or before `offset` and gives it.
  std::size_t floor(std::size_t offset) {
    while (pos_ < offset) {
      const Utf8Scalar c = decode_utf8(line_, pos_);
      if (pos_ + c.length > offset) break;
      step(c);
    }
    return pos_;
  }

 private:
  void step(const Utf8Scalar& c) {
    units_ += c.cp >= 0x10000 ? 2 : 1;
    pos_ += c.length;
  }
  std::uint64_t whole_line() {
    if (!whole_) {
      ColumnCounter rest(*this);
      whole_ = rest.column(line_.size());
    }
    return *whole_;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  std::uint64_t units_ = 0;
  std::optional<std::uint64_t> whole_;
};

// Lines up to this long are shown whole. A longer one (a minified bundle, a data file) is shown
// as a window that starts a little before each occurrence, near enough for the occurrence to
// show in a narrow panel, so a reply never carries a long line once per occurrence.
constexpr std::size_t kWholePreviewBytes = 1024;
constexpr std::size_t kPreviewLeadBytes = 32;

// Makes the ContentMatch records of one line.
class LineRecorder {
 public:
  LineRecorder(std::string_view line, std::uint64_t number)
      : line_(line), number_(number), columns_(line), window_(line) {}

  ContentMatch record(std::size_t start, std::size_t end) {
    ContentMatch m;
    m.line = number_;
    m.start_column = columns_.column(start);
    m.end_column = columns_.column(end);
    if (line_.size() <= kWholePreviewBytes) {
      if (!whole_) whole_ = from_utf8_lossy(line_);
      m.preview = *whole_;
      return m;
    }
    const std::size_t from = window_.floor(start > kPreviewLeadBytes ? start - kPreviewLeadBytes : 0);
    m.preview_start_column = window_.column(from);
    const std::size_t to = floor_char_boundary(line_, std::min(line_.size(), from + kWholePreviewBytes));
    m.preview = from_utf8_lossy(line_.substr(from, std::max(to, from) - from));
    return m;
  }

 private:
  std::string_view line_;
  std::uint64_t number_;
  ColumnCounter columns_, window_;
  std::optional<std::string> whole_;
};

// One file's content matches: the first `matches` it stores, and the count of all.
struct FileHits {
  std::vector<ContentMatch> matches;
  std::uint64_t count = 0;
};

// The occurrences of `re` in one line (without its terminator), left to right: every one is
// counted; they are recorded while the file holds fewer than `store`. Once nothing more is
// stored the count goes on without columns or previews, so it costs one search per occurrence.
void line_occurrences(const RE2& re, std::string_view line, std::uint64_t number,
                      std::uint64_t store, FileHits& hits) {
  LineRecorder recorder(line, number);
  std::size_t from = 0, last_end = std::string_view::npos;
  while (from <= line.size()) {
    re2::StringPiece o;
    if (!re.Match(line, from, line.size(), RE2::UNANCHORED, &o, 1)) break;
    const std::size_t s = static_cast<std::size_t>(o.data() - line.data());
    const std::size_t e = s + o.size();
    if (!(o.empty() && s == last_end)) {
      ++hits.count;
      if (hits.matches.size() < store) hits.matches.push_back(recorder.record(s, e));
    }
    last_end = e;
    from = o.empty() ? e + 1 : e;
  }
}

// The line searcher over one file's text. The next line that holds a match is found by one
// search over the rest of the text (the pattern is compiled never to match a line end, so the
// match lies inside one line), then its occurrences by searches bounded by that line: the text
// is passed over once, however long its lines. `\C` (any byte) can still cross a line end;
// from a match that does, the file is matched line by line.
void search_text(const RE2& re, std::string_view text, std::uint64_t store, FileHits& hits) {
  std::size_t pos = 0;
  std::uint64_t line_no = 1;
  std::size_t counted_to = 0;  // line_no is the number of the line that starts at counted_to
  bool by_line = false;
  while (pos < text.size()) {
    std::size_t line_start = pos;
    if (!by_line) {
      re2::StringPiece m;
      if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
      const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
      const auto nl_before = at == pos ? std::string_view::npos : text.rfind('\n', at - 1);
      line_start = nl_before == std::string_view::npos || nl_before < pos ? pos : nl_before + 1;
      if (std::memchr(m.data(), '\n', m.size())) by_line = true;
    }
    auto line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    pos = line_end + 1;
    if (by_line && !re.Match(text, line_start, line_end, RE2::UNANCHORED, nullptr, 0)) continue;
    line_no += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    counted_to = line_start;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) line_occurrences(re, line, line_no, store, hits);
  }
}

// ---- the basic search ------------------------------------------------------------------------

Result<FileSearchResult> basic_filename_search(const fs::path& root, std::string_view query,
                                               const SearchOptions& o, const CancelFlag* cancel,
                                               FileSearchResult out) {
  const std::string needle = ascii_lowercase(query);
  Status s = walk_files(root, o.include_hidden, false, cancel, [&](const WalkedFile& f) {
    if (ascii_lowercase(f.name).find(needle) != std::string::npos ||
        ascii_lowercase(f.rel).find(needle) != std::string::npos) {
      ++out.filename_match_count;
      if (out.filename_matches.size() < o.filename_limit)
        out.filename_matches.push_back({std::string(f.rel), raw_path_field(f.raw), std::string(f.name)});
    }
    return out.filename_match_count <= o.filename_limit;
  });
  if (!s) return std::move(s).error();
  return out;
}

Result<FileSearchResult> basic_content_search(const fs::path& root, std::string_view query,
                                              const SearchOptions& o, const CancelFlag* cancel,
                                              FileSearchResult out) {
  auto opened = open_project_root(root);
  if (!opened) return std::move(opened).error();
  const std::string needle = ascii_lowercase(query);
  std::uint64_t count = 0;
  Status s = walk_files(root, o.include_hidden, false, cancel, [&](const WalkedFile& f) {
    // A file that cannot be read is passed over, as the fast search does.
    auto bytes = read_candidate(*opened, f.raw);
    if (!bytes || has_binary_prefix(*bytes)) return true;
    if (!is_valid_utf8(*bytes)) return true;
    std::vector<ContentMatch> found;
    std::uint64_t line_no = 0;
    for (std::string_view line : split_lines(*bytes)) {
      ++line_no;
      const std::string lowered = ascii_lowercase(line);
      LineRecorder recorder(line, line_no);
      for (std::size_t at = lowered.find(needle); at != std::string::npos;
           at = lowered.find(needle, at + needle.size())) {
        if (++count <= o.content_limit) found.push_back(recorder.record(at, at + needle.size()));
      }
      if (count > o.content_limit) break;
    }
    // Each file is met once, so the group it starts is its own.
    if (!found.empty())
      out.content_groups.push_back({std::string(f.rel), raw_path_field(f.raw),
                                    std::string(f.name), std::nullopt, std::move(found)});
    return count <= o.content_limit;
  });
  if (!s) return std::move(s).error();
  out.content_match_count = std::min(count, o.content_limit);
  out.truncated = count > o.content_limit;
  return out;
}

// The character a code escape at p[i] (a backslash) stands for, and the escape's length:
// \x41, \x{41}, the octal \101 or \0, and \t \n \v \f \r \a. None for any other escape, or
// a code that is not a scalar value (the pattern then fails to compile anyway).
std::optional<Utf8Scalar> code_escape(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size() || p[i] != '\\') return std::nullopt;
  const char e = p[i + 1];
  auto scalar = [](unsigned long cp, std::size_t length) -> std::optional<Utf8Scalar> {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Scalar{static_cast<char32_t>(cp), length};
  };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (e == 'x') {
    if (i + 2 < p.size() && p[i + 2] == '{') {
      const auto close = p.find('}', i + 3);
      if (close == std::string_view::npos || close == i + 3 || close - i - 3 > 8) return std::nullopt;
      const std::string digits(p.substr(i + 3, close - i - 3));
      if (!std::all_of(digits.begin(), digits.end(), hex)) return std::nullopt;
      return scalar(std::strtoul(digits.c_str(), nullptr, 16), close - i + 1);
    }
    if (i + 3 >= p.size() || !hex(p[i + 2]) || !hex(p[i + 3])) return std::nullopt;
    return scalar(std::strtoul(std::string(p.substr(i + 2, 2)).c_str(), nullptr, 16), 4);
  }
  if (e >= '0' && e <= '7') {
    // RE2 reads \1 to \7 alone as back references (refused); \0 and longer runs are octal.
    std::size_t n = 1;
    while (n < 3 && i + 1 + n < p.size() && p[i + 1 + n] >= '0' && p[i + 1 + n] <= '7') ++n;
    if (e != '0' && n == 1) return std::nullopt;
    return scalar(std::strtoul(std::string(p.substr(i + 1, n)).c_str(), nullptr, 8), n + 1);
  }
  static constexpr std::pair<char, char32_t> kControls[] = {
      {'t', U'\t'}, {'n', U'\n'}, {'v', U'\v'}, {'f', U'\f'}, {'r', U'\r'}, {'a', U'\a'}};
  for (const auto& [letter, cp] : kControls)
    if (e == letter) return Utf8Scalar{cp, 2};
  return std::nullopt;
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
      const char e = p[i + 1];
      if (std::strchr(".^$|?*+()[]{}\\/-#&~ \"'", e)) {
        run += e;
        ++i;
      } else if (auto code = code_escape(p, i)) {
        // A character by its code is as literal as one written out.
        append_utf8(run, code->cp);
        i += code->length - 1;
      } else {
        end_run();  // a class or an anchor
        ++i;
        if ((e == 'p' || e == 'P') && i + 1 < p.size() && p[i + 1] == '{') {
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

nlohmann::ordered_json FileSearchResult::to_json() const {
  using Json = nlohmann::ordered_json;
  Json names = Json::array();
  for (const FilenameMatch& m : filename_matches) {
    Json name = Json::object();
    name["path"] = m.path;
    if (m.raw_path) name["rawPath"] = *m.raw_path;
    name["name"] = m.name;
    names.push_back(std::move(name));
  }
  Json groups = Json::array();
  for (const ContentMatchGroup& g : content_groups) {
    Json matches = Json::array();
    for (const ContentMatch& m : g.matches) matches.push_back(match_json(m));
    Json group = Json::object();
    group["path"] = g.path;
    if (g.raw_path) group["rawPath"] = *g.raw_path;
    group["name"] = g.name;
    group["language"] = g.language ? Json(*g.language) : Json(nullptr);
    group["matches"] = std::move(matches);
    groups.push_back(std::move(group));
  }
  Json j = Json::object();
  j["filenameMatches"] = std::move(names);
  j["filenameMatchCount"] = filename_match_count;
  j["contentGroups"] = std::move(groups);
  j["contentMatchCount"] = content_match_count;
  j["truncated"] = truncated;
  return j;
}

std::uint64_t utf16_column(std::string_view line, std::size_t offset) {
  return ColumnCounter(line).column(offset);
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
      if (auto code = code_escape(p, i)) {  // \x41, \101, \n: a literal by its code
        if (take(code->cp)) return false;
        i += code->length;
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
  return walk_files(root, include_hidden, true, cancel,
                    [&](const WalkedFile& f) { return visit(f.rel, f.name); });
}

Result<FileSearchResult> walker_search(const fs::path& root, std::string_view query,
                                       const SearchOptions& o, const CancelFlag* cancel) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!pattern_ignores_case(query));
  options.set_max_mem(256 << 20);
  // Lines are searched one by one: no match may run past a line end.
  options.set_never_nl(true);
  // (?m): ^ and $ at line ends, so a match found in the rest of the file is the one its line has.
  RE2 re("(?m)" + std::string(query), options);
  if (!re.ok()) return Error::plain(re.error());
  const std::string literal = options.case_sensitive() ? required_literal(query) : std::string();
  const bool contents = o.content_limit > 0;

  FileSearchResult out;
  const NameTest name_test(query, !has_upper(query));
  std::optional<ProjectRoot> opened;
  if (contents) {
    auto r = open_project_root(root);
    if (!r) return std::move(r).error();
    opened = std::move(*r);
  }

  // One walk gives the name matches and hands each file to the content workers as it is met.
  // Files are handed out in walk order, and a file stores matches only while the files before
  // it have stored fewer than kMaxStoredContentMatches: those finished when it is handed out
  // are all before it, so what they stored bounds what it may add. Counting never stops.
  struct Candidate {
    std::string raw, rel;  // rel empty when it is the same as raw
    FileHits hits;
  };
  std::deque<Candidate> files;  // grows while workers read it: its elements never move
  std::mutex mu;
  std::condition_variable more;
  std::size_t next = 0;
  std::uint64_t stored = 0;
  bool walk_done = false;
  auto work = [&](const RE2& mine) {
    for (;;) {
      Candidate* file = nullptr;
      std::uint64_t store = 0;
      {
        std::unique_lock lock(mu);
        more.wait(lock, [&] { return next < files.size() || walk_done; });
        if (next >= files.size() || is_cancelled(cancel)) return;
        file = &files[next++];
        store = std::min<std::uint64_t>(o.content_limit,
                                        kMaxStoredContentMatches - std::min(stored, kMaxStoredContentMatches));
      }
      // A file that cannot be read, or grew past the limit, is passed over.
      auto bytes = read_candidate(*opened, file->raw);
      if (!bytes) continue;
      const std::string text = searchable_text(std::move(*bytes));
      // Most files hold no match: a required text looked for with memmem, then the
      // match-or-not test on the DFA alone, pass them over cheaply.
      if (!literal.empty() && !::memmem(text.data(), text.size(), literal.data(), literal.size()))
        continue;
      if (!RE2::PartialMatch(text, mine)) continue;
      search_text(mine, text, store, file->hits);
      std::lock_guard lock(mu);
      stored += file->hits.matches.size();
    }
  };
  // A worker more for every kFilesPerWorker files met, up to the thread limit; the walking
  // thread joins them when the walk is over. Each has a pattern of its own: threads sharing one
  // RE2 contend for the lock of its DFA cache.
  constexpr std::size_t kFilesPerWorker = 64;
  const unsigned threads =
      o.threads ? o.threads : std::min(8u, usable_cores());
  std::vector<std::thread> pool;
  auto finish_walk = [&] {
    {
      std::lock_guard lock(mu);
      walk_done = true;
    }
    more.notify_all();
  };
  Status s = walk_files(root, o.include_hidden, true, cancel, [&](const WalkedFile& f) {
    if (contents) {
      {
        std::lock_guard lock(mu);
        files.push_back({std::string(f.raw), f.raw == f.rel ? std::string() : std::string(f.rel), {}});
      }
      more.notify_one();
      if (files.size() > kFilesPerWorker * (pool.size() + 1) && pool.size() + 1 < threads) {
        try {
          pool.emplace_back([&] {
            RE2 mine(re.pattern(), re.options());
            work(mine);
          });
        } catch (const std::system_error&) {
          // No thread to be had: the workers there are (at least the walking thread) do it all.
        }
      }
    }
    if (out.filename_match_count > o.filename_limit) return true;
    if (name_test(f.rel, f.name)) {
      ++out.filename_match_count;
      if (out.filename_matches.size() < o.filename_limit)
        out.filename_matches.push_back({std::string(f.rel), raw_path_field(f.raw), std::string(f.name)});
    }
    return out.filename_match_count <= o.filename_limit || contents;
  });
  finish_walk();
  if (s && contents) work(re);
  for (std::thread& t : pool) t.join();
  if (!s) return std::move(s).error();
  if (is_cancelled(cancel)) return cancelled();
  if (!contents) return out;

  // The reply keeps the first kMaxStoredContentMatches matches in walk order; a file whose
  // matches all lie beyond them is counted but has no group.
  std::uint64_t count = 0, room = kMaxStoredContentMatches;
  for (Candidate& file : files) {
    count += file.hits.count;
    auto& matches = file.hits.matches;
    if (matches.empty() || room == 0) continue;
    if (matches.size() > room) matches.resize(room);
    room -= matches.size();
    std::optional<std::string> raw = raw_path_field(file.raw);
    std::string rel = file.rel.empty() ? std::move(file.raw) : std::move(file.rel);
    const auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    out.content_groups.push_back(
        {std::move(rel), std::move(raw), std::move(name), std::nullopt, std::move(matches)});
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
    if (result.error().is(kSearchCancelledReason)) return result;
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
