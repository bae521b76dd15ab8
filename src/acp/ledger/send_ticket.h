// One send's hold on its session in the pool's ledger, given back on every road.
//
// A send (a window input, the window's unmanaged re-send, the queue's start of its head input)
// passes the same marks of the ledger in the same order: it admits the session's gate, keeps
// the input's reservation (the saved selection of a window input) until it knows the input's
// fate, opens the session's preparation, binds its run to the session's reservation, and gives
// all of it back when it ends. The ticket is that one owner. Each method is one section under
// the pool's lock, taken and dropped inside the call, so no caller ever holds the lock across
// its own awaits; the sections are exactly the ones the roads took before, in the same order.
//
// What the ticket gives back, and when
// - The gate it admitted and the input it was told to give back, by release() (one lock
//   section) or, on any other road out of the owner (a refusal that returns early, the owner's
//   task destroyed because the window abandoned it, an exception unwinding through it), by its
//   destructor: the release then runs on the pool's executor as a task of its own, so the
//   destructor itself never waits. A gate the ticket was refused is never given back: it belongs
//   to whoever holds it.
// - A preparation it opened ends with the PreparationGuard the caller holds (it never touches
//   the lock, preparations.h).
// - A run reservation it bound stays: the run gives it back when it closes (finish_run).
//
// Thread safety: a ticket belongs to one task; its methods take the pool lock themselves and
// must not be called with it held, except release_locked().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/ledger/pool.h"
#include "acp/ledger/preparations.h"
#include "services/diagnostics/diagnostic_context.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_store/admission.h"

namespace corvane::acp {


// The codes of the two admission refusals that hold a send back for a runtime reload.
inline constexpr std::string_view kRuntimeReloadingCode = "ACP_RUNTIME_RELOADING";
inline constexpr std::string_view kRuntimeReloadFailedCode = "ACP_RUNTIME_RELOAD_FAILED";
static_assert(kRuntimeReloading.starts_with(kRuntimeReloadingCode));
static_assert(kRuntimeReloadFailed.starts_with(kRuntimeReloadFailedCode));

class SendTicket {
 public:
  // A ticket for `session_id` that holds nothing yet.
  SendTicket(std::shared_ptr<AcpPool> pool, std::string session_id);
  SendTicket(const SendTicket&) = delete;
  SendTicket& operator=(const SendTicket&) = delete;
  ~SendTicket();

  // Whether an admission refusal is a runtime reload holding the send back (by its code).
  static bool held_back_by_reload(const Error& refusal) {
    return refusal.is(kRuntimeReloadingCode) || refusal.is(kRuntimeReloadFailedCode);
  }

  const std::string& session_id() const { return session_; }
  bool holds_gate() const { return gate_; }

  // ---- the gate ------------------------------------------------------------------------------
  // Admits the session's work (reload state, pending input, then the gate); the refusal as the
  // ledger gives it.
  Task<Status> admit();
  // The reservation of `input_id` and, when there is one and `accept` takes it, the gate of an
  // input that is only recorded (no reload check: the reload is why it is not sent). None when
  // the ledger holds no reservation of the input; the first refusal otherwise.
  using AcceptReservation = std::function<Status(const services::run_store::RunAdmission&)>;
  Task<Result<std::optional<services::run_store::RunAdmission>>> admit_reserved_input(
      std::string input_id, AcceptReservation accept);

  // ---- the input -----------------------------------------------------------------------------
  // The input's reservation is given back with the gate (release_input_admission).
  void give_back_input(std::string input_id) { input_ = std::move(input_id); }
  // Gives back the input's reservation now, whatever the gate.
  Task<void> release_input(std::string input_id);

  // ---- the preparation -----------------------------------------------------------------------
  // The preparation of the input `input_id`: opened when the ledger holds the input's
  // reservation (and then bound to it, so a stop of the input finds it) or when `always`;
  // none otherwise. Shared: a context transition holds it too.
  Task<Result<std::shared_ptr<PreparationGuard>>> open_input_preparation(
      ProjectPath project, std::optional<std::string> endpoint_id, std::string input_id, bool always);
  // The preparation is still this send's (not spoiled by a reload, a stop or a retirement).
  Task<Status> check_preparation(const PreparationGuard& preparation);

  // ---- the run -------------------------------------------------------------------------------
  // The session's run reservation is `run_id` (bound now when the session holds none).
  Task<Status> reserve_run(std::string run_id);
  // check_preparation, then reserve_run, in one section: a stop that spoiled the preparation
  // while the run was stored wins.
  Task<Status> reserve_prepared_run(const PreparationGuard& preparation, std::string run_id);
  // The run ended without going out: its reservation is given back (and with it the gate).
  Task<void> finish_run(std::string run_id);

  // ---- the dispatch's own preparation and checks -----------------------------------------------
  // The preparation a dispatch holds from its first check to its hand-off: opened here, held by
  // the ticket until end_preparation() (or the ticket's end).
  Task<Status> open_preparation(ProjectPath project, std::optional<std::string> endpoint_id);
  // The held preparation depends on `endpoint_id` from now on.
  Task<Status> attach_endpoint(std::string endpoint_id);
  void end_preparation() { preparation_.reset(); }

  // What the ledger says of the session at one moment.
  struct SessionView {
    Status reload;                                   // check_reload_state
    std::optional<std::string> endpoint_id;          // the session's endpoint
    std::optional<std::string> model_id;             // the session's model
    std::optional<std::uint64_t> instance_id;        // the pooled runtime's instance
    bool has_connection = false;
    services::DiagnosticContext diagnostics;         // the pooled runtime's identity
  };
  Task<SessionView> view();

  // The agent's owner of the pooled runtime, when it is `instance_id`: on Linux a live agent's
  // process group (none while it is not spawned yet).
  struct InstanceOwner {
    bool same_instance = false;
    bool live = false;
    std::optional<services::run_store::UnixProcessGroup> group;
  };
  Task<InstanceOwner> instance_owner(std::uint64_t instance_id);

  // The session's endpoint resolved from the stored selection inputs and recorded.
  Task<Result<std::string>> resolve_selection(AcpConnectionManager::SelectionInputs inputs);

  // The checks just before a hand-off, in this order, in one section: the held preparation,
  // the session still on `endpoint_id` and on `instance_id` (`connection_changed` gives the
  // texts), and for a run no recovery claim (`recovery_claimed`) and the run's owner bound to
  // the session's runtime. The pooled runtime then (null without one).
  using ConnectionCheck =
      std::function<Status(const std::optional<std::string>& session_endpoint, bool same_instance)>;
  Task<Result<AcpRuntimeHandlePtr>> check_hand_off(std::uint64_t instance_id,
                                                   const std::optional<std::string>& run_id,
                                                   ConnectionCheck connection_changed, Error recovery_claimed);

  // ---- giving back ---------------------------------------------------------------------------
  // Gives back the gate and the input (when held); once.
  Task<void> release();
  // The same, for a caller that holds the pool lock.
  void release_locked();

 private:
  std::shared_ptr<AcpPool> pool_;
  std::string session_;
  bool gate_ = false;
  std::optional<std::string> input_;
  std::optional<PreparationGuard> preparation_;
};

}  // namespace corvane::acp
