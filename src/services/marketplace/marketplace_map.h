// The marketplace's map held by the application: empty at start, behind an ordinary lock, used
// by the marketplace together with the database.
//
// The marketplace fills it in (its entries, keyed by item id). Until then it stays empty.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::services::marketplace {

struct MarketplaceEntry;  // the marketplace's own record

class MarketplaceMap {
 public:
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MarketplaceEntry>, std::less<>> entries_;
};

}  // namespace corvane::services::marketplace
