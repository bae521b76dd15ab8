/*
 * Collects the account settings from an environment lookup and a secret file, and keeps only the
 * values that pass their checks. Addresses go through check_address_variable, which trims them and
 * maps the verdict of check_url_form to a message; identifiers need only be UTF-8 and not blank. A
 * rejected value stays unset and adds a line to the problems list, whereas an unset one stays
 * silent. ServiceAddresses::read does the gathering for any lookup, and from_environment runs it
 * on the process environment.
 */
#include "services/account/service_addresses.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/environment.h"

namespace corvane::services {
namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four dotted decimal numbers of at most 255, the first 127.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  // The bound includes host.size() so that a trailing dot gives one more, empty part: "127.0.0.1."
  // is refused on its fifth round, and an empty host on its first.
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(i, dot - i);
    // At most three characters, all digits as checked next, keep std::stoi below from throwing.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!is_ascii_digit(c)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first = std::string(part);
    ++parts;
    i = dot + 1;
    if (dot == host.size()) break;
  }
  // The count refuses short and long forms alike: "127.1" has two parts and "127.0.0.1.5" has
  // five.
  return parts == 4 && first == "127";
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // The size test comes first because front() and back() need a non-empty host. "[::1]" goes on as
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equals_ignore_ascii_case(host, "localhost")) return true;
  // A comparison of text, so a longer spelling of the same address does not match here;
  // check_url_form compares the parsed IPv6 address instead.
  if (host == "::1") return true;
  return is_ipv4_loopback(host);
}

UrlCheck check_url_form(std::string_view text) {
  // The form starts as not_absolute, so the early returns below report that without setting it.
  UrlCheck out;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return out;
  // Boost.URL stops a host at the longest IP literal it reads ("127.0.0.1.evil" keeps
  // ".evil" as path); after an authority the path must be empty or absolute.
  auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return out;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6:
      // Only ::1 itself; an IPv4-mapped loopback address does not count.
      out.loopback = parsed->host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      // The host is compared as written in the URL, so a percent-encoded spelling of localhost is
      // not loopback.
      out.loopback = is_loopback_host(parsed->encoded_host());
      break;
    default:
      out.loopback = false;
  }
  const auto scheme = parsed->scheme_id();
  const bool https = scheme == boost::urls::scheme::https;
  const bool http = scheme == boost::urls::scheme::http;
  if (!https && !(http && out.loopback)) {
    out.form = UrlForm::bad_scheme;
    return out;
  }
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    out.form = UrlForm::has_extras;
    return out;
  }
  out.form = UrlForm::ok;
  return out;
}

Result<std::string> check_address_variable(std::string_view name, std::string_view value) {
  // The messages name the variable and never quote the value, so they can go into the problems
  // list.
  if (!is_valid_utf8(value)) return Error::plain(fmt::format("{} must contain valid Unicode", name));
  std::string_view trimmed = trim(value);
  if (trimmed.empty()) return Error::plain(fmt::format("{} cannot be empty when set", name));
  switch (check_url_form(trimmed).form) {
    case UrlForm::ok:
      // Trailing slashes are kept here; provision_url() drops them when it appends its path.
      return std::string(trimmed);
    case UrlForm::not_absolute:
      return Error::plain(fmt::format("Invalid {}", name));
    case UrlForm::bad_scheme:
      return Error::plain(fmt::format("{} must use https, or http on a loopback host", name));
    case UrlForm::has_extras:
      return Error::plain(
          fmt::format("{} must not contain credentials, query parameters, or fragments", name));
  }
  // Each case above returns, so this is reached only by a value outside the four enumerators.
  return Error::plain(fmt::format("Invalid {}", name));
}

std::optional<std::string> ServiceAddresses::provision_url() const {
  if (!provision_base_url) return std::nullopt;
  std::string base = *provision_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/wecom/provision";
}

namespace {

// A plain value (an identifier): set, UTF-8 and not blank; kept trimmed.
std::optional<std::string> plain_value(const ServiceAddresses::Lookup& env, std::string_view name,
                                       std::vector<std::string>& problems) {
  auto v = env(name);
  // Unset is no problem, it just leaves the feature off; a variable that is set but blank is
  // reported below.
  if (!v) return std::nullopt;
  if (!is_valid_utf8(*v) || is_blank(*v)) {
    problems.push_back(fmt::format("{} is empty or not valid Unicode", name));
    return std::nullopt;
  }
  return std::string(trim(*v));
}

std::optional<std::string> address_value(const ServiceAddresses::Lookup& env, std::string_view name,
                                         std::vector<std::string>& problems) {
  auto v = env(name);
  if (!v) return std::nullopt;
  auto checked = check_address_variable(name, *v);
  if (!checked) {
    problems.push_back(checked.error().message);
    return std::nullopt;
  }
  return std::move(*checked);
}

// The secret file: read only when its owner alone may read or write it.
std::optional<std::string> secret_from_file(const std::filesystem::path& dir,
                                            std::vector<std::string>& problems) {
  // Without this an empty folder would make the path relative to the current working directory.
  if (dir.empty()) return std::nullopt;
  const auto file = dir / kProvisionClientSecretFile;
  struct stat st {};
  // A missing file is the normal case and is not reported, nor is any other stat failure.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The permission bits must be exactly 0600: 0640 is refused, and so is the stricter 0400. A
  // directory or other non-regular file gets the same message.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
    problems.push_back(fmt::format("{} refused: the file must have mode 0600",
                                   std::string(kProvisionClientSecretFile)));
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Trimming keeps the newline that editors leave at the end of a file out of the secret.
  std::string value(trim(text.str()));
  // A file that could not be opened yields no text and ends up here too, as does one that is not
  // UTF-8.
  if (value.empty() || !is_valid_utf8(value)) {
    problems.push_back(fmt::format("{} is empty", std::string(kProvisionClientSecretFile)));
    return std::nullopt;
  }
  return value;
}

}  // namespace

ServiceAddresses ServiceAddresses::read(const Lookup& env, const std::filesystem::path& app_data_dir) {
  ServiceAddresses out;
  auto& problems = out.problems;
  // All four are looked up before any is tested, so one start reports every bad value among them.
  auto qr = address_value(env, kSsoQrConnectUrlVar, problems);
  auto corp = plain_value(env, kSsoCorpIdVar, problems);
  auto agent = plain_value(env, kSsoAgentIdVar, problems);
  auto redirect = address_value(env, kSsoRedirectUriVar, problems);
  // All or nothing: a single missing value leaves the page unset. The relay is read separately,
  // and sign_in_configured() asks for both.
  if (qr && corp && agent && redirect)
    out.sign_in_page = SignInPage{std::move(*qr), std::move(*corp), std::move(*agent), std::move(*redirect)};
  out.relay_url = address_value(env, kSignInRelayUrlVar, problems);
  out.provision_base_url = address_value(env, kProvisionBaseUrlVar, problems);
  out.provision_client_secret = plain_value(env, kProvisionClientSecretVar, problems);
  // The variable wins over the file. The file is also tried when the variable was set but
  // rejected, and that rejection stays in the problems list.
  if (!out.provision_client_secret) out.provision_client_secret = secret_from_file(app_data_dir, problems);
  return out;
}

ServiceAddresses ServiceAddresses::from_environment(const std::filesystem::path& app_data_dir) {
  return read([](std::string_view name) { return platform::environment_value(name); }, app_data_dir);
}

}  // namespace corvane::services
