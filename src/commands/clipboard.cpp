/*
 * Hands a text to an external clipboard program through a pipe and waits for that program to exit.
 * The display variables give the candidate list, the first candidate found is started in its own
 * process group, the text is written without blocking, and the exit status decides the answer. One
 * deadline covers both the writing and the exit. When it passes, the whole group is ended and the
 * leader reaped before the error is returned.
 */
#include "commands/clipboard.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/os_error.h"
#include "platform/process_group.h"

namespace corvane::commands {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(10);

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off:
// 0.6 ms left gives 0, which makes poll check once without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes all of `text` before `deadline`. False when time ran out; an error for a broken pipe.
Result<bool> write_all(int fd, std::string_view text, Clock::time_point deadline) {
  // Counts the bytes the pipe has taken. If the first write of a 100,000 byte text takes 65,536,
  // the next starts at that offset with 34,464 to go. An empty text skips the loop and succeeds.
  std::size_t done = 0;
  while (done < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::plain(os_error_text(errno));
    if (ready == 0) return false;
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Neither case is a failure: the loop polls again with the time that is left, so retries
    // cannot extend the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error::plain(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<ClipboardProgram> clipboard_programs(const char* wayland_display,
                                                 const char* display) {
  std::vector<ClipboardProgram> out;
  // A variable set to an empty string counts as unset. With both displays set, the order is
  // wl-copy, xclip, xsel.
  if (wayland_display && *wayland_display) out.push_back({"wl-copy", {}});
  if (display && *display) {
    out.push_back({"xclip", {"-selection", "clipboard", "-i"}});
    out.push_back({"xsel", {"--clipboard", "--input"}});
  }
  return out;
}

Status write_clipboard_text(std::string_view text, const std::vector<ClipboardProgram>& candidates,
                            std::chrono::milliseconds wait) {
  if (candidates.empty())
    return Error::plain(
        "spawn clipboard program failed: no display session (WAYLAND_DISPLAY and DISPLAY are "
        "unset)");
  const ClipboardProgram* chosen = nullptr;
  // Only presence on PATH decides. If the chosen program later fails, the next candidate is not
  // tried.
  for (const auto& c : candidates)
    if (platform::find_program(c.program)) {
      chosen = &c;
      break;
    }
  if (!chosen)
    return Error::plain("spawn clipboard program failed: none of wl-copy, xclip, xsel found on PATH");
  const std::string& name = chosen->program;

  platform::SpawnOptions options;
  options.program = name;
  options.args = chosen->args;
  options.env_allow = {platform::EnvNeed::basics, platform::EnvNeed::desktop};
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::spawn_in_new_group(options);
  if (!child) return Error::plain(fmt::format("spawn {} failed: {}", name, child.error().message));

  // Writing and exiting share this limit: of 5,000 ms, a write that takes 3,000 leaves 2,000 for
  // the exit.
  const auto deadline = Clock::now() + wait;
  auto end_group = [&] {
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(200), kPollStep,
                                    std::chrono::seconds(1));
    (void)platform::wait_exit(child->pid);
  };
  auto timed_out = [&] {
    end_group();
    return Error::plain(fmt::format("{} did not finish within {} ms", name, wait.count()));
  };

  // poll only promises room for some bytes. On a blocking pipe, a write larger than that room
  // could stall past the deadline.
  int flags = ::fcntl(child->stdin_fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(child->stdin_fd.get(), F_SETFL, flags | O_NONBLOCK);
  auto written = write_all(child->stdin_fd.get(), text, deadline);
  // The program reads until end of input, so with the pipe left open it would wait for more text
  // until the deadline.
  child->stdin_fd.reset();  // end of the text
  if (written && !*written) return timed_out();
  // A broken pipe means the program stopped reading: its exit status says why.

  for (;;) {
    auto status = platform::try_wait(child->pid);
    if (!status) {
      end_group();
      return Error::plain(fmt::format("spawn {} failed: {}", name, status.error().message));
    }
    if (*status) {
      const platform::ExitStatus& st = **status;
      if (st.success()) {
        // Exit code 0 is not enough: after a failed write the clipboard may hold only part of the
        // text.
        if (!written)
          return Error::plain(
              fmt::format("{} did not take the whole text: {}", name, written.error().message));
        return {};
      }
      if (st.code) return Error::plain(fmt::format("{} exited exit code: {}", name, *st.code));
      return Error::plain(fmt::format("{} exited signal: {}", name, st.signal.value_or(0)));
    }
    // Checked after the exit status, so a program that has already exited when the time runs out
    // still gets its real result.
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(kPollStep);
  }
}

Result<nlohmann::json> clipboard_write_text(AppState&, const CommandContext&,
                                            const nlohmann::json& json) {
  CommandArgs args("clipboard_write_text", json);
  auto text = args.required<std::string>("text");
  if (!text) return std::move(text).error();
  Status s = write_clipboard_text(
      *text, clipboard_programs(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY")));
  if (!s) return std::move(s).error();
  return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
