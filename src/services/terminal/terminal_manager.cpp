#include "services/terminal/terminal_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/os_error.h"
#include "platform/process_group.h"
#include "platform/unique_fd.h"
#include "services/terminal/terminal_launch.h"
#include "services/terminal/terminal_output.h"

namespace corvane::services::terminal {

namespace {

constexpr std::size_t kReadSize = 4096;

Error spawn_failed(std::string_view detail) {
  return Error::plain(fmt::format("Terminal spawn failed: {}", detail));
}
Error not_found(std::string_view id) {
  return Error::plain(fmt::format("Terminal not found: {}", id));
}

Result<platform::UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Error::plain(errno_text(errno));
  return platform::UniqueFd(copy);
}

// Input for the writer thread: unbounded, closed when the terminal is released.
class InputQueue {
 public:
  bool push(std::string text) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(text));
    cv_.notify_one();
    return true;
  }
  // The next text; nothing once closed.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    return text;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

}  // namespace

// What the record shares with its threads.
struct TerminalShared {
  TerminalShared(std::string id_, EventSink* events_) : id(std::move(id_)), events(events_) {}

  const std::string id;
  EventSink* const events;
  ReplayBuffer replay;
  // Held while a chunk is kept and pushed, and while the kept output is read for a replay: a
  // chunk in a replay has gone to the window before the replay's answer, so a view that
  // redraws from the replay can tell the live chunks it already holds.
  std::mutex publish_mu;
  InputQueue input;
  std::atomic<bool> stop{false};
  // Raised when the terminal was replaced under its id: its last words must not be taken for
  // the new terminal's.
  std::atomic<bool> silenced{false};
  platform::UniqueFd wake_read, wake_write;  // wakes the reader when the terminal is released

  std::mutex exit_mu;
  std::condition_variable exit_cv;
  bool exited = false;
  std::optional<int> exit_code;

  // Output pushed to the window that it has not acknowledged yet (UTF-16 code units), and when
  // it last acknowledged any; the reader waits on flow_cv while the window is behind.
  std::mutex flow_mu;
  std::condition_variable flow_cv;
  std::uint64_t unacked = 0;
  std::chrono::steady_clock::time_point acked_at = std::chrono::steady_clock::now();

  void emit(const std::string& prefix, const nlohmann::json& payload) {
    if (!events || silenced.load()) return;
    events->emit(prefix + id, payload);
  }
  void acknowledge(std::uint64_t units, bool all) {
    {
      std::lock_guard lock(flow_mu);
      unacked = all || units >= unacked ? 0 : unacked - units;
      acked_at = std::chrono::steady_clock::now();
    }
    flow_cv.notify_all();
  }
  void wake_flow() {
    { std::lock_guard lock(flow_mu); }
    flow_cv.notify_all();
  }
};

struct ManagedTerminal {
  platform::UniqueFd master;
  pid_t pid = -1;
  // Names the shell even after it was reaped, so a signal never reaches a reused pid.
  platform::UniqueFd pidfd;
  std::unique_ptr<platform::ProcessTree> tree;
  std::shared_ptr<TerminalShared> shared;
  std::string cwd;
  std::string shell;
  std::thread reader, writer, waiter;
};

