// The pool's command side of a connection over a session worker's own AcpConnection, for tests
// that put a worker (or a bare command channel) into the pool without the launcher.
#pragma once

#include <string>

#include "acp/ledger/pool.h"
#include "acp/worker/commands.h"

namespace corvane::test {

class ChannelControl final : public acp::RuntimeControl {
 public:
  explicit ChannelControl(acp::worker::AcpConnection connection) : connection_(std::move(connection)) {}
  Task<Status> set_model(std::string model_id) override { return connection_.set_model(std::move(model_id)); }
  services::endpoints::ContextChannel* context_channel() override { return &connection_; }
  Task<std::string> read_agent_session_id() override { co_return connection_.acp_session_id(); }
  bool accepts_commands() const override { return true; }
  Status try_send_stop() override { return connection_.try_stop(); }
  Task<Status> send_stop() override { return connection_.stop(); }

  acp::worker::AcpConnection& connection() { return connection_; }

 private:
  acp::worker::AcpConnection connection_;
};

}  // namespace corvane::test
