// The application configuration: identity, version, where the front end comes from, the icon
// files, the security settings and the plugin settings (of which only the updater has any).
//
// Every value is a constant of the program; nothing here reads a file, a setting or the
// environment. The one value that a setting may change later, the update host, is kept apart
// (update_endpoint_for_host): the configuration holds the template on the default host and the
// updater substitutes the host the user configured. Plain data: copy and read from any thread.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/semver.h"
#include "services/updater/updater_config.h"

namespace corvane::app_context {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "3.3.4";
inline constexpr std::string_view kIdentifier = "com.corvane.app";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

// No content security policy is configured here: the window server serves every page with its
// own strict policy, which names the server's port and so is only known once it listens
// (shell::content_security_policy).

// The update-check URL and the semantic versions belong to the updater and the core.
using services::updater::update_endpoint_for_host;
using corvane::SemVer;
using corvane::parse_semver;

struct AppIdentity {
  std::string product_name;
  std::string version;  // kept as text; the package descriptor keeps it parsed
  std::string identifier;
};

struct AppSection {
  std::vector<nlohmann::json> windows;  // empty: start-up creates the main window in code
  bool macos_private_api = false;
  bool with_global_api = false;
  std::optional<std::string> gtk_application_id;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths; empty
};

struct SecuritySection {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  bool isolation_pattern = false;  // false: the plain pattern between page and native side
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;  // none: the main window's come resolved
  std::optional<std::map<std::string, std::string>> headers;
};

struct BuildSection {
  boost::urls::url dev_url;
  std::string frontend_dist;
};

struct BundleSection {
  bool active = true;
  bool create_updater_artifacts = true;
  bool use_local_tools_dir = false;
  std::vector<std::string> icons;
};

struct AppConfig {
  AppIdentity identity;
  AppSection app;
  SecuritySection security;
  BuildSection build;
  BundleSection bundle;
  // Plugin name -> settings; one entry, "updater": {"endpoints": [template], "pubkey": key}.
  std::map<std::string, nlohmann::ordered_json> plugins;
};

struct PackageDescriptor {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The configuration and the descriptor from the constants above; fails only if a constant
// does not parse (the development URL, the version).
Result<AppConfig> build_app_config();
Result<PackageDescriptor> build_package_descriptor();

}  // namespace corvane::app_context
