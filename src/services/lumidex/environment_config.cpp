/*
 * Turns the environments file into checked records and back. Reading goes from size-limited text
 * through a UTF-8 check and the strict JSON reader to validation, and writing validates first, so
 * neither direction lets an incomplete configuration through. Writing fills a private temporary
 * file beside the target, flushes it and renames it over the target. There is no locking here; the
 * temporary name is fixed, so callers must keep writes to one folder from overlapping.
 */
#include "services/lumidex/environment_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/json_write.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/folders.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace corvane::lumidex {
namespace {

constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr std::string_view kTempFileName = "lumidex.environments.json.tmp";

std::string display_path(const std::filesystem::path& path) {
  // Paths may hold bytes that are not UTF-8; the lossy form keeps the error messages valid text.
  return from_utf8_lossy(path.string());
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_small_file(path, kMaxFileBytes);
  if (text && !is_valid_utf8(*text)) return fail_plain("stream did not contain valid UTF-8");
  return text;
}

// One write may take just part of the text, so the loop drops what was accepted and goes on with
// the rest; a call interrupted by a signal is repeated.
Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_plain(errno_text(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

bool is_http_url(std::string_view v) { return v.starts_with("http://") || v.starts_with("https://"); }

}  // namespace

std::string_view environment_name(LumidexEnvironment env) { return json_enum_name(env); }

const LumidexEnvironmentConfig& LumidexEnvironmentsConfig::get(LumidexEnvironment env) const {
  switch (env) {
    case LumidexEnvironment::dev: return dev;
    case LumidexEnvironment::test: return test;
    case LumidexEnvironment::production: break;
  }
  // Also the answer for a value outside the three enumerators, so a reference is returned in every
  // case.
  return production;
}

LumidexEnvironmentConfig& LumidexEnvironmentsConfig::get(LumidexEnvironment env) {
  // Casting const away is sound because this overload runs on a non-const object; the switch stays
  // in one place.
  return const_cast<LumidexEnvironmentConfig&>(std::as_const(*this).get(env));
}

std::string environments_file_text(const LumidexEnvironmentsConfig& config) {
  return dump_pretty(json_record_value(config)) + "\n";
}

Status validate_environment_config(std::string_view name, const LumidexEnvironmentConfig& env) {
  // The order of this table decides which message appears when several addresses are wrong.
  const std::pair<std::string_view, const std::string*> urls[] = {
      {".webBaseUrl", &env.web_base_url},
      {".apiBaseUrl", &env.api_base_url},
      {".sso.loginBaseUrl", &env.sso.login_base_url},
      {".sso.exchangeUrl", &env.sso.exchange_url},
      {".mcp.capabilityUrl", &env.mcp.capability_url},
  };
  for (const auto& [label, value] : urls) {
    if (!is_http_url(*value))
      return fail_plain(fmt::format("Lumidex {}{} 必须是 http/https URL", name, label));
  }
  if (is_blank(env.sso.jwt_secret) || is_blank(env.sso.system_id) || is_blank(env.sso.module) ||
      is_blank(env.sso.mode) || env.sso.token_ttl_secs <= 0)
    return fail_plain(fmt::format("Lumidex {}.sso 配置不完整", name));
  return ok_status();
}

Status validate_environments(const LumidexEnvironmentsConfig& config) {
  for (auto env : {LumidexEnvironment::dev, LumidexEnvironment::test,
                   LumidexEnvironment::production}) {
    if (auto s = validate_environment_config(environment_name(env), config.get(env)); !s)
      return s;
  }
  return ok_status();
}

Result<LumidexEnvironmentsConfig> read_environments_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text)
    return fail_plain(
        fmt::format("读取 Lumidex 配置失败: {}: {}", display_path(path), text.error().message));
  auto config = read_json_text<LumidexEnvironmentsConfig>(*text);
  if (!config)
    return fail_plain(
        fmt::format("解析 Lumidex 配置失败: {}: {}", display_path(path), config.error().message));
  if (auto s = validate_environments(*config); !s) return std::move(s).error();
  return config;
}

Status write_environments_file(const std::filesystem::path& path,
                               const LumidexEnvironmentsConfig& config) {
  // Comes before any file access, so a rejected configuration leaves the existing file as it was.
  if (auto s = validate_environments(config); !s) return s;
  if (path.empty() || !path.has_filename()) return fail_plain("Lumidex 配置路径缺少父目录");
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  if (parent.empty()) parent = ".";
  if (auto s = platform::ensure_dir(parent); !s) return s;

  // The file holds signing secrets and tokens: private to the user from its first byte, and
  // replaced in one step so a reader never sees half a file.
  const std::filesystem::path temp = parent / kTempFileName;
  {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // O_TRUNC reuses one left by an earlier failure, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    platform::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_plain(errno_text(errno));
    // The mode given to open applies only when the file is created; a leftover one with wider
    // permissions would keep them without this call.
    if (::fchmod(fd.get(), 0600) != 0) return fail_plain(errno_text(errno));
    if (auto s = write_all(fd.get(), environments_file_text(config)); !s) return s;
    // Flushed before the rename, so that after a crash the final name does not point at contents
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) return fail_plain(errno_text(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail_plain(errno_text(err));
  }
  return ok_status();
}

}  // namespace corvane::lumidex
