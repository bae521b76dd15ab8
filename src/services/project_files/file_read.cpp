/*
 * Reads files from disk in three ways: a regular file at a given path, a project file as text or
 * base64, and a batch of dropped files. A project read opens its entry once, then builds the
 * entry's description and reads the content through that same descriptor, so both concern one
 * file. Path reads and drops test the opened descriptor with fstat before reading. Size limits
 * hold during the read as well, because a file can grow after its size was taken. No state is kept
 * between calls.
 */
#include "services/project_files/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base64.h"
#include "core/hash.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

// An unset optional becomes JSON null, so the key stays in the answer and a reader can tell no
// text from an empty text.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Opens first and tests the type on the descriptor, so what is tested is what gets read, whatever
// happens to the path. O_NONBLOCK lets the open of a FIFO without a writer return at once, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
Result<platform::UniqueFd> open_regular(const std::filesystem::path& path, struct stat& st) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error::plain(std::string(kNotRegularFile));
  // Regular files never block; the flag only guarded the open itself.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Nothing is normalised first: the same text with other line endings has another revision.
std::string content_revision(std::string_view bytes) { return sha256_hex(bytes); }

nlohmann::ordered_json ProjectFileContent::to_json() const {
  return nlohmann::ordered_json{{"entry", entry.to_json()},
                                {"content", opt(content)},
                                {"revision", opt(revision)},
                                {"tooLarge", too_large},
                                {"binary", binary}};
}

Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> max_bytes) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::move(fd).error();
  // The extra byte tells a full file from an oversized one: with max_bytes 10 the cap is 11, so a
  // 10-byte file passes and a longer one yields 11 bytes and is refused.
  const std::uint64_t cap = max_bytes ? *max_bytes + 1 : std::numeric_limits<std::uint64_t>::max();
  auto bytes = read_up_to(fd->get(), cap);
  if (!bytes) return bytes;
  if (max_bytes && bytes->size() > *max_bytes) return Error::plain("file too large");
  return bytes;
}

Result<ProjectFileContent> read_project_file(std::string_view root, std::string_view relative) {
  auto opened = open_project_entry(root, relative);
  if (!opened) return std::move(opened).error();
  auto entry = build_opened_entry(opened->root.path, opened->entry.fd.get());
  if (!entry) return std::move(entry).error();

  ProjectFileContent out;
  out.entry = std::move(*entry);
  // Both early cases must return before the regular-file test below, which a directory would fail.
  switch (out.entry.kind) {
    case ProjectFileKind::directory:
      return out;
    case ProjectFileKind::large:
      out.too_large = true;
      return out;
    default:
      break;
  }
  // A FIFO or device is refused before anything is read from it: a read could block forever.
  if (opened->entry.type != EntryType::regular) return Error::plain(std::string(kNotRegularFile));
  // One read decides binary and gives the text, so the revision is of exactly that content.
  // A file that grew past the limit since the entry was built is reported as too large.
  auto bytes = read_entry(opened->entry, kMaxTextBytes);
  if (!bytes) return std::move(bytes).error();
  if (bytes->too_large) {
    out.too_large = true;
    return out;
  }
  // Tested before the UTF-8 check, so that a binary file comes back flagged instead of failing as
  // invalid text.
  if (has_binary_prefix(bytes->bytes)) {
    out.binary = true;
    return out;
  }
  if (!is_valid_utf8(bytes->bytes)) return Error::plain(std::string(kInvalidUtf8));
  // Hashed before the next line moves the bytes away.
  out.revision = content_revision(bytes->bytes);
  out.content = std::move(bytes->bytes);
  return out;
}

std::string media_type_for_path(const std::filesystem::path& path) {
  const std::string name = from_utf8_lossy(path.filename().native());
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".md" gets the fallback, while "a.MD" is looked up as "md".
  // A name ending in a dot gives an empty extension, which matches no row.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lowercase(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"json", "application/json"},
      {"txt", "text/plain"},   {"js", "text/javascript"},     {"css", "text/css"},
      {"html", "text/html"},   {"htm", "text/html"},          {"png", "image/png"},
      {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},  {"svg", "image/svg+xml"},      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
  };
  for (const auto& [e, type] : kTable)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

