/*
 * Works out the settings the updater runs with: the check URL, the key, the restart action and the
 * installation folder. resolve_updater_config takes the host and key from the environment or the
 * build, turns the host into a URL template, then looks for the versioned layout around the
 * running executable. A refused host or an unknown layout is no failure: the matching field stays
 * empty and the caller gets a config anyway.
 */
#include "services/updater/updater_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/logging.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/restart.h"

namespace corvane::services::updater {
namespace {

namespace fs = std::filesystem;

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// Digits only, no leading zero, 1 to 65535: "65536" parses but is out of range, and "80a" stops at
// the "a", so `end` falls short.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && end == s.data() + s.size() && port >= 1 && port <= 65535;
}

bool is_loopback_name(std::string_view name) {
  // The digits-and-dots test keeps a name such as "127.example.com", which DNS may resolve to
  // another machine, from getting plain http.
  return name == "localhost" || name == "127.0.0.1" || (name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string_view::npos);
}

std::string from_env(std::string_view name, std::string_view built) {
  auto v = platform::environment_value(name);
  if (!v) return std::string(built);
  log_target("updater")->warn("The updater's {} comes from the environment variable {}",
                              name == kUpdateHostVariable ? "host" : "public key", name);
  return std::move(*v);
}

}  // namespace

Result<std::string> update_endpoint_for_host(std::string_view host) {
  std::string_view name = host;
  // Splits at the last colon, so in "a:b:80" the name is "a:b" and its colon is refused below; a
  // bare IPv6 address fails the same way.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return fail_plain(fmt::format("invalid update host `{}`: bad port", host));
    name = host.substr(0, colon);
  }
  if (name.empty() || name.front() == '.' || name.front() == '-' || name.back() == '.')
    return fail_plain(fmt::format("invalid update host `{}`", host));
  for (char c : name)
    if (!is_host_char(c)) return fail_plain(fmt::format("invalid update host `{}`", host));
  // Plain http only where nothing leaves the machine.
  return fmt::format("{}://{}{}", is_loopback_name(ascii_lowercase(name)) ? "http" : "https", host, kUpdateCheckPath);
}

// For /home/u/corvane/versions/1.2.0/corvane the root is /home/u/corvane, provided `current`
// resolves to versions/1.2.0.
std::optional<fs::path> install_root_of(const fs::path& exe) {
  std::error_code ec;
  const fs::path version_dir = exe.parent_path();
  const fs::path versions = version_dir.parent_path();
  const fs::path root = versions.parent_path();
  if (exe.filename() != "corvane" || versions.filename() != "versions" || root.filename() != "corvane") return std::nullopt;
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  const fs::path current = fs::canonical(root / "current", ec);
  // `ec` is tested again because the second canonical call may set it.
  if (ec || current != fs::canonical(version_dir, ec) || ec) return std::nullopt;
  // A tree the user cannot write (a package manager's) is never touched: both folders must be
  // ours and writable by us, whatever rights the user would otherwise have.
  for (const fs::path& dir : {root, versions}) {
    struct stat st {};
    // access also reports what the mode bits cannot, such as a read-only mount.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || !(st.st_mode & S_IWUSR) || ::access(dir.c_str(), W_OK) != 0)
      return std::nullopt;
  }
  return root;
}

UpdaterConfig resolve_updater_config() {
  UpdaterConfig c;
  c.running_version = CORVANE_VERSION;
  c.restart = [](const fs::path& exe) { platform::request_restart(exe); };
  const std::string host = from_env(kUpdateHostVariable, build_update_host());
  c.pubkey = from_env(kUpdatePubkeyVariable, build_update_pubkey());
  if (!host.empty()) {
    if (auto endpoint = update_endpoint_for_host(host))
      c.endpoint = std::move(*endpoint);
    else
      log_target("updater")->warn("The update host is refused: {}", endpoint.error().text());
  }
  // /proc/self/exe resolves to the real file, so a start through `current` still yields the
  // versions/<version> path.
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) c.install_root = install_root_of(exe);
  return c;
}

}  // namespace corvane::services::updater
