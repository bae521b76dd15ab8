// The vocabulary of runtime reloads: phase names, the window's event, scope names.
#include "acp/ledger/reload_state.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/event_sink.h"

namespace corvane::acp {

std::string_view phase_name(SessionReloadPhase phase) {
  switch (phase) {
    case SessionReloadPhase::waiting_for_turn:
      return "waitingForTurn";
    case SessionReloadPhase::pending:
      return "pending";
    case SessionReloadPhase::switching:
      return "switching";
    case SessionReloadPhase::failed:
      return "failed";
    case SessionReloadPhase::ready:
      break;
  }
  // Reached by ready and by a value outside the enumerators. The switch has no default, which lets
  // a compiler warn when a new phase is not handled.
  return "ready";
}

void emit_runtime_reload(EventSink* events, const std::string& session_id, const SessionReloadState& state) {
  if (!events) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = session_id;
  // The text round trip turns the ordered object into the plain json type of the payload. That
  // type sorts its keys, so the event carries error, generation, status rather than the order
  // reload_status_json() wrote.
  payload["state"] = nlohmann::json::parse(reload_status_json(state).dump());
  events->emit(kRuntimeReloadEvent, payload);
}

nlohmann::ordered_json reload_status_json(const SessionReloadState& state) {
  nlohmann::ordered_json out;
  out["generation"] = state.generation;
  out["status"] = std::string(phase_name(state.status));
  // The key is written even without an error, as null, so readers can rely on its presence.
  out["error"] = state.error ? nlohmann::ordered_json(*state.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string_view ReloadScope::trace_name() const {
  // The numbers are positions in the variant's type list, so reordering or adding an alternative
  // must be matched here. ReloadScope::endpoint(...) holds the third type, index 2, and gives
  // "endpoint".
  switch (value.index()) {
    case 0:
      return "all";
    case 1:
      return "project";
    case 2:
      return "endpoint";
    case 3:
      return "session";
    default:
      return "capability";
  }
}

std::optional<std::string> ReloadScope::resource_id() const {
  if (const auto* e = std::get_if<Endpoint>(&value)) return e->endpoint_id;
  if (const auto* s = std::get_if<Session>(&value)) return s->session_id;
  if (const auto* c = std::get_if<Capability>(&value)) return c->capability_id;
  return std::nullopt;
}

std::optional<std::int64_t> storable_generation(std::uint64_t generation) {
  // Compared as unsigned before the cast, which would otherwise give a negative number.
  // 9223372036854775807 passes, one more is refused, and so is the top value at which
  // ReloadBook::next_generation() stops.
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(generation);
}

}  // namespace corvane::acp
