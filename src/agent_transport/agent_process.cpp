#include "agent_transport/agent_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "agent_transport/group_records.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/timer.h"
#include "platform/temp_files.h"

namespace corvane::agent_transport {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr std::size_t kReadBlock = 8192;
// Standard output is read in larger blocks: an agent's bursts (a long tool output, a replayed
// history) then take a few reads, not hundreds.
constexpr std::size_t kOutReadBlock = 64 * 1024;
// After this many reads in a row that found bytes waiting, one read goes through the reactor
// anyway, so a flood from one agent still lets the io thread run other tasks.
constexpr int kDirectReadsBeforeYield = 16;
// How long an exit report waits for the rest of standard error: a grandchild that inherited
// the pipe may keep it open long after the agent itself ended.
constexpr std::chrono::milliseconds kStderrSettle{500};
constexpr std::string_view kSurvivors = "Agent process group still has active processes";

[[noreturn]] void rethrow_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::string exit_description(const platform::ExitStatus& st) {
  if (st.code) {
    const auto code = static_cast<std::uint32_t>(*st.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
    return fmt::format("exit code: {}", *st.code);
  }
  if (st.signal) return fmt::format("signal: {}", *st.signal);
  return "unknown status";
}

struct AgentProcess::Impl {
  Impl(Runtime& rt, TransportOptions opts, Executor ex)
      : runtime(rt), options(std::move(opts)), out(ex), in(ex), tail(options.stderr_tail_bytes) {}

  Runtime& runtime;
  TransportOptions options;
  std::string name;
  int pid = -1;
  platform::UnixProcessGroup group;
  std::shared_ptr<platform::ProcessTree> tree;
  // The folder that holds the group's record; empty when none was written.
  std::filesystem::path records;
  LineObserver observer;
  LineDirections observed = LineDirections::all();

  // Standard output: only the reading task touches these.
  stream_descriptor out;
  std::string out_buf;
  std::size_t out_pos = 0;    // start of the first unreturned byte in out_buf
  std::size_t scan_from = 0;  // where the search for the next line feed resumes
  bool out_eof = false;
  int direct_reads = 0;
  std::array<char, kOutReadBlock> out_block;

  std::mutex in_mu;  // guards closing stdin against a writer
  stream_descriptor in;

  mutable std::mutex err_mu;
  StderrTail tail;
  SharedPromise<std::string> stderr_done;
  SharedFuture<std::string> stderr_future = stderr_done.future();

  SharedPromise<platform::ExitStatus> exit_done;
  SharedFuture<platform::ExitStatus> exit_future = exit_done.future();

  std::atomic<bool> close_started{false};
  SharedPromise<void> close_done;
  SharedFuture<void> close_future = close_done.future();

  bool observes(LineDirection d) const { return observer && observed.has(d); }
  void observe(std::string_view line, LineDirection d) {
    if (observes(d)) observer(line, d);
  }

  // Ends the tree (blocking) and, once it is verified gone, drops the group's record.
  Result<platform::TerminateOutcome> end_tree(std::chrono::milliseconds grace) {
    auto out = tree->terminate(grace, options.terminate_poll, options.terminate_grace);
    if (out && out->verified_gone && !records.empty()) {
      if (auto removed = remove_group_record(records, group); !removed)
        spdlog::warn("agent group record: {}", removed.error().message);
    }
    return out;
  }
};

namespace {

Task<void> capture_stderr(std::shared_ptr<AgentProcess::Impl> s, platform::UniqueFd fd,
                          std::shared_ptr<StderrLog> log) {
  stream_descriptor err(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBlock> block{};
  std::string pending;
  std::string batch;
  auto emit = [&](std::string_view raw) {
    if (s->options.stderr_line_filter && s->options.stderr_line_filter(raw)) return;
    std::string line = redact_stderr_line(raw);
    s->observe(line, LineDirection::Stderr);
    {
      std::lock_guard lock(s->err_mu);
      s->tail.append_line(line);
    }
    // The agent's text shares the log with the diagnostic records: it stays on its line.
    batch += log_escape(line, std::numeric_limits<std::size_t>::max());
    batch += '\n';
  };
  auto flush_log = [&]() -> Task<void> {
    if (!log || batch.empty()) {
      batch.clear();
      co_return;
    }
    auto write = [log, text = std::move(batch)] { return log->append(text); };
    batch.clear();
    if (auto w = co_await s->runtime.blocking(std::move(write)); !w)
      spdlog::warn("agent stderr log write failed: {}", w.error().message);
  };
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await err.async_read_some(asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (n > 0) pending.append(block.data(), n);
    std::size_t start = 0;
    for (std::size_t pos; (pos = pending.find('\n', start)) != std::string::npos; start = pos + 1) {
      std::string line = pending.substr(start, pos - start);
      strip_cr(line);
      emit(line);
    }
    pending.erase(0, start);
    // A "line" that never ends is still captured, in pieces no larger than the tail.
    if (pending.size() >= s->options.stderr_tail_bytes) {
      emit(pending);
      pending.clear();
    }
    co_await flush_log();
    if (ec) break;  // end of stream or a read error: the capture is over either way
  }
  if (!pending.empty()) {
    strip_cr(pending);
    emit(pending);
    co_await flush_log();
  }
  std::string text;
  {
    std::lock_guard lock(s->err_mu);
    text = s->tail.text();
  }
  s->stderr_done.set(std::move(text));
}

Task<void> watch_exit(std::shared_ptr<AgentProcess::Impl> s) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
  if (pidfd >= 0) {
    stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    co_await watch.async_wait(stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  // What the agent left running (tools, servers it started, detached ones included) ends with
  // it, as a job object would end them; the exit is reported once they are gone. The guard
  // ends them before it ends itself, so the look here normally finds nothing (it ends what a
  // guard killed from outside left). With a pidfd the guard has ended but is not reaped yet,
  // so its pid still names its group meanwhile; without one, wait_exit waits on the pool first.
  auto reap = [s, ended = pidfd >= 0]() -> Result<platform::ExitStatus> {
    auto end_tree = [&] { (void)s->end_tree(s->options.terminate_grace); };
    if (ended) end_tree();
    auto status = platform::wait_exit(s->pid);
    if (!ended) end_tree();
    return status;
  };
  s->exit_done.set(co_await s->runtime.blocking(reap));
}

// The group's record, in the folder it is kept in; empty when it could not be written (the
// guard still contains the agent; only the clean-up after a crash of the guard itself is lost).
std::filesystem::path record_group(const platform::UnixProcessGroup& group,
                                   std::filesystem::path folder) {
  if (folder.empty()) {
    auto dir = platform::private_temp_dir();
    if (!dir) {
      spdlog::warn("agent group record: {}", dir.error().message);
      return {};
    }
    folder = std::move(*dir);
  }
  auto record = own_group_record(group);
  Status written = record ? write_group_record(folder, *record) : Status(std::move(record).error());
  if (!written) {
    spdlog::warn("agent group record: {}", written.error().message);
    return {};
  }
  return folder;
}

}  // namespace

Task<Result<std::shared_ptr<AgentProcess>>> AgentProcess::launch(Runtime& runtime,
                                                                 AgentLaunch launch,
                                                                 TransportOptions options) {
  platform::SpawnOptions so;
  so.program = launch.command;
  so.args = launch.args;
  so.cwd = launch.working_dir;
  so.env_allow = {platform::EnvNeed::basics, platform::EnvNeed::network,    platform::EnvNeed::key_agents,
                  platform::EnvNeed::git,    platform::EnvNeed::toolchains, platform::EnvNeed::npm,
                  platform::EnvNeed::agent};
  for (auto name : agent_env_removed()) so.env_remove.emplace_back(name);
  for (const auto& e : launch.env) so.env_set.emplace_back(e.name, e.value);
  so.stdin_mode = platform::StdioMode::Pipe;
  so.stdout_mode = platform::StdioMode::Pipe;
  so.stderr_mode = platform::StdioMode::Pipe;
  so.guard = options.guard_program.empty() ? platform::agent_guard_program() : options.guard_program;
  so.guard_grace = options.terminate_grace;

  std::filesystem::path records;
  auto start = [so, &records, folder = options.group_records] {
    auto child = platform::spawn_in_new_group(so);
    if (child) records = record_group(child->group, folder);
    return child;
  };
  auto child = co_await runtime.blocking(start);
  if (!child) co_return std::move(child).error();

  const char* missing = !child->stdin_fd    ? "Failed to open stdin"
                        : !child->stdout_fd ? "Failed to open stdout"
                        : !child->stderr_fd ? "Failed to open stderr"
                                            : nullptr;
  if (missing) {
    auto stop = [group = child->group, pid = child->pid, records] {
      platform::ProcessTree tree(group);
      auto out = tree.terminate(std::chrono::milliseconds(200), std::chrono::milliseconds(10),
                                std::chrono::seconds(5));
      (void)platform::wait_exit(pid);
      if (out && out->verified_gone && !records.empty()) (void)remove_group_record(records, group);
    };
    co_await runtime.blocking(stop);
    co_return fail_plain(missing);
  }

  std::shared_ptr<StderrLog> log;
  if (!options.stderr_log_name.empty()) {
    auto open_log = [name = options.stderr_log_name] {
      return StderrLog::open(name);
    };
    auto opened = co_await runtime.blocking(open_log);
    if (opened) {
      log = std::make_shared<StderrLog>(std::move(*opened));
    } else {
      spdlog::warn("agent stderr log unavailable: {}", opened.error().message);
    }
  }

  auto impl = std::make_shared<Impl>(runtime, std::move(options), runtime.executor());
  impl->name = launch.name;
  impl->pid = child->pid;
  impl->group = child->group;
  impl->tree = std::make_shared<platform::ProcessTree>(child->group);
  impl->records = std::move(records);
  impl->observer = std::move(launch.line_observer);
  impl->observed = launch.observed_lines;
  impl->out.assign(child->stdout_fd.release());
  impl->in.assign(child->stdin_fd.release());
  // read_line and write_line try the pipes directly before they wait (see there).
  boost::system::error_code nb;
  impl->out.non_blocking(true, nb);
  impl->in.non_blocking(true, nb);

  spawn_detached(runtime.executor(), capture_stderr(impl, std::move(child->stderr_fd), log));
  spawn_detached(runtime.executor(), watch_exit(impl));
  if (launch.spawn_observer) launch.spawn_observer(impl->pid);
  co_return std::shared_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

AgentProcess::~AgentProcess() {
  if (!impl_ || impl_->close_started.exchange(true)) return;
  // Nobody closed the transport: the group still goes, without waiting here.
  auto s = impl_;
  auto stop = [s] {
    (void)s->end_tree(s->options.terminate_grace);
    s->close_done.set(Status{});
  };
  if (!s->runtime.post_blocking(std::move(stop))) (void)s->end_tree(std::chrono::milliseconds(0));
}

const std::string& AgentProcess::name() const { return impl_->name; }
int AgentProcess::pid() const { return impl_->pid; }
const platform::UnixProcessGroup& AgentProcess::group() const { return impl_->group; }

std::optional<std::string_view> AgentProcess::next_buffered_line() {
  Impl& s = *impl_;
  const auto pos = s.out_buf.find('\n', std::max(s.scan_from, s.out_pos));
  if (pos == std::string::npos) {
    s.scan_from = s.out_buf.size();
    return std::nullopt;
  }
  std::string_view line(s.out_buf.data() + s.out_pos, pos - s.out_pos);
  s.out_pos = pos + 1;
  s.scan_from = s.out_pos;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  s.observe(line, LineDirection::Stdout);
  return line;
}

Task<Result<std::optional<std::string>>> AgentProcess::read_line() {
  Impl& s = *impl_;
  for (;;) {
    if (auto line = next_buffered_line()) co_return std::optional<std::string>(std::string(*line));
    // Returned lines are dropped only when more bytes are needed, not once per line.
    s.out_buf.erase(0, s.out_pos);
    s.out_pos = 0;
    s.scan_from = s.out_buf.size();
    if (s.out_eof) {
      if (s.out_buf.empty()) co_return std::optional<std::string>();
      std::string line = std::move(s.out_buf);
      s.out_buf.clear();
      s.scan_from = 0;
      strip_cr(line);
      s.observe(line, LineDirection::Stdout);
      co_return std::optional<std::string>(std::move(line));
    }
    if (s.out_buf.size() > s.options.max_line_bytes)
      co_return fail_plain(
          fmt::format("Agent output line exceeds {} bytes", s.options.max_line_bytes));
    // Bytes already in the pipe are taken at once. Waiting for them in the reactor would hand
    // the task from one io thread to another for every line (a wake-up, a strand dispatch),
    // which made the transport several times slower than a plain read loop.
    boost::system::error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if (++s.direct_reads < kDirectReadsBeforeYield) n = s.out.read_some(asio::buffer(s.out_block), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      s.direct_reads = 0;
      ec.clear();
      n = co_await s.out.async_read_some(asio::buffer(s.out_block),
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted) rethrow_aborted();
    s.out_buf.append(s.out_block.data(), n);
    if (ec == asio::error::eof) {
      s.out_eof = true;
    } else if (ec) {
      co_return fail_plain(ec.message());
    }
  }
}

namespace {

constexpr char kFeed = '\n';
constexpr std::string_view kStdinClosed = "failed to write whole buffer: stdin is closed";
constexpr std::string_view kFeedInLine = "An outgoing agent message may not contain a line feed";

// What the pipe takes of `pieces` at once. A sequence that fits is written without waiting;
// only what does not fit waits for the reactor (which would otherwise hand the task from one
// io thread to another for every write). False when standard input is closed.
bool write_now(std::mutex& mu, stream_descriptor& in, std::span<const asio::const_buffer> pieces,
               std::size_t& written, boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (!in.is_open()) return false;
  written = in.write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  return true;
}

// The rest of `pieces` after the first `written` bytes, once the pipe has room for it.
Task<boost::system::error_code> write_rest(stream_descriptor& in,
                                           std::span<const asio::const_buffer> pieces,
                                           std::size_t written) {
  std::vector<asio::const_buffer> rest;
  for (const auto& piece : pieces) {
    if (written >= piece.size()) {
      written -= piece.size();
      continue;
    }
    rest.push_back(piece + written);
    written = 0;
  }
  boost::system::error_code ec;
  co_await asio::async_write(in, rest, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Status write_result(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) rethrow_aborted();
  if (ec) return fail_plain(fmt::format("failed to write whole buffer: {}", ec.message()));
  return ok_status();
}

}  // namespace

Task<Status> AgentProcess::write_line(std::string_view line) {
  Impl& s = *impl_;
  if (line.find('\n') != std::string_view::npos) co_return fail_plain(std::string(kFeedInLine));
  if (s.observes(LineDirection::Stdin)) s.observe(redact_stdin_line(line), LineDirection::Stdin);
  // The line and its line feed go out in one writev, without copying the line.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(line), asio::buffer(&kFeed, 1)};
  std::size_t written = 0;
  boost::system::error_code ec;
  if (!write_now(s.in_mu, s.in, pieces, written, ec)) co_return fail_plain(std::string(kStdinClosed));
  if (!ec && written < line.size() + 1) ec = co_await write_rest(s.in, pieces, written);
  co_return write_result(ec);
}

Task<Status> AgentProcess::write_lines(std::span<const std::string_view> lines) {
  Impl& s = *impl_;
  const auto bad = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
    return l.find('\n') != std::string_view::npos;
  });
  const auto whole = lines.first(static_cast<std::size_t>(bad - lines.begin()));
  if (s.observes(LineDirection::Stdin))
    for (std::string_view line : whole) s.observe(redact_stdin_line(line), LineDirection::Stdin);
  // As many lines to a writev as the reactor gathers: every write wakes the agent, and under
  // load the agent then takes the writer's CPU, so lines queued together must not pay that
  // once each.
  constexpr std::size_t kLinesPerWrite = 32;
  std::array<asio::const_buffer, 2 * kLinesPerWrite> buffers;
  for (std::size_t first = 0; first < whole.size(); first += kLinesPerWrite) {
    const auto batch = whole.subspan(first, std::min(kLinesPerWrite, whole.size() - first));
    std::size_t total = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      buffers[2 * i] = asio::buffer(batch[i]);
      buffers[2 * i + 1] = asio::buffer(&kFeed, 1);
      total += batch[i].size() + 1;
    }
    const std::span<const asio::const_buffer> pieces(buffers.data(), 2 * batch.size());
    std::size_t written = 0;
    boost::system::error_code ec;
    if (!write_now(s.in_mu, s.in, pieces, written, ec)) co_return fail_plain(std::string(kStdinClosed));
    if (!ec && written < total) ec = co_await write_rest(s.in, pieces, written);
    if (auto st = write_result(ec); !st) co_return st;
  }
  if (bad != lines.end()) co_return fail_plain(std::string(kFeedInLine));
  co_return ok_status();
}

void AgentProcess::close_stdin() {
  std::lock_guard lock(impl_->in_mu);
  boost::system::error_code ec;
  impl_->in.close(ec);
}

Task<Result<AgentExit>> AgentProcess::wait_exit() {
  auto s = impl_;
  auto st = co_await s->exit_future.wait();
  if (!st) co_return std::move(st).error();
  AgentExit exit{*st, {}};
  if (exit.success()) co_return exit;
  auto settled = co_await timeout(kStderrSettle, s->stderr_future.wait());
  std::string text = settled ? std::move(*settled) : stderr_text();
  exit.failure = "Process exited with " + exit_description(exit.status);
  if (!text.empty()) exit.failure += ": " + text;
  co_return exit;
}

bool AgentProcess::has_exited() const { return impl_->exit_future.is_ready(); }

std::string AgentProcess::stderr_text() const {
  std::lock_guard lock(impl_->err_mu);
  return impl_->tail.text();
}

Task<Status> AgentProcess::close() {
  auto s = impl_;
  if (!s->close_started.exchange(true)) {
    // No look at the tree is needed before the input closes: an agent that ends on it leaves
    // its orphans to the guard, which is still there for the termination to find.
    close_stdin();
    auto stop = [s]() -> Status {
      auto out = s->end_tree(s->options.terminate_grace);
      if (!out) return std::move(out).error();
      if (!out->verified_gone) return fail_plain(std::string(kSurvivors));
      return ok_status();
    };
    s->close_done.set(co_await s->runtime.blocking(stop));
  }
  auto closed = co_await s->close_future.wait();
  if (!closed) co_return closed;
  // The leader is reaped by now (by the exit watch or the termination); wait for the report.
  auto exited = co_await s->exit_future.wait();
  if (!exited) co_return std::move(exited).error();
  co_return ok_status();
}

Result<std::optional<std::size_t>> agent_group_active_processes(
    const platform::UnixProcessGroup& group) {
  const auto st = platform::probe_group(group);
  switch (st.state) {
    case platform::GroupState::NotOurs:
      return std::optional<std::size_t>();
    case platform::GroupState::Unknown:
      return fail_plain(st.reason);
    case platform::GroupState::Gone:
    case platform::GroupState::Alive:
      break;
  }
  return std::optional<std::size_t>(st.members);
}

Status terminate_agent_group(const platform::UnixProcessGroup& group,
                             std::chrono::milliseconds timeout) {
  const auto st = platform::probe_group(group);
  if (st.state == platform::GroupState::Unknown) return fail_plain(st.reason);
  if (st.state != platform::GroupState::Alive) return ok_status();
  auto out = platform::terminate_group(group, timeout, std::chrono::milliseconds(10), timeout);
  if (!out) return std::move(out).error();
  if (!out->verified_gone) return fail_plain(std::string(kSurvivors));
  return ok_status();
}

}  // namespace corvane::agent_transport
