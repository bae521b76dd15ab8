// A process group the test holds for as long as it lives: a shell in a group of its own whose
// background child keeps the group alive. Ended (and waited for) when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/process_group.h"
#include "services/run_records/run_records.h"

namespace corvane::test {

struct HeldGroup {
  platform::SpawnedProcess child;
  HeldGroup() {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "sleep 60 & wait"};
    o.stdout_mode = platform::StdioMode::Null;
    o.stderr_mode = platform::StdioMode::Null;
    auto spawned = platform::spawn_in_new_group(o);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().message);
    if (spawned) child = std::move(*spawned);
  }
  ~HeldGroup() {
    if (child.pid <= 0) return;
    (void)platform::terminate_group(child.group, std::chrono::milliseconds(500));
    (void)platform::wait_exit(child.pid);
  }
  HeldGroup(const HeldGroup&) = delete;
  HeldGroup& operator=(const HeldGroup&) = delete;

  services::run_store::UnixProcessGroup identity() const {
    return {static_cast<std::uint32_t>(child.group.pgid), child.group.boot_id, child.group.leader_started_micros};
  }
  bool alive() const { return platform::probe_group(child.group).state == platform::GroupState::Alive; }
};

}  // namespace corvane::test
