#include "services/project_files/native_drops.h"

#include "core/uuid.h"

namespace corvane::services::project_files {

std::string NativeFileDrops::register_drop(std::vector<std::string> paths, Clock::time_point now) {
  std::string id = new_uuid_v4();
  std::lock_guard lock(mu_);
  pending_ = Drop{id, std::move(paths), now};
  return id;
}

std::optional<std::vector<std::string>> NativeFileDrops::take(std::string_view id,
                                                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->id != id || now - pending_->registered > kDropLifetime)
    return std::nullopt;
  std::vector<std::string> paths = std::move(pending_->paths);
  pending_.reset();
  return paths;
}

}  // namespace corvane::services::project_files
