// The host-action broker: the host actions an agent asked for and the window has not answered
// yet, by request id, behind one ordinary lock. One per application, empty at start; the
// host-action service and the session workers share it.
//
// The host-action service fills it in (registering, answering and expiring requests). Until
// then nothing is pending.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::services::host_actions {

struct PendingHostAction;  // the host-action service's own record

class HostActionBroker {
 public:
  std::size_t pending_count() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingHostAction>, std::less<>> pending_;
};

}  // namespace corvane::services::host_actions
