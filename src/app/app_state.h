// The one application state handed to every command. Services own their own state; AppState
// only holds them, for the life of the process.
#pragma once

#include <memory>

namespace corvane {
class Runtime;
}
namespace corvane::shell {
class WindowServer;
}
namespace corvane::app_context {
struct GeneratedContext;
}
namespace corvane::services {
class Database;
class AuthService;
}

namespace corvane::app {

class FrameworkPlugins;

struct AppState {
  Runtime* runtime = nullptr;
  shell::WindowServer* window_server = nullptr;
  std::unique_ptr<const app_context::GeneratedContext> context;  // before plugins, which use it
  std::unique_ptr<FrameworkPlugins> plugins;
  std::shared_ptr<services::Database> db;      // opened and migrated at start-up
  std::shared_ptr<services::AuthService> auth;  // the sign-in state, loaded from db

  AppState();
  ~AppState();
};

}  // namespace corvane::app
