/*
 * Passes reload and revoke requests on to the RuntimeReloads given at construction; with a null
 * pointer both do nothing.
 */
#include "services/endpoints/endpoint_state.h"


namespace corvane::services::endpoints {

EndpointState::EndpointState(std::shared_ptr<RuntimeReloads> reloads,
                             std::shared_ptr<SelectionPool> pool)
    : reloads_(std::move(reloads)), pool_(std::move(pool)) {}

void EndpointState::request_reload(std::string_view endpoint_id, std::string_view source) {
  if (reloads_) reloads_->request_endpoint_reload(endpoint_id, source);
}

// Both strings are taken by value, so the coroutine frame owns them until the call is awaited.
boost::asio::awaitable<void> EndpointState::revoke(std::string endpoint_id, std::string source) {
  if (reloads_) co_await reloads_->revoke_endpoint(std::move(endpoint_id), std::move(source));
}

}  // namespace corvane::services::endpoints
