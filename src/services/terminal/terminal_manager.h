// The terminal manager: every terminal of the application, by the id its caller chose, behind
// one lock. The terminal commands receive it instead of the application state; it lives until
// the process ends and starts with no terminal (terminals are never kept across starts).
//
// The terminal subsystem fills it in (spawning shells on pseudo-terminals, their input, output
// replay, resizing and ending). Until then there is no terminal.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::services::terminal {

struct ManagedTerminal;  // the terminal subsystem's own record

class TerminalManager {
 public:
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return terminals_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ManagedTerminal>, std::less<>> terminals_;
};

}  // namespace corvane::services::terminal
