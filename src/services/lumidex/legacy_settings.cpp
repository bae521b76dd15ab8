#include "services/lumidex/legacy_settings.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "services/db/database.h"
#include "services/lumidex/capability_settings.h"
#include "services/lumidex/capability_status.h"
#include "services/lumidex/config_store.h"

namespace corvane::lumidex {

Task<Result<bool>> migrate_legacy_capability_settings(services::Database& db, LumidexConfigStore& store) {
  const std::vector<std::string> keys(kLegacyCapabilityKeys.begin(), kLegacyCapabilityKeys.end());
  auto legacy = co_await db.get_settings(keys);
  if (!legacy) co_return std::move(legacy).error();
  const auto& values = *legacy;

  bool changed = false;
  auto move_token = [&](LumidexEnvironment env, const std::optional<std::string>& stored) -> Status {
    auto token = read_stored_client_token(stored, db.credentials());
    if (!token) return std::move(token).error();
    auto updated = store.update_mcp(env, std::move(*token));
    if (!updated) return std::move(updated).error();
    changed = changed || *updated;
    return {};
  };
  constexpr LumidexEnvironment kEnvs[] = {LumidexEnvironment::dev, LumidexEnvironment::test,
                                          LumidexEnvironment::production};
  for (std::size_t i = 0; i < 3; ++i)
    if (Status s = move_token(kEnvs[i], values[i]); !s) co_return std::move(s).error();
  if (values[3])
    if (Status s = move_token(lumidex_active_environment(), values[3]); !s) co_return std::move(s).error();

  if (values[4] && !is_blank(*values[4])) {
    const std::string key = capability_project_id_key(lumidex_active_environment());
    auto present = co_await db.get_setting(key);
    if (!present) co_return std::move(present).error();
    if (!*present || is_blank(**present)) {
      if (Status s = co_await db.set_setting(key, std::string(trim(*values[4]))); !s) co_return std::move(s).error();
      changed = true;
    }
  }

  auto removed = co_await db.delete_settings(keys);
  if (!removed) co_return std::move(removed).error();
  co_return changed || *removed > 0;
}

}  // namespace corvane::lumidex
