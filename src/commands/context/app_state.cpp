/*
 * Creates and ends the parts of the shared state that need more than a held pointer: the start
 * time, the HTTP pool made on first use and the usage upload flight. The pool and the flight both
 * run on the runtime's executor, so runtime must be set before either is requested. One mutex
 * covers making the pool and shutting it down.
 */
#include "commands/context/app_state.h"

#include "commands/context/dialog_grants.h"
#include "commands/context/framework_plugins.h"
#include "app_context/generated_context.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "core/timeouts.h"
#include "services/auth/auth_state.h"
#include "services/account/device_service.h"
#include "services/account/token_reporter.h"
#include "services/cloud_announcements/announcement_watch.h"
#include "services/lumidex/inbox.h"
#include "services/chat_dispatch/usage_upload.h"
#include "services/connection_pool/connection_shared_list.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_state.h"
#include "services/extensions/project_skills.h"
#include "services/gateway/gateway_service.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/permissions/permission_rules.h"
#include "services/legacy_import/legacy_roots.h"
#include "services/marketplace/marketplace_map.h"
#include "services/packages/package_installs.h"
#include "services/project_files/project_file_state.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/terminal/terminal_manager.h"
#include "services/trace_store/trace_store.h"
#include "services/updater/updater_state.h"

namespace corvane::commands {

std::uint64_t launch_time_now() {
  // Whole milliseconds, the sub-millisecond part dropped; a clock before 1970 counts as 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now_epoch_millis(), 0));
}

AppState::AppState()
    : timeouts(std::make_shared<Timeouts>()),
      announcements(std::make_shared<services::cloud_announcements::AnnouncementWatch>()),
      lumidex_inbox(std::make_shared<lumidex::LumidexInbox>()),
      package_installs(std::make_shared<services::packages::PackageInstalls>()) {}
// Defined here because the header only declares the owned types, and unique_ptr needs them
// complete to delete them.
AppState::~AppState() = default;

// The reference outlives the lock; that holds because the pool, once made, is not replaced.
HttpClient& AppState::http() {
  std::lock_guard lock(http_mu_);
  if (!http_) http_ = std::make_unique<HttpClient>(runtime->executor());
  return *http_;
}

void AppState::shutdown_http() {
  std::lock_guard lock(http_mu_);
  // The pointer stays set, so a later http() returns the pool that was shut down and does not
  // start a new one.
  if (http_) http_->shutdown();
}

std::shared_ptr<services::chat_dispatch::UsageUploadFlight> make_usage_uploads(AppState& state) {
  // Copies the pointers as they are now: auth, token_reporter and db must be set before this call,
  // since later assignments are not seen.
  auto flush = [auth = state.auth, reporter = state.token_reporter, db = state.db]() -> Task<void> {
    if (!reporter) co_return;
    // Without an auth service the flush gets a default status.
    services::AuthStatus signed_in;
    if (auth) signed_in = co_await auth->snapshot(to_epoch_seconds(std::chrono::system_clock::now()));
    co_await reporter->flush_if_idle(std::move(signed_in), db);
  };
  return services::chat_dispatch::UsageUploadFlight::create(state.runtime->executor(), std::move(flush));
}

}  // namespace corvane::commands
