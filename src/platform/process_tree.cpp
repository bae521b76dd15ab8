// The tree of a process group: whether a stored group is still ours, who belongs to it (a
// scan of /proc), and ending all of it.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/process_group.h"
#include "platform/process_reaping.h"
#include "platform/process_scan.h"

namespace corvane::platform {
namespace {

enum class Identity { Matches, Disproved, Unknown };
struct IdentityCheck {
  Identity state = Identity::Unknown;
  std::string reason;
};

IdentityCheck check_identity(const UnixProcessGroup& g, const ProcFiles& files) {
  if (g.pgid <= 1) return {Identity::Disproved, fmt::format("invalid process group id {}", g.pgid)};
  if (g.pgid == ::getpgrp() || g.pgid == ::getsid(0))
    return {Identity::Disproved, "refusing to signal our own process group"};
  auto boot = current_boot_id(files);
  if (!boot) return {Identity::Unknown, boot.error().message};
  if (*boot != g.boot_id)
    return {Identity::Disproved,
            fmt::format("process group {} does not match its record: it was started in another boot",
                        g.pgid)};
  auto leader = read_proc_stat(files, g.pgid);
  if (!leader) return {Identity::Unknown, leader.error().message};
  // A leader that is gone proves nothing: the rest of its group may still run.
  if (*leader && ticks_to_micros((*leader)->start_ticks) != g.leader_started_micros)
    return {Identity::Disproved,
            fmt::format("process group {} does not match its record: process {} is a different process",
                        g.pgid, g.pgid)};
  return {Identity::Matches, {}};
}

bool same_process(const ProcStat& p, const SeenProcess& s) {
  return p.pid == s.pid && p.start_ticks == s.start_ticks;
}

// The tree in one scan: the processes of group `pgid` and of its session (none when `pgid` is
// 0), the `seen` processes that still run as seen, and, from each of those, its children and
// everything in a session or group it belongs to. A process named like the group's leader but
// started at another time than `leader_micros` is a stranger that reuses the id: then the
// group's own members are all gone, and the group names nothing of ours. Zombies link members
// (a session outlives its leader) but are left out of the answer unless `with_zombies`.
// Nothing of our own session is ever a member.
std::vector<ProcStat> tree_members(const std::vector<ProcStat>& procs, pid_t pgid,
                                   std::optional<uint64_t> leader_micros,
                                   const std::vector<SeenProcess>& seen) {
  const pid_t self = ::getpid();
  const pid_t our_session = ::getsid(0);
  if (pgid > 0 && leader_micros) {
    for (const auto& p : procs)
      if (p.pid == pgid && ticks_to_micros(p.start_ticks) != *leader_micros) pgid = 0;
  }
  std::unordered_map<pid_t, std::vector<std::size_t>> by_parent, by_session, by_group;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    by_parent[procs[i].ppid].push_back(i);
    by_session[procs[i].session].push_back(i);
    by_group[procs[i].pgrp].push_back(i);
  }
  std::vector<bool> in(procs.size(), false);
  std::unordered_set<pid_t> sessions, groups;
  std::vector<std::size_t> queue;
  auto add = [&](std::size_t i) {
    const ProcStat& p = procs[i];
    if (in[i] || p.pid <= 1 || p.pid == self || p.session == our_session) return;
    in[i] = true;
    queue.push_back(i);
  };
  auto add_all = [&](const std::unordered_map<pid_t, std::vector<std::size_t>>& index, pid_t key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (std::size_t i : it->second) add(i);
  };
  if (pgid > 0) {
    sessions.insert(pgid);
    groups.insert(pgid);
    add_all(by_session, pgid);
    add_all(by_group, pgid);
  }
  for (std::size_t i = 0; i < procs.size(); ++i)
    for (const auto& s : seen)
      if (same_process(procs[i], s)) add(i);
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const ProcStat p = procs[queue[next]];
    add_all(by_parent, p.pid);
    if (sessions.insert(p.session).second) add_all(by_session, p.session);
    if (groups.insert(p.pgrp).second) add_all(by_group, p.pgrp);
  }
  std::vector<ProcStat> out;
  for (std::size_t i = 0; i < procs.size(); ++i)
    if (in[i]) out.push_back(procs[i]);
  return out;
}

std::vector<ProcStat> live_only(std::vector<ProcStat> members) {
  std::erase_if(members, [](const ProcStat& p) { return !is_live_state(p.state); });
  return members;
}

// One look at the tree: a scan of /proc, the orphans in it reaped, and the live members.
Result<std::vector<ProcStat>> look_at_tree(const ProcFiles& files, pid_t pgid,
                                           std::optional<uint64_t> leader_micros,
                                           const std::vector<SeenProcess>& seen) {
  auto procs = scan_processes(files);
  if (!procs) return std::move(procs).error();
  reap_adopted(files, *procs);
  return live_only(tree_members(*procs, pgid, leader_micros, seen));
}

