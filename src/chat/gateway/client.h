// The gateway's connection task: while remote access is on, it holds the owner lock of the data
// folder, keeps one WebSocket connection to the relay, hands each incoming text frame to the
// frame handler, writes the outbound queue, sends the agent status every 30 s, reconnects
// with back-off after failures, and on exit (or when access is turned off) says "offline".
//
// The task owns the connection alone; everybody else sends through the outbound queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/channel.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/gateway/gateway_service.h"
#include "services/gateway/reconnect.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
}

namespace corvane::chat::gateway {

inline constexpr const char* kOwnerLockFile = "gateway-owner.lock";

struct GatewayClientDeps {
  std::shared_ptr<services::gateway::GatewayService> service;
  std::filesystem::path data_dir;
  std::shared_ptr<services::Database> db;
  EventSink* events = nullptr;
  // True while the agents are at work (the status frame says "running").
  std::function<Task<bool>()> is_busy;
  // One incoming text frame; awaited before the next is read.
  std::function<Task<void>(std::string)> handle_text;
  std::shared_ptr<const Timeouts> timeouts;
  services::gateway::StepSleeper sleeper = services::gateway::real_sleep;
  services::gateway::JitterSource jitter = services::gateway::os_jitter;
  // CA bundle for a wss relay with a private certificate (tests); empty = system.
  std::string ca_file;
};

Task<void> run_gateway_client(GatewayClientDeps deps, Receiver<nlohmann::json> outbound);

}  // namespace corvane::chat::gateway
