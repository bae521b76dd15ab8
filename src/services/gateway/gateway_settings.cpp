/*
 * Turns environment and settings text into checked values for the gateway. Both relay addresses go
 * through checked_relay_url, which trims and parses the text, then tests scheme, forbidden parts
 * and host in that order. The functions around it choose the variable and the allowed schemes, and
 * some add their own error or a further check. No state is kept here between calls.
 */
#include "services/gateway/gateway_settings.h"

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "core/text.h"
#include "platform/environment.h"

namespace corvane::services::gateway {
namespace {

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through as they
// are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_white(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

Error var_error(std::string_view var, std::string_view text) {
  return Error::plain(std::string(var) + " " + std::string(text));
}

std::optional<std::string> env_value(std::string_view var) { return platform::environment_value(var); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length, 0 meaning it cannot start one. For E4 BD
    // A0, E4 shifted by 4 is 14, so three bytes are expected, and the other two must each begin
    // with the bits 10.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// The authority's host as written: after "//", before the path, query or fragment, without
// user information or port. The URL parser reads some host names only in part.
std::string written_host(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Cut in this order, "u@h:8443/x" after the slashes becomes "u@h:8443", then "h:8443", then "h".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons itself, so it ends at the bracket and not at the first colon. The
  // brackets stay on; is_loopback_host removes them.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // A dotted IPv4 address whose first octet is 127.
  int octets = 0;
  std::size_t i = 0;
  std::string first;
  // Running up to and including the size lets a trailing dot produce one more, empty part, which
  // is refused; an empty host fails the same way.
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    const std::string part = h.substr(i, j - i);
    // The three-character limit also keeps std::stoi below from overflowing.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (std::stoi(part) > 255) return false;
    if (octets == 0) first = part;
    ++octets;
    i = j + 1;
    if (j == h.size()) break;
  }
  return octets == 4 && std::stoi(first) == 127;
}

Result<std::string> checked_relay_url(std::string_view var, std::optional<std::string_view> raw,
                                      std::string_view secure, std::string_view plain) {
  if (!raw) return var_error(var, "is not set");
  if (!valid_utf8(*raw)) return var_error(var, "must contain valid Unicode");
  const std::string_view text = trim_white(*raw);
  if (text.empty()) return var_error(var, "cannot be empty when set");
  // This parser requires a scheme, so a bare host name or path fails here.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error::plain("Invalid " + std::string(var) + ": " + parsed.error().message());
  const std::string scheme = lower(parsed->scheme());
  const std::string host = written_host(text);
  // The secure scheme passes with any host at this point, even an empty one, which is why the host
  // is tested again below.
  const bool allowed = scheme == secure || (scheme == plain && is_loopback_host(host));
  if (!allowed)
    return var_error(var, "must use " + std::string(secure) + ", or " + std::string(plain) + " on a loopback host");
  // gateway_connection_url appends its own "?" to the base as plain text, so a query or fragment
  // already there would break the result.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() || text.find('#') != std::string_view::npos)
    return var_error(var, "must not contain credentials, query parameters, or fragments");
  if (host.empty()) return Error::plain("Invalid " + std::string(var) + ": no host");
  // Copies the text, since the view may point into a caller's temporary that ends with the call.
  return std::string(text);
}

Result<std::string> gateway_ws_base_url() {
  return checked_relay_url(kGatewayUrlVar, env_value(kGatewayUrlVar), "wss", "ws");
}

Status relay_address_usable() {
  // Held in a variable because the check below only views it. Unset gets its own error here; set
  // but blank is reported as invalid.
  const auto raw = env_value(kGatewayUrlVar);
  if (!raw) return Error::plain(std::string(kGatewayNotConfigured));
  auto url = checked_relay_url(kGatewayUrlVar, std::optional<std::string_view>(raw), "wss", "ws");
  if (!url) return Error::plain(std::string(kGatewayUrlInvalid) + "（" + url.error().text() + "）");
  return {};
}

Result<std::string> gateway_http_base_url() {
  auto url = checked_relay_url(kGatewayHttpUrlVar, env_value(kGatewayHttpUrlVar), "https", "http");
  if (!url) return url;
  if (!url->ends_with('/')) return var_error(kGatewayHttpUrlVar, "must end with \"/\"");
  return url;
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') {
      out += '+';
    } else if (c == '*') {
      // Form encoding leaves the asterisk as it is, so it bypasses percent_encode: "a b*" becomes
      // "a+b*".
      out += c;
    } else {
      out += percent_encode(std::string_view(&c, 1));
    }
  }
  return out;
}

Result<std::string> gateway_connection_url(std::string_view base, std::string_view device_id) {
  // The parse serves only as a check; the URL is built from the base's own text.
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return Error::plain("Invalid Gateway base URL: " + parsed.error().message());
  return std::string(base) + "?device_id=" + form_encode(device_id) + "&device_type=c";
}

// Only the exact text counts: "TRUE" or "1" leaves remote access off.
bool remote_access_on(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

std::chrono::milliseconds owner_retry_interval_from(std::optional<std::string_view> raw) {
  constexpr std::chrono::milliseconds kDefault{10'000};
  // Nine digits at most keep the sum far from overflow. "0250" gives 250 ms, while "0", "-5" and
  // "5s" give the default.
  if (!raw || raw->empty() || raw->size() > 9) return kDefault;
  std::int64_t ms = 0;
  for (char c : *raw) {
    if (c < '0' || c > '9') return kDefault;
    ms = ms * 10 + (c - '0');
  }
  return ms > 0 ? std::chrono::milliseconds(ms) : kDefault;
}

std::chrono::milliseconds owner_retry_interval() { return owner_retry_interval_from(env_value(kOwnerRetryVar)); }

}  // namespace corvane::services::gateway
