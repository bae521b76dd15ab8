// Where the relay is and whether the desktop may use it.
//
// No relay address is compiled in: the WebSocket address comes from CORVANE_GATEWAY_URL and
// the HTTP base of the pairing and unbinding calls from CORVANE_GATEWAY_HTTP_URL. Both are
// checked the same way: a secure scheme, or the plain one only on a loopback host, and no
// credentials, query or fragment.
//
// Remote access is off unless the user turned it on (the setting kRemoteAccessKey, absent =
// off). The relay key and the pairing secret are stored in the credential form and never leave
// this process except as the relay's bearer header and the pairing URL's fragment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::gateway {

inline constexpr std::string_view kGatewayUrlVar = "CORVANE_GATEWAY_URL";
inline constexpr std::string_view kGatewayHttpUrlVar = "CORVANE_GATEWAY_HTTP_URL";

// How long the connection task waits before it tries the data folder's owner lock again while
// another process holds it: milliseconds, digits only, at least 1; anything else gives 10 s.
inline constexpr std::string_view kOwnerRetryVar = "CORVANE_GATEWAY_OWNER_RETRY_MS";

inline constexpr std::string_view kRemoteAccessKey = "remoteAccessEnabled";
inline constexpr std::string_view kRelaySecretKey = "gatewayRelaySecret";
inline constexpr std::string_view kPairingSecretKey = "gatewayPairingSecret";
inline constexpr std::string_view kPairedAtKey = "gatewayPairedAt";  // when the secret was made
inline constexpr std::string_view kPairingExpiresAtKey = "gatewayPairingExpiresAt";
inline constexpr std::string_view kPairingProvenAtKey = "gatewayPairingProvenAt";

inline constexpr std::string_view kRemoteAccessDisabled = "REMOTE_ACCESS_DISABLED: 远程访问未开启";
inline constexpr std::string_view kGatewayNotConfigured = "GATEWAY_NOT_CONFIGURED: 未配置远程网关地址";
inline constexpr std::string_view kGatewayUrlInvalid = "GATEWAY_URL_INVALID: 远程网关地址无效";

// localhost in any letter case, an IPv4 address beginning with 127, or ::1 (bracketed or not).
bool is_loopback_host(std::string_view host);

// The checked value of a relay address variable; `raw` is the variable's value, none when
// unset. `secure` is "wss" or "https", `plain` its loopback-only partner. The result is the
// trimmed text as given.
Result<std::string> checked_relay_url(std::string_view var, std::optional<std::string_view> raw,
                                      std::string_view secure, std::string_view plain);

// CORVANE_GATEWAY_URL, checked.
Result<std::string> gateway_ws_base_url();
// Why remote access cannot be switched on, in the window's words: no relay address
// (kGatewayNotConfigured), or one that is not usable (kGatewayUrlInvalid, then the check's own
// text in parentheses).
Status relay_address_usable();
// CORVANE_GATEWAY_HTTP_URL, checked; it must end in "/".
Result<std::string> gateway_http_base_url();

// The base followed by device_id and device_type "c", form-encoded, in that order.
Result<std::string> gateway_connection_url(std::string_view base, std::string_view device_id);

// Form-URL encoding of one query value (a blank becomes "+").
std::string form_encode(std::string_view value);

std::chrono::milliseconds owner_retry_interval();
std::chrono::milliseconds owner_retry_interval_from(std::optional<std::string_view> raw);

// "true" when the stored setting says remote access is on.
bool remote_access_on(const std::optional<std::string>& stored);

}  // namespace corvane::services::gateway
