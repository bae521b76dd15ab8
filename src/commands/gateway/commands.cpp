#include "commands/gateway/commands.h"

#include "commands/gateway/gateway.h"

namespace corvane::commands {

std::span<const CommandEntry> gateway_commands() {
  static const CommandEntry kEntries[] = {
      {"gateway_binding_status", &commands::gateway_binding_status, nullptr},
      {"gateway_pair_token", &commands::gateway_pair_token, nullptr},
      {"gateway_qrcode", &commands::gateway_qrcode, nullptr},
      {"gateway_remote_access", &commands::gateway_remote_access, nullptr},
      {"gateway_set_remote_access", &commands::gateway_set_remote_access, nullptr},
      {"gateway_status", &commands::gateway_status, nullptr},
      {"gateway_unbind", &commands::gateway_unbind, nullptr},
  };
  return kEntries;
}

}  // namespace corvane::commands
