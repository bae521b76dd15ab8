// Scenario pieces of the ACP test agent in the Corvane steering form: the `initialize` answer
// that announces steering and acknowledgements, and a prompt's answer with its steering boundary
// (the prompt's input id and, for a hand-over, the next prompt's, filled in by the agent).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::test {

inline nlohmann::json gateway_auth() { return nlohmann::json::array({{{"id", "gateway"}, {"name", "gateway"}}}); }

// An agent that announces the Corvane steering and acknowledgement capabilities.
inline nlohmann::json corvane_steering_init() {
  return {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities",
             {{"loadSession", true},
              {"_meta",
               {{"corvaneInputAck", {{"v", 1}}},
                {"corvaneSteering", {{"v", 1}, {"handoff", true}, {"finalBoundary", "native_idle"}}}}}}},
            {"authMethods", gateway_auth()}}}};
}

// The answer of prompt `n` that ends it with a steering boundary.
inline nlohmann::json steering_boundary(int n, const std::string& kind, std::optional<int> next = std::nullopt,
                                        const char* stop = "end_turn") {
  nlohmann::json b = {{"v", 1}, {"inputId", "$prompt[" + std::to_string(n) + "].inputId"}, {"kind", kind}};
  if (next) b["nextInputId"] = "$prompt[" + std::to_string(*next) + "].inputId";
  return {{"result", {{"stopReason", stop}, {"_meta", {{"corvaneSteering", b}}}}}};
}

}  // namespace corvane::test
