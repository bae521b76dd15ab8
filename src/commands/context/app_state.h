// The one application state handed to every command and launch task. Services own their own
// state; AppState only holds them, for the life of the process.
//
// The shell's parts (launch time, runtime, window server, generated context, framework
// operations) are set before set-up starts; the services are set by setup_app in the order of
// its steps and never replaced afterwards. Commands only run once set-up has finished (the
// window server refuses /ipc until then), so they find every member set; tests fill in only
// what they use, and the launch tasks and the exit clean-up skip what is not set.
#pragma once

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvane {
class HttpClient;
class Runtime;
class Timeouts;
struct EventSink;
}
namespace corvane::shell {
class WindowServer;
}
namespace corvane::app_context {
struct GeneratedContext;
}
namespace corvane::sidecar {
class SidecarService;
}
namespace corvane::services {
class Database;
class AuthService;
struct AccountState;
class DeviceService;
class TokenReporter;
class TraceStore;
}
namespace corvane::services::extensions {
class ProjectSkillsState;
}
namespace corvane::services::legacy_import {
struct LegacySyncRoots;
}
namespace corvane::services::project_files {
class NativeFileDrops;
class ProjectFileState;
class ProjectFileWatchState;
}
namespace corvane::lumidex {
class LumidexInbox;
}
namespace corvane::services::cloud_announcements {
class AnnouncementWatch;
}
namespace corvane::services::updater {
class UpdaterState;
}
namespace corvane::services::marketplace {
class MarketplaceMap;
}
namespace corvane::services::packages {
class PackageInstalls;
}
namespace corvane::chat::host_actions {
class HostActionBroker;
class HostToolsServer;
}
namespace corvane::chat::permissions {
class PermissionRuleSet;
}
namespace corvane::services::gateway {
class GatewayService;
}
namespace corvane::services::connection_pool {
class ConnectionSharedList;
}
namespace corvane::services::terminal {
class TerminalManager;
}
namespace corvane::services::endpoints {
class EndpointState;
}
namespace corvane::services::chat_dispatch {
class UsageUploadFlight;
}
namespace corvane::services::run_store {
class RunStore;
class ExecutionPool;
}
namespace corvane::chat::queue {
class QueueDispatcher;
}
namespace corvane::acp {
class AcpPool;
class ConnectionLauncher;
}

namespace corvane::commands {

class FrameworkPlugins;
class DialogGrants;

// When the process started, in milliseconds since the Unix epoch: the first thing the
// process entry takes, before the logger exists.
std::uint64_t launch_time_now();

struct AppState {
  // ---- the shell ---------------------------------------------------------------------------
  std::uint64_t launch_time_ms = 0;  // launch_time_now() at process entry
  bool headless = false;             // --headless given: set-up never touches the display
  Runtime* runtime = nullptr;
  shell::WindowServer* window_server = nullptr;
  std::unique_ptr<const app_context::GeneratedContext> context;  // before plugins, which use it
  std::unique_ptr<DialogGrants> dialog_grants;  // before plugins, which record into it
  std::unique_ptr<FrameworkPlugins> plugins;
  std::unique_ptr<EventSink> events;  // what services emit to the window through
  std::filesystem::path app_data_dir;
  std::filesystem::path resource_root;
  // The product's named waits; tests shorten them. Never null.
  std::shared_ptr<Timeouts> timeouts;

