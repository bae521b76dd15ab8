// The gateway's lines on standard error, all beginning "[Gateway] ". A relay is outside this
// installation's control and may send anything, as often as it likes: every line goes through
// log_escape as a whole, so text it carries stays on its line, and lines that its frames can
// repeat are counted rather than written once their kind has had its line in the interval.
#pragma once

#include <string_view>

namespace corvane::services::gateway {
class GatewayService;
}

namespace corvane::chat::gateway {

void gateway_log(std::string_view line);

// For one event of `kind` that outside input can repeat: true when its line (and its record)
// is to be written now; false when it is only counted. A count left from the kind's last
// interval is written first. Without a service nothing is counted.
bool gateway_log_admits(services::gateway::GatewayService* service, std::string_view kind);

// Writes the counts of the intervals that are over (the connection's status tick calls it).
void gateway_log_counts(services::gateway::GatewayService* service);

}  // namespace corvane::chat::gateway
