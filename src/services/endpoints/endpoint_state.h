// What the endpoint commands keep between calls, held by AppState: the seam through which
// they ask the agent connection pool for runtime reloads, and the pool's side of a session's
// selection (session_selection.h).
//
// RuntimeReloads and SelectionPool are interfaces the connection pool implements (the pool
// also keeps the session-to-endpoint bindings that chat_current_endpoint resolves).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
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

  // The pool the selection operations go through; null when none was given.
  SelectionPool* selection_pool() { return pool_.get(); }

  void request_reload(std::string_view endpoint_id, std::string_view source);
  // The endpoint is gone: its sessions' runtimes are revoked. Their bindings stay, so those
  // sessions answer kBoundEndpointGone until another endpoint is chosen for them.
  boost::asio::awaitable<void> revoke(std::string endpoint_id, std::string source);

 private:
  std::shared_ptr<RuntimeReloads> reloads_;
  std::shared_ptr<SelectionPool> pool_;
};

}  // namespace corvane::services::endpoints