  // ---- services, in the order set-up creates them ------------------------------------------
  std::unique_ptr<sidecar::SidecarService> sidecar;
  std::shared_ptr<services::Database> db;       // opened and migrated at start-up
  std::shared_ptr<services::endpoints::EndpointState> endpoints;  // reload seam, session bindings
  std::shared_ptr<services::run_store::RunStore> run_store;  // the run checkpoints, over db
  // The agent connection pool: one record of connections, admissions and reservations. Created
  // with admissions blocked, which the start-up reconciliation (or a later execution list)
  // clears. The run commands see it as execution_pool, the endpoints through their state; all
  // three are the same object.
  std::shared_ptr<acp::AcpPool> acp_pool;
  std::shared_ptr<services::run_store::ExecutionPool> execution_pool;
  // Starts and removes the pool's agent connections (set after the trace store).
  std::shared_ptr<acp::ConnectionLauncher> acp_launcher;
  std::shared_ptr<services::TraceStore> trace_store;  // the recorder of every turn's trace
  std::shared_ptr<services::AuthService> auth;  // the sign-in state, loaded from db
  std::shared_ptr<services::AccountState> account;  // account addresses, started sign-ins
  std::shared_ptr<services::DeviceService> device_service;  // the launch time, the monitor
  std::shared_ptr<services::TokenReporter> token_reporter;
  // One usage upload at a time over the reporter (make_usage_uploads below).
  std::shared_ptr<services::chat_dispatch::UsageUploadFlight> usage_uploads;
  std::shared_ptr<services::extensions::ProjectSkillsState> project_skills;
  std::shared_ptr<const services::legacy_import::LegacySyncRoots> legacy_roots;
  std::shared_ptr<services::project_files::ProjectFileWatchState> project_file_watch;
  std::shared_ptr<services::project_files::ProjectFileState> project_files;
  std::shared_ptr<services::project_files::NativeFileDrops> native_file_drops;  // one pending drop
  std::shared_ptr<services::updater::UpdaterState> updater;
  // The main window's announcement poll; made with the state, so every state has its own.
  std::shared_ptr<services::cloud_announcements::AnnouncementWatch> announcements;
  // The Lumidex to-do inbox: its generation, its task slot; made with the state.
  std::shared_ptr<lumidex::LumidexInbox> lumidex_inbox;
  std::shared_ptr<services::marketplace::MarketplaceMap> marketplace_map;
  // The downloaded packages' shared folder locks and running npm groups (ended at exit); made
  // with the state. The TFS MCP update flag: one update at a time.
  std::shared_ptr<services::packages::PackageInstalls> package_installs;
  std::atomic<bool> tfs_mcp_updating{false};
  // The user's permission rules (empty, global allow off, until the window's first sync) and
  // the host actions waiting for the window; every agent connection shares both.
  std::shared_ptr<chat::permissions::PermissionRuleSet> permission_rules;
  std::shared_ptr<chat::host_actions::HostActionBroker> host_actions;
  // The host actions as MCP tools of every agent start, served on the window server's port.
  std::shared_ptr<chat::host_actions::HostToolsServer> host_tools;
  std::shared_ptr<services::gateway::GatewayService> gateway;  // with the shutdown signal
  std::shared_ptr<services::connection_pool::ConnectionSharedList> connection_shared_list;

  // ---- beside the application state --------------------------------------------------------
  // The terminal commands' own state; created last, once the state above is complete.
  std::shared_ptr<services::terminal::TerminalManager> terminals;
  // The queue dispatcher, made by the first queue command that wakes it (under the pool lock).
  std::shared_ptr<chat::queue::QueueDispatcher> queue_dispatcher;

  // The commands' HTTP pool, completing on the runtime's executor. Commands borrow it
  // instead of making their own, whose destructor would join a worker thread on an io thread.
  // Set-up creates it; a test that leaves it out gets it on first use (runtime must be set).
  // Thread-safe.
  HttpClient& http();
  // Aborts the pool's transfers and joins its worker (exit clean-up, off the io threads); later
  // requests fail. Idempotent; nothing when the pool was never created.
  void shutdown_http();

  AppState();
  ~AppState();

 private:
  std::mutex http_mu_;
  std::unique_ptr<HttpClient> http_;
};

// The upload flight of the state's token reporter: each round takes the sign-in snapshot and
// flushes the reporter over the state's database. Needs state.runtime; set-up stores it as
// state.usage_uploads.
std::shared_ptr<services::chat_dispatch::UsageUploadFlight> make_usage_uploads(AppState& state);

}  // namespace corvane::commands
