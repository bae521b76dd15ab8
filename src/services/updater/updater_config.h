// Where updates come from and who signs them: the update host and the minisign public key are
// build settings (empty by default), each of which one environment variable read at start can
// replace for a test (CORVANE_UPDATE_HOST, CORVANE_UPDATE_PUBKEY; logged as a warning when set).
// With either missing the updater stays "unavailable". Plain http is used only for a loopback
// host.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::updater {

inline constexpr std::string_view kUpdateCheckPath =
    "/api/updater/check/{{target}}-{{arch}}/{{arch}}/{{current_version}}";

inline constexpr std::string_view kUpdateHostVariable = "CORVANE_UPDATE_HOST";
inline constexpr std::string_view kUpdatePubkeyVariable = "CORVANE_UPDATE_PUBKEY";

struct UpdaterConfig {
  // The check URL with its {{target}}, {{arch}} and {{current_version}} placeholders; empty
  // when no host is configured.
  std::string endpoint;
  std::string pubkey;  // base64 of the key file; empty when none is configured
  std::string running_version;
  // The installation's `corvane` folder (versions/, current); none when the running program is
  // not installed in that layout or the folder cannot be written.
  std::optional<std::filesystem::path> install_root;
  // Ends the process in order and starts `executable` in its place (platform/restart.h); a
  // test records the call instead.
  std::function<void(const std::filesystem::path& executable)> restart;

  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

// The build settings (generated/update_settings.cpp).
std::string_view build_update_host();
std::string_view build_update_pubkey();

// The check URL template on `host` (a name or address, optionally ":port"): https, or http for
// a loopback host. Refuses a host with a scheme, path, user part, blank or other character that
// could move the request elsewhere.
Result<std::string> update_endpoint_for_host(std::string_view host);

// The build's settings, replaced by the environment's; the installation found from the running
// executable.
UpdaterConfig resolve_updater_config();

// `root` when `exe` is `root`/versions/<v>/corvane, `root`/current names versions/<v>, and
// both `root` and `root`/versions may be written; none otherwise.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& exe);

}  // namespace corvane::services::updater
