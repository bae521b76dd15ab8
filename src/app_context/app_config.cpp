#include "app_context/app_config.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

namespace corvane::app_context {
Result<AppConfig> build_app_config() {
  AppConfig c;
  c.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};

  // security.csp stays absent: the window server always serves its own strict policy (the page
  // renders agent output, so it must never run a script that did not come from our assets).

  auto dev_url = boost::urls::parse_absolute_uri(kDevUrl);
  if (!dev_url) return fail_plain(fmt::format("invalid development URL `{}`", kDevUrl));
  c.build.dev_url = *dev_url;
  c.build.frontend_dist = std::string(kFrontendDist);

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // The updater's section names an endpoint only when the build names the service and its key.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  const std::string_view host = services::updater::build_update_host();
  const std::string_view pubkey = services::updater::build_update_pubkey();
  if (!host.empty() && !pubkey.empty()) {
    auto endpoint = services::updater::update_endpoint_for_host(host);
    if (!endpoint) return std::move(endpoint).error();
    updater["endpoints"] = nlohmann::ordered_json::array({*endpoint});
    updater["pubkey"] = std::string(pubkey);
  }
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

Result<PackageDescriptor> build_package_descriptor() {
  auto version = parse_semver(kVersion);
  if (!version) return std::move(version).error();
  return PackageDescriptor{std::string(kProductName), std::move(*version), "you",
                           "Corvane - AI-native development workspace", "corvane"};
}

}  // namespace corvane::app_context
