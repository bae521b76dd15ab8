#include "app/app_state.h"

#include "app/framework_plugins.h"
#include "app_context/generated_context.h"
#include "services/auth/auth_state.h"
#include "services/db/database.h"

namespace corvane::app {

AppState::AppState() = default;
AppState::~AppState() = default;

}  // namespace corvane::app
