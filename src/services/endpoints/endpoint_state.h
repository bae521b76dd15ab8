// What the endpoint commands keep between calls, held by AppState: the seam through which
// they ask the agent connection pool for runtime reloads, and the pool's side of a session's
// selection (session_selection.h).
//
// RuntimeReloads and SelectionPool are interfaces the connection pool implements; until it
// exists the state holds no RuntimeReloads (reload requests are dropped: no agent runs that
// could need one) and a LocalSelectionPool, which keeps the run reservations and the
// session-to-endpoint bindings that chat_current_endpoint records.
//
// Thread safety: every member may be called from any thread; the bindings are guarded by a
// mutex that is never held across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"
#include "services/endpoints/api_client.h"
#include "services/endpoints/session_selection.h"

namespace corvane::services::endpoints {

inline constexpr std::string_view kBoundEndpointGone =
    "MODEL_SELECTION_FAILED: 会话绑定的端点已不可用，请明确选择端点";
inline constexpr std::string_view kNoEndpoint = "MODEL_SELECTION_FAILED: 未配置 API 端点，请先添加端点";

class RuntimeReloads {
 public:
  virtual ~RuntimeReloads() = default;
  // Records that the sessions on this endpoint need a new runtime; never blocks, never fails.
  virtual void request_endpoint_reload(std::string_view endpoint_id, std::string_view source) = 0;
  // The endpoint is gone: reloads and revokes the runtimes of its sessions; awaited to the end.
  virtual boost::asio::awaitable<void> revoke_endpoint(std::string endpoint_id,
                                                       std::string source) = 0;
};

// What a session has stored: its endpoint and model columns.
struct StoredSelection {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model;
};

class EndpointState {
 public:
  explicit EndpointState(std::shared_ptr<RuntimeReloads> reloads = nullptr,
                         std::shared_ptr<SelectionPool> pool = nullptr);

  // Time-outs of the endpoint test and model discovery requests (tests shorten them).
  ApiClientLimits api_limits;

  // The pool the selection operations go through: the one given, else the local one.
  SelectionPool& selection_pool() { return pool_ ? *pool_ : *local_; }
  LocalSelectionPool& local_pool() { return *local_; }

  void request_reload(std::string_view endpoint_id, std::string_view source);
  // The endpoint is gone: its sessions' runtimes are revoked. Their bindings stay, so those
  // sessions answer kBoundEndpointGone until another endpoint is chosen for them.
  boost::asio::awaitable<void> revoke(std::string endpoint_id, std::string source);

  // The session's endpoint: the one bound in memory, else the stored one, else the endpoint
  // offering the default model, else the first; a stored or chosen endpoint is bound (with a
  // stored endpoint, also the stored model when the endpoint offers it active). A bound or
  // stored endpoint that no longer exists is kBoundEndpointGone, no endpoint kNoEndpoint.
  Result<std::string> resolve_session_endpoint(const std::string& session_id,
                                               const StoredSelection& stored,
                                               const std::vector<ApiEndpoint>& endpoints,
                                               const std::optional<std::string>& default_model);

 private:
  std::shared_ptr<RuntimeReloads> reloads_;
  std::shared_ptr<SelectionPool> pool_;
  std::shared_ptr<LocalSelectionPool> local_;
  std::mutex mu_;  // one resolution at a time, so two first calls bind the same endpoint
};

}  // namespace corvane::services::endpoints
