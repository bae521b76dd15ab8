#include "services/endpoints/endpoint_state.h"

#include <algorithm>

namespace corvane::services::endpoints {

EndpointState::EndpointState(std::shared_ptr<RuntimeReloads> reloads,
                             std::shared_ptr<SelectionPool> pool)
    : reloads_(std::move(reloads)), pool_(std::move(pool)), local_(std::make_shared<LocalSelectionPool>()) {}

void EndpointState::request_reload(std::string_view endpoint_id, std::string_view source) {
  if (reloads_) reloads_->request_endpoint_reload(endpoint_id, source);
}

boost::asio::awaitable<void> EndpointState::revoke(std::string endpoint_id, std::string source) {
  if (reloads_) co_await reloads_->revoke_endpoint(std::move(endpoint_id), std::move(source));
}

Result<std::string> EndpointState::resolve_session_endpoint(
    const std::string& session_id, const StoredSelection& stored,
    const std::vector<ApiEndpoint>& endpoints, const std::optional<std::string>& default_model) {
  auto exists = [&](const std::string& id) {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const ApiEndpoint& e) { return e.id == id; });
  };
  std::lock_guard lock(mu_);
  if (auto bound = local_->bound_endpoint(session_id)) {
    if (!exists(*bound)) return Error::from_text(kBoundEndpointGone);
    return *bound;
  }
  std::string chosen;
  if (stored.endpoint_id) {
    auto e = std::find_if(endpoints.begin(), endpoints.end(),
                          [&](const ApiEndpoint& ep) { return ep.id == *stored.endpoint_id; });
    if (e == endpoints.end()) return Error::from_text(kBoundEndpointGone);
    chosen = *stored.endpoint_id;
    // The stored model comes along while the endpoint still offers it.
    if (stored.model && std::any_of(e->models.begin(), e->models.end(), [&](const ApiModel& m) {
          return m.id == *stored.model && m.is_active;
        }))
      local_->bind_model(session_id, *stored.model);
  } else {
    if (endpoints.empty()) return Error::from_text(kNoEndpoint);
    chosen = endpoints.front().id;
    if (default_model && !default_model->empty()) {
      for (const auto& e : endpoints)
        if (e.offers(*default_model)) {
          chosen = e.id;
          break;
        }
    }
  }
  local_->bind_endpoint(session_id, chosen);
  return chosen;
}

}  // namespace corvane::services::endpoints
