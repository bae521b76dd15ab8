/*
 * Parses the manifest of downloadable packages, checks it for one platform, and turns a package's
 * spec into a download address and the path of its program. Validation builds the address through
 * the same function that answers it to callers, so a spec without a source fails early. A usable
 * npm version without a download_dir leads to the npm registry; other specs need the package
 * server. The archive layout, stated or derived, decides where the program is looked for.
 */
#include "services/sidecar/package_spec.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <system_error>

#include "core/http_client.h"
#include "core/text.h"
#include "services/sidecar/integrity.h"
#include "services/sidecar/version_probe.h"

namespace corvane::sidecar {
namespace {

bool is_digit_run(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// The text is pasted into an address, so only three runs of digits pass: "1.2.3" does, while
// "1.2", "1.2.3-beta" and "1..3" (its middle part is empty) do not.
bool is_npm_version(std::string_view v) {
  auto parts = split(v, ".");
  if (parts.size() != 3) return false;
  for (auto p : parts)
    if (!is_digit_run(p)) return false;
  return true;
}

// The platform part of npm's package names; the Node builds name Windows differently from
// the agent's packages.
std::string_view npm_platform_name(std::string_view name, std::string_view platform) {
  if (platform == "windows-x64") return name == kNodePackage ? "win-x64" : "win32-x64";
  return platform;
}

// The key serves only to name the refused address in the message.
Status check_source(std::string_view key, const std::string& url) {
  if (is_acceptable_source_url(url)) return ok_status();
  return fail_plain(fmt::format(
      "Sidecar manifest `{}` must be an https address without credentials, query or fragment "
      "(http only on loopback)",
      key));
}

}  // namespace

bool is_known_platform(std::string_view key) {
  for (auto k : kPlatformKeys)
    if (k == key) return true;
  return false;
}

// Fixed when compiling: a build for a target other than x86-64 Linux answers none, which callers
// must handle.
std::optional<std::string_view> current_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return std::string_view("linux-x64");
#else
  return std::nullopt;
#endif
}

Result<SidecarManifest> SidecarManifest::read_json(const nlohmann::json& value) {
  JsonObjectReader r(value, "SidecarManifest");
  SidecarManifest m;
  m.version = r.required<std::string>("version");
  m.packages = r.required<std::map<std::string, PackageSpec>>("packages");
  auto registry = r.optional<std::string>("npm_registry");
  auto server = r.optional<std::string>("package_server");
  // Read problems are reported here, so the manifest is not used before this check. An absent
  // npm_registry keeps the value PackageSources starts with, and an absent package_server stays
  // unset.
  auto status = r.finish();
  if (!status) return std::move(status).error();
  if (registry) m.sources.npm_registry = trim_base_url(*registry);
  if (server) m.sources.package_server = trim_base_url(*server);
  return m;
}

Result<SidecarManifest> parse_sidecar_manifest(std::string_view text) {
  return read_json_text<SidecarManifest>(text);
}

// A stated layout wins. Otherwise npm_version alone decides, even when a download_dir sends the
// download to the package server, so such an archive is still expected to have npm's folder
// structure.
ArchiveLayout effective_layout(const PackageSpec& spec) {
  if (spec.archive_layout) return *spec.archive_layout;
  return spec.npm_version ? ArchiveLayout::npm_package : ArchiveLayout::root;
}

// The text becomes a single folder name or address segment, so a slash is refused, and ".." is
// refused anywhere, even inside "1..2".
bool is_safe_download_dir(std::string_view text) {
  if (text.empty() || text.find("..") != std::string_view::npos) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_acceptable_source_url(std::string_view url) {
  if (!is_https_or_loopback(url)) return false;
  // Addresses are built by appending paths, so a query or fragment would swallow them, and
  // user information would be a credential written into a plain file.
  auto parsed = boost::urls::parse_uri(url);
  return parsed && !parsed->has_userinfo() && !parsed->has_query() && !parsed->has_fragment();
}

// None means npm cannot serve this spec: no plain three-part version, an unknown platform or
// another package name. For kNodePackage at 1.2.3 on linux-x64 the registry is followed by
// "/node-linux-x64/-/node-linux-x64-1.2.3.tgz".
std::optional<std::string> npm_package_url(std::string_view registry, const PackageSpec& spec,
                                           std::string_view name, std::string_view platform) {
  if (!spec.npm_version || !is_npm_version(*spec.npm_version)) return std::nullopt;
  if (!is_known_platform(platform)) return std::nullopt;
  const std::string_view p = npm_platform_name(name, platform);
  if (name == kClaudePackage) {
    const std::string pkg = fmt::format("claude-agent-sdk-{}", p);
    // The scope stands in the path only; the archive's file name repeats the package name without
    // it.
    return fmt::format("{}/@anthropic-ai/{}/-/{}-{}.tgz", registry, pkg, pkg, *spec.npm_version);
  }
  if (name == kNodePackage) {
    const std::string pkg = fmt::format("node-{}", p);
    return fmt::format("{}/{}/-/{}-{}.tgz", registry, pkg, pkg, *spec.npm_version);
  }
  return std::nullopt;
}

// A missing or unsafe download_dir gives way to the version, which validate_package_spec holds to
// the same rule. Version 1.2.3 on linux-x64 ends in "/1.2.3/linux-x64.tar.gz" after the server and
// name.
std::string cdn_package_url(std::string_view server, std::string_view name,
                            const PackageSpec& spec, std::string_view platform) {
  const std::string& dir = spec.download_dir && is_safe_download_dir(*spec.download_dir)
                               ? *spec.download_dir
                               : spec.version;
  return fmt::format("{}/{}/{}/{}.tar.gz", server, name, dir, platform);
}

Result<std::string> package_download_url(std::string_view name, const PackageSpec& spec,
                                         std::string_view platform,
                                         const PackageSources& sources) {
  // Setting download_dir is enough to rule out npm, whatever its text. Without it, a spec npm
  // cannot serve falls through to the package server.
  if (!spec.download_dir) {
    if (auto npm = npm_package_url(sources.npm_registry, spec, name, platform)) return *npm;
  }
  if (!sources.package_server)
    return fail_plain(fmt::format(
        "Sidecar package {} needs a package server, but the manifest names none", name));
  return cdn_package_url(*sources.package_server, name, spec, platform);
}

Status validate_package_spec(const PackageSpec& spec, std::string_view name,
                             std::string_view platform, const PackageSources& sources) {
  if (name != kNodePackage && name != kClaudePackage)
    return fail_plain(fmt::format("Unknown Sidecar package `{}` in manifest", name));

  // The version names a folder under the sidecar folder.
  if (!is_safe_download_dir(spec.version))
    return fail_plain(fmt::format("Unsafe Sidecar manifest version for {}", name));

  // The download_dir is what steers the download away from npm, whose archive keeps the program
  // under "package/" and so would not match a root layout. An unset layout does not equal root
  // here and passes.
  if (name == kClaudePackage && spec.archive_layout == ArchiveLayout::root &&
      !(spec.download_dir && is_safe_download_dir(*spec.download_dir)))
    return fail_plain("Root Claude archive requires a safe CDN download directory");

  // An npm_version must be well formed even when download_dir means it is not used for the
  // address.
  if (spec.npm_version && !npm_package_url(sources.npm_registry, spec, name, platform))
    return fail_plain("Invalid npm Sidecar manifest version");

  // All keys are checked, not just the running platform's, so a misspelt platform is reported
  // instead of being ignored.
  for (const auto& [key, _] : spec.checksums)
    if (!is_known_platform(key))
      return fail_plain(
          fmt::format("Unknown Sidecar manifest platform `{}` in checksums of {}", key, name));

  // Only the running platform's archive is ever downloaded here, so that is the one that must
  // be verifiable; an archive without a digest would run unchecked.
  auto it = spec.checksums.find(std::string(platform));
  // The SHA-256 form that verify_package_checksum also understands is not accepted in a manifest.
  if (it == spec.checksums.end() || it->second.size() < 7 || !it->second.starts_with("sha512-"))
    return fail_plain(
        fmt::format("Sidecar manifest requires SHA512 integrity for {} on {}", name, platform));
  auto digest = decode_sri_sha512(it->second);
  if (!digest)
    return fail_plain(fmt::format("Invalid Sidecar manifest integrity for {} on {}: {}", name,
                                  platform, digest.error().message));
  // Valid base64 of another length decodes without error; left in, it would make
  // verify_package_checksum answer false for each download.
  if (digest->size() != 64)
    return fail_plain(
        fmt::format("Invalid Sidecar manifest integrity for {} on {}", name, platform));

  // The address itself is dropped; building it shows whether a source exists. A spec with a
  // download_dir but no package_server in the manifest fails here.
  auto url = package_download_url(name, spec, platform, sources);
  if (!url) return std::move(url).error();
  return ok_status();
}

// The platform and both source addresses are checked before the packages, because the package
// checks look up checksums and build addresses with them. The first failure is the answer.
Status validate_sidecar_manifest(const SidecarManifest& manifest, std::string_view platform) {
  if (!is_known_platform(platform))
    return fail_plain(fmt::format("Unsupported Sidecar platform {}", platform));
  if (auto s = check_source("npm_registry", manifest.sources.npm_registry); !s) return s;
  if (manifest.sources.package_server) {
    if (auto s = check_source("package_server", *manifest.sources.package_server); !s) return s;
  }
  for (const auto& [name, spec] : manifest.packages) {
    if (auto s = validate_package_spec(spec, name, platform, manifest.sources); !s) return s;
  }
  return ok_status();
}

// An unknown name gets a placeholder path, not an error; validate_package_spec is what refuses
// such names.
std::filesystem::path package_binary_relative_path(const PackageSpec& spec,
                                                   std::string_view name) {
  const bool npm = effective_layout(spec) == ArchiveLayout::npm_package;
  if (name == kNodePackage) return npm ? "package/bin/node" : "node";
  if (name == kClaudePackage) return npm ? "package/claude" : "claude";
  return npm ? "package/unknown" : "unknown";
}

// The answer is where the program should be, not proof that it exists: when nothing fits, the path
// of the spec's own layout is returned.
std::filesystem::path resolve_package_binary(const PackageSpec& spec, std::string_view name,
                                             const std::filesystem::path& version_dir,
                                             std::chrono::milliseconds probe_timeout) {
  std::filesystem::path candidate = version_dir / package_binary_relative_path(spec, name);
  std::error_code ec;
  // The fallback below is only for a missing kClaudePackage program whose spec states the root
  // layout and also has an npm_version. A failing existence check counts as missing.
  if (name != kClaudePackage || std::filesystem::exists(candidate, ec) ||
      spec.archive_layout != ArchiveLayout::root || !spec.npm_version)
    return candidate;
  // An earlier build installed this agent in npm's layout; it still serves if it is the
  // version the manifest asks for.
  std::filesystem::path npm_layout = version_dir / "package" / "claude";
  if (!std::filesystem::exists(npm_layout, ec)) return candidate;
  // The path does not tell which version the file holds, so its output decides: for version 1.2.3
  // the trimmed text must be exactly "1.2.3 (Claude Code)". A failed probe or other text leads
  // back to the root path.
  auto out = probe_version_output(npm_layout, probe_timeout);
  if (out && trim(*out) == spec.version + " (Claude Code)") return npm_layout;
  return candidate;
}

}  // namespace corvane::sidecar
