// The children of this process, as the process-group code keeps track of them: the ones
// spawn_in_new_group started (which the orphan reaper never takes), the statuses the
// terminations reaped (so a later wait_exit still gets them), and the reaping of orphans that
// came to us as the subreaper. Shared by the spawn and tree files of platform/process_group.h;
// not for use outside them.
#pragma once

#include <sys/types.h>

#include <shared_mutex>
#include <vector>

#include "platform/process_group.h"
#include "platform/process_scan.h"

namespace corvane::platform {

// A spawn holds the gate shared from fork to registration (note_spawned); the orphan reaper
// holds it exclusively, so it never sees a fresh child of ours before the child is registered.
std::shared_mutex& spawn_gate();
void note_spawned(pid_t pid);
void forget_spawned(pid_t pid);

// Reaps `pid` if it is our ended child, keeping its status for wait_exit.
void reap_if_our_child(pid_t pid);
// Drops a kept status of `pid`: a new child of that pid must not get its predecessor's.
void forget_reaped(pid_t pid);

// Reaps the orphans among `procs` that were re-parented to us (see process_group.h, Zombies).
void reap_adopted(const ProcFiles& files, const std::vector<ProcStat>& procs);

}  // namespace corvane::platform