namespace {

void push_output(TerminalShared& t, const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(t.publish_mu);
  t.replay.push(text);
  if (!t.events || t.silenced.load()) return;
  nlohmann::ordered_json payload{{"data", text}};
  if (!t.events->emit_text("terminal://output/" + t.id, dump_compact(payload))) return;
  std::lock_guard flow(t.flow_mu);
  t.unacked += terminal_text_units(text);
}

// Waits while the window is behind (see the header); false once the terminal is released.
bool wait_for_window(TerminalShared& t, const TerminalTimings& timings) {
  std::unique_lock lock(t.flow_mu);
  if (t.unacked < timings.high_mark) return !t.stop.load();
  const auto paused_at = std::chrono::steady_clock::now();
  for (;;) {
    if (t.stop.load()) return false;
    if (t.unacked <= timings.low_mark) return true;
    const auto give_up = std::max(paused_at, t.acked_at) + timings.stall;
    if (std::chrono::steady_clock::now() >= give_up) {
      t.unacked = 0;  // nobody draws it: go on, a window's worth at a time
      t.acked_at = std::chrono::steady_clock::now();
      return true;
    }
    t.flow_cv.wait_until(lock, give_up);
  }
}

void run_terminal_reader(std::shared_ptr<TerminalShared> t, platform::UniqueFd master,
                         TerminalTimings timings) {
  std::string pending;
  char buf[kReadSize];
  for (;;) {
    if (t->stop.load()) return;
    if (!wait_for_window(*t, timings)) return;
    pollfd fds[2] = {{master.get(), POLLIN, 0}, {t->wake_read.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      push_output(*t, decode_terminal_output(pending, {}, true));
      return;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // woken: stop is raised
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      push_output(*t, decode_terminal_output(pending, std::string_view(buf, static_cast<std::size_t>(n)), false));
      continue;
    }
    // The last holder of the shell's side closed it: Linux reports that as EIO, not as 0.
    const bool end_of_stream = n == 0 || errno == EIO;
    push_output(*t, decode_terminal_output(pending, {}, true));
    if (!end_of_stream) return;
    std::optional<int> code;
    {
      std::unique_lock lock(t->exit_mu);
      t->exit_cv.wait_for(lock, timings.exit_code_wait, [&] { return t->exited; });
      code = t->exit_code;
    }
    t->emit("terminal://exit/", nlohmann::json{{"exit_code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}});
    return;
  }
}

void run_terminal_writer(std::shared_ptr<TerminalShared> t, platform::UniqueFd master) {
  while (auto text = t->input.pop()) {
    if (t->stop.load()) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      ssize_t n = ::write(master.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the shell is gone; what it was sent no longer matters
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// Reaps the shell and ends whatever it left running, which also closes the last copies of its
// side of the pseudo-terminal, so that the reader sees the end of the stream. While the shell
// runs, its tree is looked at every second: a job that left the session (setsid) is found only
// through its parent, and that link is gone once the shell has ended.
void run_terminal_waiter(std::shared_ptr<TerminalShared> t, pid_t pid, int pidfd,
                         platform::ProcessTree* tree, std::chrono::milliseconds grace) {
  while (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;  // ended (or the descriptor failed: wait below either way)
    (void)tree->refresh();
  }
  auto status = platform::wait_exit(pid);
  {
    std::lock_guard lock(t->exit_mu);
    t->exited = true;
    if (status && status->code) t->exit_code = *status->code;
  }
  t->exit_cv.notify_all();
  (void)tree->terminate(grace, std::chrono::milliseconds(10), std::chrono::seconds(5));
}

// Ends a record that is no longer in the map: its whole process tree, then its threads.
void release(ManagedTerminal& rec, const TerminalTimings& timings) {
  TerminalShared& t = *rec.shared;
  t.stop.store(true);
  // Seen before anything is signalled: once the shell is gone, a job that left its session is
  // no longer found through it.
  if (rec.tree) (void)rec.tree->refresh();
  // An interactive shell ignores SIGTERM but hangs up on SIGHUP, passing it to its jobs.
  if (rec.pidfd) ::syscall(SYS_pidfd_send_signal, rec.pidfd.get(), SIGHUP, nullptr, 0);
  if (rec.tree) (void)rec.tree->terminate(timings.kill_grace, std::chrono::milliseconds(10), std::chrono::seconds(5));
  t.input.close();
  t.wake_flow();
  if (t.wake_write) {
    char one = 1;
    while (::write(t.wake_write.get(), &one, 1) < 0 && errno == EINTR) {
    }
  }
  if (rec.waiter.joinable()) {
    rec.waiter.join();
  } else if (rec.pid > 0) {
    (void)platform::wait_exit(rec.pid);  // a spawn that failed after the start: nobody else reaps
  }
  if (rec.writer.joinable()) rec.writer.join();
  if (rec.reader.joinable()) rec.reader.join();
  rec.master.reset();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TerminalInfo& info) {
  j = nlohmann::ordered_json{{"id", info.id}, {"cwd", info.cwd}, {"shell", info.shell}};
}

TerminalManager::TerminalManager(EventSink* events, TerminalTimings timings)
    : events_(events), timings_(timings) {}

TerminalManager::~TerminalManager() {
  std::map<std::string, std::unique_ptr<ManagedTerminal>, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(terminals_);
  }
  for (auto& [id, rec] : all) release(*rec, timings_);
}

Status TerminalManager::spawn_terminal(const std::string& id, const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& shell) {
  auto rec = std::make_unique<ManagedTerminal>();
  rec->shell = shell ? *shell : default_terminal_shell();
  rec->cwd = terminal_working_dir(cwd);
  const ShellLaunch launch = terminal_shell_args(rec->shell);

  int master_fd = -1, client_fd = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master_fd, &client_fd, nullptr, nullptr, &size) < 0)
    return spawn_failed(fmt::format("openpty: {}", errno_text(errno)));
  rec->master = platform::UniqueFd(master_fd);
  platform::UniqueFd client(client_fd);
  ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(client_fd, F_SETFD, FD_CLOEXEC);

  platform::SpawnOptions options;
  options.program = launch.program;
  options.args = launch.args;
  options.cwd = rec->cwd;
  // What a shell of the user's needs, as in any terminal; its profile adds the rest.
  options.env_allow = {platform::EnvNeed::basics,     platform::EnvNeed::network,    platform::EnvNeed::desktop,
                       platform::EnvNeed::key_agents, platform::EnvNeed::toolchains, platform::EnvNeed::terminal,
                       platform::EnvNeed::git,        platform::EnvNeed::npm};
  options.env_set = launch.env;
  options.terminal_fd = client.get();
  // What the shell's children leave behind (a job that daemonised) comes to the shell instead
  // of to init, so it stays in the terminal's tree and ends with it.
  options.subreaper = true;
  auto child = platform::spawn_in_new_group(options);
  client.reset();
  if (!child) return spawn_failed(child.error().message);
  rec->pid = child->pid;
  rec->pidfd = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));
  rec->tree = std::make_unique<platform::ProcessTree>(child->group);
  rec->shared = std::make_shared<TerminalShared>(id, events_);

  auto fail = [&](std::string_view detail) {
    release(*rec, timings_);
    return spawn_failed(detail);
  };
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) < 0) return fail(fmt::format("pipe: {}", errno_text(errno)));
  rec->shared->wake_read = platform::UniqueFd(wake[0]);
  rec->shared->wake_write = platform::UniqueFd(wake[1]);
  auto reader_fd = duplicate(rec->master.get());
  if (!reader_fd) return fail(reader_fd.error().message);
  auto writer_fd = duplicate(rec->master.get());
  if (!writer_fd) return fail(writer_fd.error().message);

  try {
    rec->waiter = std::thread(run_terminal_waiter, rec->shared, rec->pid, rec->pidfd.get(),
                              rec->tree.get(), timings_.kill_grace);
    rec->reader = std::thread(run_terminal_reader, rec->shared, std::move(*reader_fd), timings_);
    rec->writer = std::thread(run_terminal_writer, rec->shared, std::move(*writer_fd));
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  std::unique_ptr<ManagedTerminal> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = terminals_[id];
    replaced = std::move(slot);
    slot = std::move(rec);
  }
  if (replaced) {
    replaced->shared->silenced.store(true);
    release(*replaced, timings_);
  }
  return {};
}

Status TerminalManager::write_terminal(const std::string& id, const std::string& data) {
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return not_found(id);
  if (!it->second->shared->input.push(data))
    return Error::plain("Terminal write failed: channel closed");
  return {};
}

Status TerminalManager::resize_terminal(const std::string& id, std::uint16_t rows,
                                        std::uint16_t cols) {
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return not_found(id);
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &size) < 0)
    return Error::plain(fmt::format("Terminal resize failed: {}", errno_text(errno)));
  return {};
}

