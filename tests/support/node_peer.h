// A Node test peer from tests/peers started for one test: it listens on 127.0.0.1 and prints
// "PORT=<n>" as its first line. The peer runs in its own process group and is ended with it;
// closing its standard input tells it to stop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/process_group.h"
#include "support/test_util.h"
#include "core/source_dir.h"

namespace corvane::test {

class NodePeer {
 public:
  // `script` is a file name under tests/peers.
  NodePeer(const std::string& script, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {corvane::source_dir() + "/tests/peers/" + script};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env_allow = {platform::EnvNeed::basics};
    o.stdin_mode = platform::StdioMode::Pipe;
    o.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::spawn_in_new_group(o);
    if (!child) return;
    child_ = std::move(*child);
    const std::string line = read_line(child_.stdout_fd.get());
    if (line.starts_with("PORT=")) port_ = std::stoi(line.substr(5));
  }
  ~NodePeer() {
    if (child_.pid > 0) {
      child_.stdin_fd.reset();
      (void)platform::terminate_group(child_.group, std::chrono::milliseconds(500));
      (void)platform::wait_exit(child_.pid);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  bool running() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  platform::SpawnedProcess child_;
  int port_ = 0;
};

}  // namespace corvane::test
