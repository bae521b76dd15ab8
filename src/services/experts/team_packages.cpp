/*
 * Holds one process-wide team package provider behind a mutex, null until installed; callers
 * receive a shared_ptr copy, so replacing it does not destroy an instance still in use.
 */
#include "services/experts/team_packages.h"

#include <mutex>

namespace corvane::services::experts {

namespace {
std::mutex g_mutex;
std::shared_ptr<const TeamPackages> g_packages;
}  // namespace

void install_team_packages(std::shared_ptr<const TeamPackages> packages) {
  std::lock_guard lock(g_mutex);
  g_packages = std::move(packages);
}

std::shared_ptr<const TeamPackages> installed_team_packages() {
  std::lock_guard lock(g_mutex);
  return g_packages;
}

}  // namespace corvane::services::experts
