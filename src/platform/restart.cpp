#include "platform/restart.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {
std::mutex mu;
std::optional<std::filesystem::path> target;
}  // namespace

void request_restart(std::filesystem::path executable) {
  {
    std::lock_guard lock(mu);
    target = std::move(executable);
  }
  ::kill(::getpid(), SIGTERM);
}

std::optional<std::filesystem::path> restart_target() {
  std::lock_guard lock(mu);
  return target;
}

void exec_restart(const std::filesystem::path& exe, char** argv) {
  std::vector<char*> args;
  std::string first = exe.string();
  args.push_back(first.data());
  if (argv && argv[0])
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  // Nothing of this process but its standard streams reaches the new one: a socket or file
  // opened without close-on-exec would otherwise live on unseen (a listening socket that
  // nobody accepts on any more).
  ::close_range(3, ~0U, 0);
  ::execv(first.c_str(), args.data());
}

}  // namespace corvane::platform
