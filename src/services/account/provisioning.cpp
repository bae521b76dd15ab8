/*
 * Trades the configured client secret and a user id for a token key, tries that key on the model
 * listing, and stores the result as one endpoint row. provision_enterprise_endpoint runs these
 * steps in order and hands the HTTP answer to read_provision_reply for judging. A failure before
 * the key is in hand ends the run with false, while a failed model listing only leaves the row in
 * its unverified status. remove_provisioned_endpoint deletes by the same fixed id, so both
 * functions work on the same row.
 */
#include "services/account/provisioning.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/endpoints/api_client.h"
#include "services/endpoints/model_catalog.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

struct ProvisionData {
  std::string token_key;
  static constexpr auto json_fields() {
    return json_record<ProvisionData>("ProvisionData", json_field("token_key", &ProvisionData::token_key))
        .object_or_array();
  }
};

struct ProvisionResponse {
  bool success = false;
  std::optional<ProvisionData> data;
  static constexpr auto json_fields() {
    return json_record<ProvisionResponse>("ProvisionResponse",
                                          json_field("success", &ProvisionResponse::success),
                                          json_field("data", &ProvisionResponse::data))
        .object_or_array();
  }
};

void warn_provision(std::string_view message, std::string_view error) {
  // The error texts are ours or the HTTP client's (which never carry the path or a body); the
  // redactor is a second net.
  log_target("provision")->warn("{} error={}", message, redact_diagnostic_text(error));
}

}  // namespace

Result<std::string> read_provision_reply(int status, std::string_view body) {
  // The status is judged before the body, so a 502 with an HTML page is reported by its status and
  // not as a JSON error.
  if (status < 200 || status > 299)
    return Error::plain("provision returned status " + http_status_text(status));
  auto reply = read_json_text<ProvisionResponse>(body);
  if (!reply) return std::move(reply).error();
  // Tested before the key: a reply that says success=false fails even if it carries a token_key.
  if (!reply->success) return Error::plain("provision returned success=false");
  // An empty key counts as a missing one, so a successful result holds a non-empty key.
  if (!reply->data || reply->data->token_key.empty())
    return Error::plain("provision response missing token_key");
  return std::move(reply->data->token_key);
}

boost::asio::awaitable<bool> provision_enterprise_endpoint(Database& db, HttpClient& http,
                                                           const ServiceAddresses& addresses,
                                                           std::string userid,
                                                           std::chrono::milliseconds limit) {
  // This test also covers the later dereference of provision_base_url, since provision_url() is
  // empty exactly when the base is unset.
  auto url = addresses.provision_url();
  if (!url) {
    warn_provision("Provision API call failed", kProvisionAddressMissing);
    co_return false;
  }
  if (!addresses.provision_client_secret) {
    warn_provision("Provision API call failed", kProvisionSecretMissing);
    co_return false;
  }
  nlohmann::json body = nlohmann::json::object();  // members in name order
  body["client_secret"] = *addresses.provision_client_secret;
  body["user"] = std::move(userid);
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dump_compact(body);
  req.timeout_total = limit;
  req.timeout_connect = limit;
  // 1 << 20 is 1048576 bytes, the most that is accepted as a reply body.
  req.max_body_bytes = 1 << 20;
  auto answer = co_await http.send(std::move(req));
  // A transport failure and a rejected reply end up in the same Result, so the one branch below
  // handles both.
  Result<std::string> key = answer ? read_provision_reply(answer->status, answer->body)
                                   : Result<std::string>(std::move(answer).error());
  if (!key) {
    warn_provision("Provision API call failed", key.error().text());
    co_return false;
  }

  ApiEndpoint endpoint;
  endpoint.id = std::string(kProvisionedEndpointId);
  endpoint.name = std::string(kProvisionedEndpointName);
  endpoint.url = *addresses.provision_base_url;
  endpoint.protocol = "anthropic";
  // The row starts out unverified; only a successful listing below changes the status and the
  // latency.
  endpoint.status = std::string(kProvisionedUnverified);
  endpoint.latency = 0;

  endpoints::ApiClient client(http, endpoints::ApiClientLimits{limit, limit});
  // A steady clock, so a change of the system time during the request cannot distort the latency.
  const auto started = std::chrono::steady_clock::now();
  auto listed = co_await client.list_models(endpoint.url, *key, endpoint.protocol);
  if (listed) {
    endpoint.latency = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count());
    endpoint.status = "connected";
    for (const auto& entry : *listed) endpoint.models.push_back(endpoints::model_from_provider_entry(entry));
    // The first model listed becomes the default for both uses. An empty list leaves the defaults
    // unset, though the status is still "connected".
    if (!endpoint.models.empty()) endpoint.default_model = endpoint.models.front().id;
    endpoint.default_subagent_model = endpoint.default_model;
  } else {
    warn_provision("Model discovery failed", listed.error().text());
  }
  // Encoded only here because list_models above needs the plain key.
  endpoint.api_key = db.credentials().encode(*key);
  Status saved = co_await db.save_endpoint(std::move(endpoint));
  if (!saved) {
    warn_provision("Failed to save endpoint", saved.error().text());
    co_return false;
  }
  // True also when discovery failed: it reports the saved row, not a working key.
  co_return true;
}

boost::asio::awaitable<bool> remove_provisioned_endpoint(Database& db) {
  auto deleted = co_await db.delete_api_endpoint(std::string(kProvisionedEndpointId));
  if (!deleted) {
    warn_provision("Failed to remove provisioned endpoint", deleted.error().text());
    co_return false;
  }
  // False stands for no row as well as for a failed delete, so a caller that revokes on true does
  // so only after a real deletion.
  co_return *deleted;
}

}  // namespace corvane::services
