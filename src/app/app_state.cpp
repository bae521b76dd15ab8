#include "app/app_state.h"

#include "app/dialog_grants.h"
#include "app/framework_plugins.h"
#include "app_context/generated_context.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/auth/auth_state.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_state.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/trace_store.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::app {

AppState::AppState() : timeouts(std::make_shared<Timeouts>()) {}
AppState::~AppState() = default;

HttpClient& AppState::http() {
  std::lock_guard lock(http_mu_);
  if (!http_) http_ = std::make_unique<HttpClient>(runtime->executor());
  return *http_;
}

void AppState::shutdown_http() {
  std::lock_guard lock(http_mu_);
  if (http_) http_->shutdown();
}

}  // namespace corvane::app
