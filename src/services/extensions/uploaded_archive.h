// A skill or plugin archive that the window sends as its bytes: a page without the desktop's
// file chooser (a browser, headless) can only read a file the user picked in a file input. The
// bytes are written to a file of our private temp folder for the time of one install, so that
// they go through the same recognition, unpacking and install checks as an archive given by
// path, and the file is removed afterwards whatever the install did.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace corvane::services::extensions {

// Far above a skill or plugin package, and small enough for one window message as base64.
inline constexpr std::size_t kMaxUploadedArchiveBytes = 16u << 20;
inline constexpr std::string_view kUploadedArchiveTooLarge = "压缩包超过 16 MiB，请改用路径安装";
inline constexpr std::string_view kUploadedArchiveInvalid = "压缩包内容无法读取（不是有效的 base64）";

class UploadedArchive {
 public:
  // `file_name` is the name the user's file had; only its ending (.zip, .tar.gz, .tgz in any
  // case) is kept, so the installer recognises the format as for a path and the name itself
  // never reaches the file system. Blocks on file work.
  static Result<UploadedArchive> stage(std::string_view file_name, std::string_view base64);

  UploadedArchive(UploadedArchive&& other) noexcept;
  UploadedArchive& operator=(UploadedArchive&& other) noexcept;
  UploadedArchive(const UploadedArchive&) = delete;
  UploadedArchive& operator=(const UploadedArchive&) = delete;
  ~UploadedArchive();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit UploadedArchive(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace corvane::services::extensions