Status TerminalManager::kill_terminal(const std::string& id) {
  std::unique_ptr<ManagedTerminal> rec;
  {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return not_found(id);
    rec = std::move(it->second);
    terminals_.erase(it);
  }
  release(*rec, timings_);
  return {};
}

std::vector<TerminalInfo> TerminalManager::list_terminals() const {
  std::lock_guard lock(mu_);
  std::vector<TerminalInfo> out;
  out.reserve(terminals_.size());
  for (const auto& [id, rec] : terminals_) out.push_back({id, rec->cwd, rec->shell});
  return out;
}

Result<std::string> TerminalManager::replay_terminal(const std::string& id) const {
  std::shared_ptr<TerminalShared> shared;
  {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return not_found(id);
    shared = it->second->shared;
  }
  std::lock_guard lock(shared->publish_mu);
  // What was pushed before this point is drawn from the replay, or was never received.
  shared->acknowledge(0, true);
  return shared->replay.joined();
}

Status TerminalManager::acknowledge_terminal(const std::string& id, std::uint64_t units) {
  std::lock_guard lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return not_found(id);
  it->second->shared->acknowledge(units, false);
  return {};
}

std::size_t TerminalManager::count() const {
  std::lock_guard lock(mu_);
  return terminals_.size();
}

}  // namespace corvane::services::terminal
