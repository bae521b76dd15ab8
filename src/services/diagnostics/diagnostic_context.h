// The correlation context that every diagnostic record carries: which batch of work, which
// agent runtime instance and which generation of it a record belongs to.
//
// Asio has no task-local storage, so the context travels explicitly: a function that records
// diagnostics on behalf of a connection takes a `const DiagnosticContext&` (24 bytes, cheap to
// copy) as its first parameter and hands it on. For synchronous code that cannot take a
// parameter (a destructor, a callback of a library) there is a per-thread slot, set for the
// duration of one call with ScopedDiagnosticContext and read by current_diagnostic_context();
// it is never carried across a co_await, so a coroutine must pass its context explicitly.
//
// The numbers are valid within one process run only; records also carry the process run id.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace corvane::services {

struct DiagnosticContext {
  std::optional<std::uint64_t> batch;
  std::optional<std::uint64_t> instance;
  std::optional<std::uint64_t> generation;

  // {"batch":..,"generation":..,"instance":..}: all three members, each a number or null.
  nlohmann::json to_json() const;

  bool empty() const { return !batch && !instance && !generation; }
  bool operator==(const DiagnosticContext&) const = default;
};

// The process-wide numbering of diagnostics: 1, 2, 3, ... (each call takes the next number).
// Readiness waits take their wait id from it, new contexts their batch. Thread-safe.
std::uint64_t next_diagnostic_sequence();

// The calling thread's slot (the empty context unless a ScopedDiagnosticContext is active).
const DiagnosticContext& current_diagnostic_context();

// Puts a context into the calling thread's slot for its lifetime and restores the previous
// value when destroyed (also while an exception unwinds). Scopes nest; the innermost wins.
// Must be destroyed on the thread that created it: never keep one across a co_await.
class ScopedDiagnosticContext {
 public:
  explicit ScopedDiagnosticContext(const DiagnosticContext& context);
  ~ScopedDiagnosticContext();
  ScopedDiagnosticContext(const ScopedDiagnosticContext&) = delete;
  ScopedDiagnosticContext& operator=(const ScopedDiagnosticContext&) = delete;

 private:
  DiagnosticContext previous_;
};

}  // namespace corvane::services