void remember(std::vector<SeenProcess>& seen, const std::vector<ProcStat>& members) {
  for (const auto& m : members) {
    SeenProcess s{m.pid, m.start_ticks};
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
}

// Signals one process, unless the pid now names another one: the pidfd pins the process, and
// its start time, read after the pidfd was opened, tells whether it is the one we saw.
void signal_process(const ProcFiles& files, const ProcStat& p, int sig) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  const int open_err = errno;
  UniqueFd guard(fd >= 0 ? fd : -1);
  if (fd < 0 && open_err != ENOSYS) return;  // gone already
  auto now = read_proc_stat(files, p.pid);
  if (!now || !*now || (*now)->start_ticks != p.start_ticks) return;
  if (fd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  } else {
    (void)::kill(p.pid, sig);  // a kernel without pidfds: the window for a reuse is tiny
  }
}

// The group is signalled as a whole as well (that also reaches members forked after the scan),
// but only while the scan shows live members in it: then its id cannot have been reused.
void signal_members(const ProcFiles& files, pid_t pgid, const std::vector<ProcStat>& members,
                    int sig) {
  bool group_sent = false;
  if (pgid > 0 && std::any_of(members.begin(), members.end(),
                              [pgid](const ProcStat& p) { return p.pgrp == pgid; })) {
    (void)::kill(-pgid, sig);
    group_sent = true;
  }
  // Members the group signal reached are not signalled a second time: a program that has begun
  // its clean-up on the first SIGTERM and restored the default action would die of the second.
  for (const auto& m : members)
    if (!group_sent || m.pgrp != pgid) signal_process(files, m, sig);
}

// One ending of the tree of `pgid` (0: only the `seen` processes and what descends from
// them): SIGTERM, then SIGKILL, until a scan finds no live member. Every scan adds its members
// to `seen`.
class TreeTermination {
 public:
  TreeTermination(const ProcFiles& files, pid_t pgid, std::optional<uint64_t> leader_micros,
                  std::vector<SeenProcess>& seen, std::chrono::milliseconds poll)
      : files_(files),
        pgid_(pgid),
        leader_micros_(leader_micros),
        seen_(seen),
        poll_(poll <= std::chrono::milliseconds::zero() ? std::chrono::milliseconds(1) : poll) {}

  Result<TerminateOutcome> run(std::chrono::milliseconds grace,
                               std::chrono::milliseconds kill_wait) {
    TerminateOutcome out;
    if (Status looked = look(); !looked) return std::move(looked).error();
    if (members_.empty()) {
      out.verified_gone = true;
      return finish(out);
    }
    out.was_alive = true;
    watch_leader();
    send_term(members_);
    auto emptied = wait_empty(grace, &TreeTermination::send_term);
    if (!emptied) return std::move(emptied).error();
    if (*emptied) {
      out.verified_gone = true;
      return finish(out);
    }
    out.killed = true;
    send_kill(members_);
    emptied = wait_empty(kill_wait, &TreeTermination::send_kill);
    if (!emptied) return std::move(emptied).error();
    out.verified_gone = *emptied;
    out.remaining = out.verified_gone ? 0 : members_.size();
    return finish(out);
  }

 private:
  using Send = void (TreeTermination::*)(const std::vector<ProcStat>&);

  // The leader, when it is our child, is reaped last: until then its pid stays taken, so the
  // group's id keeps naming this group.
  TerminateOutcome finish(TerminateOutcome out) {
    if (pgid_ > 0) reap_if_our_child(pgid_);
    return out;
  }

  Status look() {
    auto members = look_at_tree(files_, pgid_, leader_micros_, seen_);
    if (!members) return std::move(members).error();
    members_ = std::move(*members);
    return ok_status();
  }

