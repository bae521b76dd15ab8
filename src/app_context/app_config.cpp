#include "app_context/app_config.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

namespace corvane::app_context {
namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// A dot-separated identifier list of SemVer: non-empty parts of [0-9A-Za-z-], and numeric
// parts without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::string> update_endpoint_for_host(std::string_view host) {
  std::string_view name = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_number(host.substr(colon + 1), port) || port == 0 || port > 65535)
      return fail_plain(fmt::format("invalid update host `{}`: bad port", host));
    name = host.substr(0, colon);
  }
  if (name.empty() || name.front() == '.' || name.front() == '-' || name.back() == '.')
    return fail_plain(fmt::format("invalid update host `{}`", host));
  for (char c : name)
    if (!is_host_char(c)) return fail_plain(fmt::format("invalid update host `{}`", host));
  return fmt::format("https://{}{}", host, kUpdateCheckPath);
}

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail_plain(fmt::format("invalid semantic version `{}`", text)); };
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return invalid();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return invalid();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return invalid();
  if (!parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return invalid();
  return v;
}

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

  auto endpoint = update_endpoint_for_host(kDefaultUpdateHost);
  if (!endpoint) return std::move(endpoint).error();
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({*endpoint});
  updater["pubkey"] = std::string(kUpdaterPublicKey);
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
