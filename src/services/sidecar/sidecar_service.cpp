#include "services/sidecar/sidecar_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"
#include "platform/unique_fd.h"

namespace corvane::sidecar {
namespace {

// The manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

Result<std::string> read_small_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_plain(std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_plain(std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxManifestBytes) return fail_plain("file too large");
  }
}

}  // namespace

SidecarService::SidecarService(SidecarManifest manifest, std::filesystem::path sidecar_dir,
                               std::string platform, SidecarTimeouts timeouts)
    : manifest_(std::move(manifest)),
      sidecar_dir_(std::move(sidecar_dir)),
      platform_(std::move(platform)),
      timeouts_(timeouts) {}

Result<std::unique_ptr<SidecarService>> SidecarService::create(
    const std::filesystem::path& resource_dir, SidecarServiceOptions options) {
  const std::filesystem::path manifest_path = resource_dir / kManifestFileName;
  auto text = read_small_file(manifest_path);
  if (!text)
    return fail_plain(fmt::format("Failed to read manifest at {}: {}", manifest_path.string(),
                                  text.error().message));

  auto manifest = parse_sidecar_manifest(*text);
  if (!manifest)
    return fail_plain(
        fmt::format("Failed to parse sidecar-manifest.json: {}", manifest.error().message));

  std::string platform;
  if (options.platform) {
    platform = *options.platform;
  } else if (auto key = current_platform_key()) {
    platform = std::string(*key);
  } else {
    platform = "unknown";
  }
  if (auto valid = validate_sidecar_manifest(*manifest, platform); !valid)
    return std::move(valid).error();

  std::filesystem::path home;
  if (options.home_dir) {
    home = *options.home_dir;
  } else {
    auto h = platform::home_dir();
    if (!h) return fail_plain("Cannot determine home directory");
    home = std::move(*h);
  }

  return std::unique_ptr<SidecarService>(new SidecarService(std::move(*manifest),
                                                            home / ".corvane" / "sidecars",
                                                            std::move(platform),
                                                            options.timeouts));
}

std::filesystem::path SidecarService::version_dir(std::string_view name,
                                                  const PackageSpec& spec) const {
  return sidecar_dir_ / std::string(name) / spec.version / platform_;
}

Result<std::filesystem::path> SidecarService::binary_path(std::string_view name) const {
  auto it = manifest_.packages.find(std::string(name));
  if (it == manifest_.packages.end())
    return fail_plain(fmt::format("Package {} not in manifest", name));
  return resolve_package_binary(it->second, name, version_dir(name, it->second),
                                timeouts_.version_probe);
}

SidecarStatus SidecarService::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

}  // namespace corvane::sidecar