  // A pause between scans ends early when the leader ends: under the agent guard the leader is
  // the last of the tree to end, so the next scan finds the tree gone without waiting a poll.
  void watch_leader() {
    if (pgid_ > 0 && std::any_of(members_.begin(), members_.end(), [&](const ProcStat& m) {
          return m.pid == pgid_ &&
                 (!leader_micros_ || ticks_to_micros(m.start_ticks) == *leader_micros_);
        }))
      leader_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pgid_, 0)));
  }

  void pause(std::chrono::steady_clock::duration d) {
    if (leader_) {
      pollfd pfd{leader_.get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
      if (::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(1, ms))) > 0) leader_.reset();
      return;
    }
    std::this_thread::sleep_for(d);
  }

  // Scans until the tree is empty (true) or the limit passes (false), signalling what it finds.
  Result<bool> wait_empty(std::chrono::milliseconds limit, Send send) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      remember(seen_, members_);
      if (members_.empty()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      (this->*send)(members_);
      pause(std::min<std::chrono::steady_clock::duration>(poll_, deadline - now));
      if (Status looked = look(); !looked) return std::move(looked).error();
    }
  }

  void send_term(const std::vector<ProcStat>& live) {
    std::vector<ProcStat> fresh;
    for (const auto& m : live) {
      SeenProcess s{m.pid, m.start_ticks};
      if (std::find(termed_.begin(), termed_.end(), s) != termed_.end()) continue;
      termed_.push_back(s);
      fresh.push_back(m);
    }
    if (fresh.empty()) return;
    // The group as a whole is signalled once. A member found later (one that started after the
    // first round) is signalled alone: signalling the group again would hand a second SIGTERM to
    // members already ending, and a program that restores the default action once it has begun
    // its own clean-up would die of it instead of finishing.
    if (!group_termed_) {
      group_termed_ = true;
      signal_members(files_, pgid_, fresh, SIGTERM);
      signal_members(files_, pgid_, fresh, SIGCONT);  // a stopped member would never see the SIGTERM
      return;
    }
    for (const auto& m : fresh) signal_process(files_, m, SIGTERM);
    for (const auto& m : fresh) signal_process(files_, m, SIGCONT);
  }

  void send_kill(const std::vector<ProcStat>& live) {
    signal_members(files_, pgid_, live, SIGKILL);
  }

  const ProcFiles& files_;
  const pid_t pgid_;
  const std::optional<uint64_t> leader_micros_;
  std::vector<SeenProcess>& seen_;
  const std::chrono::milliseconds poll_;
  std::vector<ProcStat> members_;   // live members at the last scan
  std::vector<SeenProcess> termed_;  // sent SIGTERM already
  bool group_termed_ = false;
  UniqueFd leader_;  // a pidfd of the leader while it may still end
};

Result<TerminateOutcome> terminate_tree(const ProcFiles& files, pid_t pgid,
                                        std::optional<uint64_t> leader_micros,
                                        std::vector<SeenProcess>& seen,
                                        std::chrono::milliseconds grace,
                                        std::chrono::milliseconds poll,
                                        std::chrono::milliseconds kill_wait) {
  return TreeTermination(files, pgid, leader_micros, seen, poll).run(grace, kill_wait);
}

}  // namespace

// ---- liveness and termination

Result<std::size_t> count_group_members(int pgid, const ProcFiles& files) {
  if (pgid <= 0) return std::size_t{0};
  auto members = look_at_tree(files, pgid, std::nullopt, {});
  if (!members) return std::move(members).error();
  return members->size();
}

GroupStatus probe_group(const UnixProcessGroup& group, const ProcFiles& files) {
  const auto id = check_identity(group, files);
  if (id.state == Identity::Disproved) return {GroupState::NotOurs, 0, id.reason};
  if (id.state == Identity::Unknown) return {GroupState::Unknown, 0, id.reason};
  reap_if_our_child(group.pgid);
  auto members = look_at_tree(files, group.pgid, group.leader_started_micros, {});
  if (!members) return {GroupState::Unknown, 0, members.error().message};
  if (members->empty()) return {GroupState::Gone, 0, {}};
  return {GroupState::Alive, members->size(), {}};
}

Result<TerminateOutcome> terminate_group(const UnixProcessGroup& group,
                                         std::chrono::milliseconds grace,
                                         std::chrono::milliseconds poll,
                                         std::chrono::milliseconds kill_wait,
                                         const ProcFiles& files) {
  const auto id = check_identity(group, files);
  if (id.state != Identity::Matches) return fail_plain(id.reason);
  std::vector<SeenProcess> seen;
  return terminate_tree(files, group.pgid, group.leader_started_micros, seen, grace, poll,
                        kill_wait);
}

ProcessTree::ProcessTree(UnixProcessGroup group, ProcFiles files)
    : group_(std::move(group)), files_(std::move(files)) {}

Status ProcessTree::refresh() {
  std::lock_guard lock(mu_);
  auto members = look_at_tree(files_, group_.pgid, group_.leader_started_micros, seen_);
  if (!members) return std::move(members).error();
  seen_.clear();
  remember(seen_, *members);
  return ok_status();
}

Result<std::size_t> ProcessTree::count() {
  std::lock_guard lock(mu_);
  auto members = look_at_tree(files_, group_.pgid, group_.leader_started_micros, seen_);
  if (!members) return std::move(members).error();
  return members->size();
}

Result<TerminateOutcome> ProcessTree::terminate(std::chrono::milliseconds grace,
                                                std::chrono::milliseconds poll,
                                                std::chrono::milliseconds kill_wait) {
  std::lock_guard lock(mu_);
  // Our own group in this boot: no record to check, and a reused leader pid is caught by
  // every scan (the group then names nothing of ours, and only what was seen is ended).
  auto out = terminate_tree(files_, group_.pgid, group_.leader_started_micros, seen_, grace, poll,
                            kill_wait);
  if (out && out->verified_gone) seen_.clear();
  return out;
}

}  // namespace corvane::platform
