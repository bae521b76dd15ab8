// The "acp://event" payload of one agent event of `session`'s agent process `instance`, as the
// session worker writes it.
#pragma once

#include <cstdint>
#include <string>

#include "acp/events/acp_event.h"

namespace corvane::test {

inline std::string agent_event_envelope(const std::string& session, std::uint64_t instance,
                                        acp::events::AcpEvent event) {
  acp::events::EventEnvelope e;
  e.seq = 1;
  e.connection_id = session;
  e.instance_id = instance;
  e.event = std::move(event);
  return e.to_json();
}

}  // namespace corvane::test
