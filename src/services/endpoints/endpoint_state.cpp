#include "services/endpoints/endpoint_state.h"

#include <algorithm>

namespace corvane::services::endpoints {

void EndpointState::request_reload(std::string_view endpoint_id, std::string_view source) {
  if (reloads_) reloads_->request_endpoint_reload(endpoint_id, source);
}

boost::asio::awaitable<void> EndpointState::revoke(std::string endpoint_id, std::string source) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(bound_, [&](const auto& kv) { return kv.second == endpoint_id; });
  }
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
  if (auto it = bound_.find(session_id); it != bound_.end()) {
    if (!exists(it->second)) return Error::from_text(kBoundEndpointGone);
    return it->second;
  }
  std::string chosen;
  if (stored.endpoint_id) {
    if (!exists(*stored.endpoint_id)) return Error::from_text(kBoundEndpointGone);
    chosen = *stored.endpoint_id;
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
  bound_[session_id] = chosen;
  return chosen;
}

}  // namespace corvane::services::endpoints
