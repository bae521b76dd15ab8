// The ACP test agent (tests/peers/acp-test-agent.mjs) as a real child process behind the ACP
// client, with its record file of every raw line it received and the line observer's view.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/protocol/client.h"
#include "agent_transport/agent_process.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timer.h"
#include "support/test_util.h"

namespace corvane::acp::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Every line the transport's observer saw, by direction.
struct ObservedLines {
  std::mutex mu;
  std::vector<std::pair<agent_transport::LineDirection, std::string>> lines;
  agent_transport::LineObserver observer() {
    return [this](std::string_view l, agent_transport::LineDirection d) {
      std::lock_guard lock(mu);
      lines.emplace_back(d, std::string(l));
    };
  }
  std::vector<std::string> of(agent_transport::LineDirection d) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [dir, l] : lines)
      if (dir == d) out.push_back(l);
    return out;
  }
};

class AcpAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->close();
    if (process_) (void)rt_.block_on(process_->close());
  }

  agent_transport::AgentLaunch agent_launch(const json& scenario) {
    const fs::path file = dir_.path() / "scenario.json";
    std::ofstream(file) << scenario.dump();
    agent_transport::AgentLaunch l;
    l.name = "acp-test-agent";
    l.command = "node";
    l.args = {corvane::source_dir() + "/tests/peers/acp-test-agent.mjs", "--scenario", file.string(),
              "--record", record_.string()};
    l.line_observer = observed_.observer();
    return l;
  }

  // Starts the agent with `scenario` and the client over it.
  protocol::AcpClient& start(const json& scenario, protocol::ClientHandlers handlers = {},
                             protocol::ClientOptions options = {}) {
    agent_transport::TransportOptions t;
    t.stderr_log_name.clear();
    t.terminate_grace = 2s;
    auto p = rt_.block_on(agent_transport::AgentProcess::launch(rt_, agent_launch(scenario), t));
    if (!p) throw std::runtime_error("agent did not start: " + p.error().message);
    process_ = *p;
    if (!options.wake) options.wake = wake_;
    client_ = protocol::AcpClient::start(rt_.executor(), process_, std::move(handlers), std::move(options));
    return *client_;
  }

  // Runs `task` to its end, at most the test wait limit.
  template <class T>
  T await(Task<T> task) {
    auto r = rt_.block_on(timeout(corvane::test::kEventWaitLimit, std::move(task)));
    if constexpr (std::is_same_v<AsResult<T>, T>) {
      // A task that returns a Result itself: its own errors are the test's business.
      if (!r && r.error().message == kDeadlineElapsed) throw std::runtime_error("test wait timed out");
      return r;
    } else {
      if (!r) throw std::runtime_error("test wait failed: " + r.error().message);
      if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
  }

  // The raw lines the agent received, waiting until at least `count` are there.
  std::vector<std::string> recorded_lines(std::size_t count = 0) {
    const auto deadline = std::chrono::steady_clock::now() + corvane::test::kEventWaitLimit;
    for (;;) {
      std::vector<std::string> lines;
      std::ifstream in(record_);
      for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<json> recorded(std::size_t count = 0) {
    std::vector<json> out;
    for (const auto& l : recorded_lines(count)) out.push_back(json::parse(l));
    return out;
  }
  // The recorded requests and notifications of `method`.
  std::vector<json> recorded_calls(std::string_view method) {
    std::vector<json> out;
    for (auto& m : recorded())
      if (m.value("method", "") == method) out.push_back(std::move(m));
    return out;
  }
  // The recorded answers to the agent's own requests (lines without a method).
  std::vector<json> recorded_answers(std::size_t at_least = 0) {
    const auto deadline = std::chrono::steady_clock::now() + corvane::test::kEventWaitLimit;
    for (;;) {
      std::vector<json> out;
      for (auto& m : recorded())
        if (!m.contains("method")) out.push_back(std::move(m));
      if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The next inbox item.
  protocol::InboxItem next_item() {
    auto item = await(client_->inbox().recv());
    if (!item) throw std::runtime_error("the inbox ended");
    return std::move(*item);
  }

  test::TempDir dir_;
  fs::path record_ = dir_.path() / "record.jsonl";
  ObservedLines observed_;  // outlives the runtime, whose tasks may still call the observer
  std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
  Runtime rt_;
  std::shared_ptr<agent_transport::AgentProcess> process_;
  std::shared_ptr<protocol::AcpClient> client_;
};

}  // namespace corvane::acp::testing
