// The list the agent connection pool shares with every connection it creates or restores (the
// connection's launcher reads it): empty at start, behind an asynchronous read-write lock.
//
// The agent connection pool fills it in (what the entries are and when they are added). Until
// then it stays empty.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/sync.h"
#include "core/task.h"

namespace corvane::services::connection_pool {

struct SharedConnectionEntry;  // the connection pool's own record

class ConnectionSharedList {
 public:
  Task<std::size_t> size() {
    auto guard = co_await lock_.read();
    co_return entries_.size();
  }

 private:
  AsyncRwLock lock_;
  std::vector<std::shared_ptr<SharedConnectionEntry>> entries_;
};

}  // namespace corvane::services::connection_pool
