// What the process-group code reads in /proc: one process's stat line, and every process at
// once. Shared by the spawn, reaping and tree files of platform/process_group.h; not for use
// outside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "platform/process_group.h"

namespace corvane::platform {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;
};

// /proc/PID/stat of one process. Nothing when the process does not exist (or, with
// `skip_foreign`, belongs to another user); an error when the file could not be read or makes
// no sense.
Result<std::optional<ProcStat>> read_proc_stat(const ProcFiles& files, long pid,
                                               bool skip_foreign = false);

// Every process in /proc, or an error when the listing or one of its entries could not be read.
Result<std::vector<ProcStat>> scan_processes(const ProcFiles& files);

// The children of this process (of any of its threads), or every process as scan_processes
// reads them where the kernel keeps no list of a thread's children.
Result<std::vector<ProcStat>> scan_own_children(const ProcFiles& files);

// False for a zombie or a process being torn down.
bool is_live_state(char state);

// A start time in clock ticks (as /proc gives it) in microseconds.
uint64_t ticks_to_micros(uint64_t ticks);

}  // namespace corvane::platform
