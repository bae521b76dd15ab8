// The pool's preparations section: each session's open preparation (preparations.h) and the
// inputs in flight, keyed by session and input id.
//
// Whether a preparation may begin or still holds is a check across sections (the gate, the
// reload state), made by the pool record (pool.h) under the one pool lock; this section keeps
// the entries and answers what they say.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/ledger/preparations.h"

namespace corvane::acp {

class PreparationBook {
 public:
  // ---- inputs in flight ----
  void record_input(InputReservation reservation);
  void release_input(const std::string& session, const std::string& input_id) { inputs_.erase({session, input_id}); }
  std::optional<InputReservation> input(const std::string& session, const std::string& input_id) const;
  // An input of the session is in flight.
  bool has_input_for(const std::string& session) const;

  // ---- preparations ----
  const DispatchPreparation* find(const std::string& session) const;
  bool has(const std::string& session) const { return preparations_.count(session) != 0; }
  const std::unordered_map<std::string, DispatchPreparation>& all() const { return preparations_; }
  // Opens the session's preparation; its flags.
  PreparationFlagsPtr open(const std::string& session, ProjectPath project,
                           const std::optional<std::string>& endpoint_id, PreparationKind kind);
  // Adds an endpoint and replaces the capability set the preparation depends on; false
  // without a preparation.
  bool attach(const std::string& session, const std::optional<std::string>& endpoint_id,
              const std::optional<std::set<std::string>>& capability_ids);
  // Binds the preparation to an input: kPreparationInvalidated without a preparation,
  // kPreparationOwnerMismatchBare when it is bound to another.
  Status bind_input(const std::string& session, const std::string& input_id);
  // Removes the preparations whose guard has ended; the sessions they belonged to.
  std::vector<std::string> prune();
  // Spoils the session's active preparation (a model switch's claim is cancelled first); false
  // without one.
  bool invalidate(const std::string& session);
  // Asks the session's active preparation to wake the queue when it ends.
  void wake_queue_on_end(const std::string& session);

 private:
  struct InputKeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>()(k.first) * 31 ^ std::hash<std::string>()(k.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, InputReservation, InputKeyHash> inputs_;
  std::unordered_map<std::string, DispatchPreparation> preparations_;
};

}  // namespace corvane::acp
