// The ACP test agent spawned bare (posix_spawn with pipes, no pool, no client library): the
// baseline the launch and reload benchmarks compare against. Requests are written as raw lines
// and answers read in blocks, as any client reading a pipe would: a byte per read call would
// make the baseline pay for its own reader.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_runtime_layout.h"
#include "core/source_dir.h"

extern char** environ;

namespace corvane::bench {

struct BareAgent {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;  // read past the last whole line

  // `scenario`: a scenario file for the agent, or none for its defaults.
  bool start(const std::optional<std::string>& scenario = std::nullopt) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) || ::pipe(from_child)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    const std::string script = corvane::source_dir() + "/tests/peers/acp-test-agent.mjs";
    const std::string node = corvane::test::machine_node();
    std::vector<std::string> args = {node, script};
    if (scenario) {
      args.push_back("--scenario");
      args.push_back(*scenario);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return rc == 0;
  }

  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Reads lines until the answer to `id`; false when the agent ends first or answers an error.
  // True for a result, and with `errors_too` for an error answer as well.
  bool await_answer(int id, bool errors_too = false) {
    char block[64 * 1024];
    for (;;) {
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        auto m = nlohmann::json::parse(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(eol), nullptr,
                                       false);
        pending.erase(0, eol + 1);
        if (m.is_object() && m.contains("id") && m["id"] == id) return m.contains("result") || (errors_too && m.contains("error"));
      }
      const ssize_t n = ::read(out, block, sizeof block);
      if (n <= 0) return false;
      pending.append(block, static_cast<std::size_t>(n));
    }
  }

  bool initialize() {
    return send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})") &&
           await_answer(1);
  }

  void kill_and_wait() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(in);
    ::close(out);
  }
};

}  // namespace corvane::bench
