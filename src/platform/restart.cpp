#include "platform/restart.h"

#include "platform/environment.h"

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
  // The new version reads the secrets it was handed at start as this one did.
  std::vector<std::string> env = restart_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(first.c_str(), args.data(), envp.data());
}

}  // namespace corvane::platform
