// The start-up trace: how long each set-up step took on the way to the page's address, logged
// under the shell's target at debug level (CORVANE_LOG=corvane::app=debug), so that a slower
// start shows the step it came from. Main thread only.
#pragma once

#include <chrono>
#include <string_view>

namespace corvane::app {

class StartupTrace {
 public:
  StartupTrace();
  // The step that ended now: its own time and the time since the trace began.
  void step(std::string_view name);

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point begun_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace corvane::app
