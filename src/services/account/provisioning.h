// The provisioned endpoint: the model endpoint "wecom-provision" ("Corvane AI") that an
// enterprise sign-in obtains a key for, and that sign-out and expiry take away again.
//
// Provisioning is best-effort: every failure is one warning on the target "provision" and the
// sign-in goes on without the endpoint. Neither the request body (it holds the client secret)
// nor the reply (it holds the key) is ever logged or recorded; the key is stored only in the
// credential codec's form. The endpoint is stored "connected" only when model discovery
// answered with the key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/account/service_addresses.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services {

class Database;

inline constexpr std::string_view kProvisionedEndpointId = "wecom-provision";
inline constexpr std::string_view kProvisionedEndpointName = "Corvane AI";
inline constexpr std::string_view kProvisionSecretMissing = "provision client secret not configured";
inline constexpr std::string_view kProvisionAddressMissing = "provision address not configured";
// The status of a provisioned endpoint whose models could not be listed with its key.
inline constexpr std::string_view kProvisionedUnverified = "error";

// The token key of a provisioning reply, or the error that ends provisioning: "provision
// returned status <code reason>", the JSON reader's text, "provision returned success=false",
// "provision response missing token_key".
Result<std::string> read_provision_reply(int status, std::string_view body);

// Asks for a key for `userid`, discovers the models with it and upserts the endpoint. True when
// the endpoint was saved. `limit` bounds each of the two requests.
boost::asio::awaitable<bool> provision_enterprise_endpoint(Database& db, HttpClient& http,
                                                           const ServiceAddresses& addresses,
                                                           std::string userid,
                                                           std::chrono::milliseconds limit);

// Deletes the provisioned endpoint; true when a row was deleted.
boost::asio::awaitable<bool> remove_provisioned_endpoint(Database& db);

}  // namespace corvane::services
