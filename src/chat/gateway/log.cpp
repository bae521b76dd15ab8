#include "chat/gateway/log.h"

#include <cstdio>
#include <string>

#include "core/logging.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/gateway/gateway_service.h"

namespace corvane::chat::gateway {
namespace {

void write_count(const RepeatedLines& lines, std::string_view kind, std::uint64_t left_out) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lines.interval()).count();
  gateway_log(std::string(kind) + ": " + std::to_string(left_out) + " more in the last " + std::to_string(seconds) +
              " s, not written one by one");
  services::record_connection_diagnostic("gateway_lines_left_out",
                                         nlohmann::json{{"kind", std::string(kind)}, {"count", left_out}});
}

}  // namespace

void gateway_log(std::string_view line) {
  const std::string text = "[Gateway] " + log_escape(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool gateway_log_admits(services::gateway::GatewayService* service, std::string_view kind) {
  if (!service) return true;
  auto admitted = service->repeated_lines().admit(kind);
  if (admitted.left_out > 0) write_count(service->repeated_lines(), kind, admitted.left_out);
  return admitted.write;
}

void gateway_log_counts(services::gateway::GatewayService* service) {
  if (!service) return;
  for (const auto& due : service->repeated_lines().take_due()) write_count(service->repeated_lines(), due.kind, due.left_out);
}

}  // namespace corvane::chat::gateway
