#include "app/features/updates_setup.h"

#include "commands/context/app_state.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "services/updater/update_engine.h"
#include "services/updater/updater_state.h"

namespace corvane::app::features {

Status start_updates(commands::AppState& state) {
  state.updater = std::make_shared<services::updater::UpdaterState>(services::updater::resolve_updater_config());
  if (const auto& root = state.updater->config().install_root; root && state.runtime)
    (void)state.runtime->post_blocking([root = *root] {
      if (const std::size_t n = services::updater::sweep_install_leftovers(root); n != 0)
        log_target(kShellTarget)->info("Removed {} entries an interrupted update install left", n);
    });
  return {};
}

void stop_updates(commands::AppState& state) {
  if (auto updater = state.updater) {
    updater->drop_package();
    services::updater::remove_staging(updater->config());
  }
}

}  // namespace corvane::app::features
