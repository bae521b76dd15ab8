// What a child reports on the start-report pipe of spawn_in_new_group when it could not start
// its program: the stage that failed and its errno. Shared with the agent guard, which starts
// the agent on the same pipe. Nothing is written on success: the pipe closes at exec.
#pragma once

namespace corvane::platform {

enum ChildStage : int { kSetsid = 1, kDeathSignal, kStdio, kChdir, kExec, kSubreaper };

struct ChildFailure {
  int stage;
  int err;
};

}  // namespace corvane::platform
