// The extension registry as the application's agent connections see it: the runtime views
// (acp::ExtensionViews) and the registered MCP servers. Made by set-up before the connection
// launcher and handed to PreparationServices::for_app.
#pragma once

#include "acp/connection/extension_views.h"

namespace corvane::app {

class AppRuntimeExtensions final : public acp::ExtensionViews {
 public:
  using acp::ExtensionViews::ExtensionViews;
};

}  // namespace corvane::app
