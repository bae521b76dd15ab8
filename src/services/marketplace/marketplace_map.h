// The marketplace's map held by the application: which items an install, update or reinstall
// is running for, behind an ordinary lock held only for the short look-ups, never across an
// install's waits.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvane::services::marketplace {

inline constexpr std::string_view kInstallInProgress = "Pellora marketplace install already in progress: ";

class MarketplaceMap : public std::enable_shared_from_this<MarketplaceMap> {
 public:
  // Owns one item id of the map while it lives.
  class InstallGuard {
   public:
    InstallGuard(std::shared_ptr<MarketplaceMap> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    InstallGuard(InstallGuard&& o) noexcept : owner_(std::move(o.owner_)), id_(std::move(o.id_)) {}
    InstallGuard& operator=(InstallGuard&&) = delete;
    InstallGuard(const InstallGuard&) = delete;
    ~InstallGuard() {
      if (!owner_) return;
      std::lock_guard lock(owner_->mu_);
      owner_->installing_.erase(id_);
    }

   private:
    std::shared_ptr<MarketplaceMap> owner_;
    std::string id_;
  };

  // The guard of `item_id`; none while another action holds it.
  std::optional<InstallGuard> try_begin_install(const std::string& item_id) {
    std::lock_guard lock(mu_);
    if (!installing_.insert(item_id).second) return std::nullopt;
    return InstallGuard(shared_from_this(), item_id);
  }

  std::size_t installing() const {
    std::lock_guard lock(mu_);
    return installing_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> installing_;
};

}  // namespace corvane::services::marketplace
