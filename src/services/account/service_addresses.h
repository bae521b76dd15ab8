// Where the account services live: the enterprise sign-in page and its relay, the provisioning
// service with its client secret. Nothing of these is compiled in: each is read once at start
// from the environment, and a value that is unset (or rejected) turns its feature off.
//
// Every address is checked as the report addresses are: https, plain http only to a loopback
// host (localhost, 127.x.x.x, ::1), no user name, password, query or fragment.
//
// The client secret is a credential: it comes from CORVANE_PROVISION_CLIENT_SECRET or from the
// file "provision-client-secret" in the application data folder, which must be readable by its
// owner alone (mode 0600). Its value never reaches a log line or an error text; the variable is
// taken out of the environment before the first thread starts (platform::take_from_environment),
// so no child inherits it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services {

inline constexpr std::string_view kSsoQrConnectUrlVar = "CORVANE_SSO_QR_CONNECT_URL";
inline constexpr std::string_view kSsoCorpIdVar = "CORVANE_SSO_CORP_ID";
inline constexpr std::string_view kSsoAgentIdVar = "CORVANE_SSO_AGENT_ID";
inline constexpr std::string_view kSsoRedirectUriVar = "CORVANE_SSO_REDIRECT_URI";
inline constexpr std::string_view kSignInRelayUrlVar = "CORVANE_SIGNIN_RELAY_URL";
inline constexpr std::string_view kProvisionBaseUrlVar = "CORVANE_PROVISION_BASE_URL";
inline constexpr std::string_view kProvisionClientSecretVar = "CORVANE_PROVISION_CLIENT_SECRET";
inline constexpr std::string_view kProvisionClientSecretFile = "provision-client-secret";

// The form of an address, before a caller turns it into its own message or code.
enum class UrlForm { ok, not_absolute, bad_scheme, has_extras };

struct UrlCheck {
  UrlForm form = UrlForm::not_absolute;
  bool loopback = false;
};

// localhost (any letter case), an IPv4 address beginning with 127, or exactly ::1; surrounding
// brackets are ignored.
bool is_loopback_host(std::string_view host);

// The rules in order: an absolute URL with a host; https, or http on a loopback host; no user
// name, password, query (even a bare "?") or fragment. `text` is taken as it is.
UrlCheck check_url_form(std::string_view text);

// The check of an address variable with its messages: trimmed; empty gives
// "<NAME> cannot be empty when set", then "Invalid <NAME>", "<NAME> must use https, or http on
// a loopback host", "<NAME> must not contain credentials, query parameters, or fragments".
// A value that is not UTF-8 gives "<NAME> must contain valid Unicode". The accepted text is the
// trimmed one, as written.
Result<std::string> check_address_variable(std::string_view name, std::string_view value);

// The four values of the QR sign-in URL.
struct SignInPage {
  std::string qr_connect_url;
  std::string corp_id;
  std::string agent_id;
  std::string redirect_uri;
};

struct ServiceAddresses {
  // Set only when the four page values and the relay are all configured.
  std::optional<SignInPage> sign_in_page;
  std::optional<std::string> relay_url;
  std::optional<std::string> provision_base_url;  // the model service; provisioning is below it
  std::optional<std::string> provision_client_secret;
  // What was rejected, by variable name and reason, never with the value; logged at start.
  std::vector<std::string> problems;

  bool sign_in_configured() const { return sign_in_page.has_value() && relay_url.has_value(); }
  // base + "/api/wecom/provision"
  std::optional<std::string> provision_url() const;

  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
  // From `env` and the secret file in `app_data_dir` (none when empty).
  static ServiceAddresses read(const Lookup& env, const std::filesystem::path& app_data_dir);
  // From this process's environment.
  static ServiceAddresses from_environment(const std::filesystem::path& app_data_dir);
};

}  // namespace corvane::services