nlohmann::ordered_json ProjectFileBase64::to_json() const {
  return nlohmann::ordered_json{{"entry", entry.to_json()}, {"mimeType", mime_type}, {"base64", base64}};
}

Result<ProjectFileBase64> read_project_file_base64(std::string_view root,
                                                   std::string_view relative) {
  auto opened = open_project_entry(root, relative);
  if (!opened) return std::move(opened).error();
  auto entry = build_opened_entry(opened->root.path, opened->entry.fd.get());
  if (!entry) return std::move(entry).error();
  // Comes before the regular-file test, which would refuse a directory too, but with the less
  // exact text.
  if (entry->kind == ProjectFileKind::directory) return Error::plain(std::string(kNotAFile));
  if (opened->entry.type != EntryType::regular) return Error::plain(std::string(kNotRegularFile));
  auto where = opened_path(opened->entry.fd.get());
  if (!where) return std::move(where).error();
  // Base64 turns 3 bytes into 4 characters, so a file at the limit of 33,554,432 bytes becomes
  // about 44.7 million characters.
  auto bytes = read_entry(opened->entry, kMaxBase64Bytes);
  if (!bytes) return std::move(bytes).error();
  if (bytes->too_large) return Error::plain(std::string(kBase64TooLarge));
  return ProjectFileBase64{std::move(*entry), media_type_for_path(*where),
                           base64_encode(bytes->bytes)};
}

// The plain json type sorts its keys, so they are written as base64, lastModified, mimeType, name,
// whatever the order of assignment.
nlohmann::json DroppedFile::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  j["mimeType"] = mime_type;
  j["lastModified"] = last_modified;
  j["base64"] = base64;
  return j;
}

Result<std::vector<DroppedFile>> read_dropped_files(const std::vector<std::string>& paths) {
  std::vector<DroppedFile> out;
  std::uint64_t total = 0;
  const std::string too_big = "本次拖入超过 50MB，请分批或使用网页“上传附件”";
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    const std::string name = from_utf8_lossy(path.filename().native());
    // The filename of a path ending in "/" is empty, so "/a/b/" is refused here, as is an empty
    // path.
    if (name.empty()) return Error::plain("拖入文件名称无效");
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return Error::plain("无法读取：" + name);
    // lstat describes a link itself, which is what lets links be refused. A FIFO or device passes
    // this test and is refused by the fstat below.
    if (!path.is_absolute() || S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode))
      return Error::plain("请拖入普通文件：" + name);
    const auto size = static_cast<std::uint64_t>(lst.st_size);
    // Keeps the sum in the next test from wrapping round to a small number that would pass.
    if (size > std::numeric_limits<std::uint64_t>::max() - total)
      return Error::plain("拖入文件过大");
    if (total + size > kMaxDropBytes) return Error::plain(too_big);
    // O_NOFOLLOW: a link swapped in after the check is refused, not followed.
    platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return Error::plain("无法读取：" + name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Error::plain("无法读取：" + name);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Asks for the budget left plus one byte: with 50,000,000 used, at most 2,428,801 are read,
    // just enough to bring the total to 52,428,801 and trip the test below. The total counts raw
    // bytes, not base64 characters.
    auto bytes = read_up_to(fd.get(), kMaxDropBytes + 1 - total);
    if (!bytes) return Error::plain("无法读取：" + name);
    total += bytes->size();
    if (total > kMaxDropBytes) return Error::plain(too_big);
    DroppedFile file;
    file.name = name;
    file.mime_type = media_type_for_path(path);
    // 12 s and 345,678,901 ns give 12,345 ms; a time before 1970 leaves the default 0.
    if (st.st_mtim.tv_sec >= 0)
      file.last_modified = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    file.base64 = base64_encode(*bytes);
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace corvane::services::project_files
