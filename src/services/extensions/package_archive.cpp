#include "services/extensions/package_archive.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;

bool is_regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view archive_format_text(ArchiveFormat format) {
  return format == ArchiveFormat::zip ? "zip" : "tarGz";
}

Result<ArchiveFormat> recognise_package_archive(const fs::path& archive_path) {
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) return fail_plain("Failed to open plugin archive " + archive_path.string());
  std::array<unsigned char, 4> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (in.bad()) return fail_plain("Failed to read plugin archive " + archive_path.string());
  const auto got = static_cast<std::size_t>(in.gcount());

  const std::string name = ascii_lowercase(archive_path.filename().string());
  const std::string extension = ascii_lowercase(archive_path.extension().string());
  const bool zip_signature = got >= 4 && head[0] == 0x50 && head[1] == 0x4B &&
                             ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) ||
                              (head[2] == 7 && head[3] == 8));
  if (extension == ".zip" && zip_signature) return ArchiveFormat::zip;
  if ((name.ends_with(".tar.gz") || name.ends_with(".tgz")) && got >= 2 && head[0] == 0x1F && head[1] == 0x8B)
    return ArchiveFormat::tar_gz;
  return fail_plain(std::string(kUnsupportedArchiveFormat));
}

Result<ArchiveFormat> extract_archive(const fs::path& archive_path, const fs::path& dest,
                                      const archive::ExtractLimits& limits) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail_plain("Failed to create staging directory " + dest.string());
  auto format = recognise_package_archive(archive_path);
  if (!format) return format;
  auto done = archive::extract_archive_tree(
      archive_path, dest,
      {.format = *format, .links = archive::ArchiveLinks::refuse, .portable_names = true, .limits = limits});
  if (!done) return fail(std::move(done).error().error);
  return *format;
}

Result<fs::path> find_package_root(const fs::path& staging, std::string_view marker) {
  if (is_regular_file_followed(staging / marker)) return staging;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail_plain(std::string(kFailedToReadStaging) + staging.string());
  std::vector<fs::path> candidates;
  bool only_folders = true;
  std::size_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_plain(ec.message());
    ++entries;
    const fs::path entry = it->path();
    // A link counts as no folder, whatever it points to.
    const bool folder = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return fail_plain(ec.message());
    if (!folder) {
      only_folders = false;
      continue;
    }
    if (is_regular_file_followed(entry / marker)) candidates.push_back(entry);
  }
  if (ec) return fail_plain(ec.message());
  if (candidates.empty()) return fail_plain(std::string(kArchiveMissingMarker) + std::string(marker));
  if (candidates.size() > 1) return fail_plain(std::string(kArchiveMultipleRoots));
  if (!only_folders || entries != 1) return fail_plain(std::string(kArchiveEntriesOutsideRoot));
  return candidates.front();
}

std::optional<std::string> package_root_summary(const fs::path& root, const fs::path& staging) {
  auto r = root.lexically_normal();
  auto s = staging.lexically_normal();
  auto ri = r.begin();
  for (auto si = s.begin(); si != s.end(); ++si, ++ri) {
    if (si->empty()) continue;  // a trailing separator
    if (ri == r.end() || *ri != *si) return std::nullopt;
  }
  fs::path rest;
  for (; ri != r.end(); ++ri)
    if (!ri->empty()) rest /= *ri;
  if (rest.empty() || rest == ".") return std::string(".");
  std::string text = rest.generic_string();
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace corvane::services::extensions
