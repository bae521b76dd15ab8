// Dispatch and model-switch preparations, and the inputs in flight they carry.
#include "acp/ledger/preparations.h"

#include "acp/ledger/pool.h"
#include "core/text.h"
#include "services/endpoints/session_options.h"

namespace corvane::acp {

FrozenConfiguration FrozenConfiguration::from_runtime_config(const services::endpoints::AgentRuntimeConfig& config,
                                                             const std::string& session) {
  FrozenConfiguration out;
  out.generation = config.generation;
  auto it = config.session_entries.find(session);
  if (it == config.session_entries.end()) return out;
  FrozenSessionEntry e;
  e.project_dir = it->second.project_directory.string();
  if (it->second.endpoint) e.endpoint_id = it->second.endpoint->id;
  e.model_id = it->second.model;
  out.entry = std::move(e);
  return out;
}

std::string normalize_path_key(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  while (path.substr(0, kVerbatim.size()) == kVerbatim) path.remove_prefix(kVerbatim.size());
  std::string out = from_utf8_lossy(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Status PreparationFlags::claim() {
  std::uint8_t expected = open;
  if (!active() || invalidated() || !claim_.compare_exchange_strong(expected, claimed))
    return Error::from_text(kPreparationInvalidated);
  // Invalidated between the test and the swap: the stop or reload came first.
  if (invalidated()) return Error::from_text(kPreparationInvalidated);
  return {};
}

PreparationFlags::Claim PreparationFlags::cancel_claim() {
  std::uint8_t expected = open;
  if (claim_.compare_exchange_strong(expected, cancelled)) return open;
  return static_cast<Claim>(expected);
}

PreparationGuard& PreparationGuard::operator=(PreparationGuard&& o) noexcept {
  if (this != &o) {
    end();
    flags_ = std::move(o.flags_);
    notify_ = std::move(o.notify_);
    generation_ = o.generation_;
  }
  return *this;
}

void PreparationGuard::end() {
  if (!flags_) return;
  if (flags_->kind() == PreparationKind::model_switch) flags_->cancel_claim();
  flags_->end();
  if (notify_) {
    notify_->gate.signal();
    if (flags_->wake_queue_on_end()) notify_->signal_queue();
  }
  flags_.reset();
  notify_.reset();
}

// ---- the pool's side ---------------------------------------------------------------------------

void AcpConnectionManager::record_input_reservation(InputReservation r) {
  auto key = std::make_pair(r.session_id, r.input_id);
  inputs_[std::move(key)] = std::move(r);
}

void AcpConnectionManager::release_input_admission(const std::string& session, const std::string& input_id) {
  inputs_.erase({session, input_id});
}

std::optional<InputReservation> AcpConnectionManager::input_reservation(const std::string& session,
                                                                        const std::string& input_id) const {
  auto it = inputs_.find({session, input_id});
  if (it == inputs_.end()) return std::nullopt;
  return it->second;
}

const DispatchPreparation* AcpConnectionManager::preparation(const std::string& session) const {
  auto it = preparations_.find(session);
  return it == preparations_.end() ? nullptr : &it->second;
}

Result<PreparationGuard> AcpConnectionManager::begin_preparation(const std::string& session, ProjectPath project,
                                                                 const std::optional<std::string>& endpoint_id,
                                                                 PreparationKind kind) {
  prune_preparations();
  Status gate = kind == PreparationKind::model_switch ? check_reload_admission(session) : check_reload_state(session);
  if (!gate) return std::move(gate).error();
  if (!admitted_.count(session) || preparations_.count(session)) return Error::from_text(kPreparationOwnerMismatch);
  const std::uint64_t generation = reload_generation_for(session);
  auto flags = std::make_shared<PreparationFlags>(kind);
  DispatchPreparation prep;
  prep.project_path = std::move(project);
  if (endpoint_id) prep.endpoint_ids.insert(*endpoint_id);
  prep.flags = flags;
  preparations_.emplace(session, std::move(prep));
  return PreparationGuard(std::move(flags), notify_, generation);
}

Result<PreparationGuard> AcpConnectionManager::begin_dispatch_preparation(
    const std::string& session, ProjectPath project, const std::optional<std::string>& endpoint_id) {
  std::optional<std::set<std::string>> caps;
  if (auto it = capability_sets_.find(session); it != capability_sets_.end()) caps = it->second;
  auto guard = begin_preparation(session, std::move(project), endpoint_id, PreparationKind::dispatch);
  if (!guard) return guard;
  if (Status s = attach_preparation_context(session, *guard, std::nullopt, caps); !s) return std::move(s).error();
  return guard;
}

Result<PreparationGuard> AcpConnectionManager::begin_model_switch_preparation(
    const std::string& session, ProjectPath project, const std::optional<std::string>& endpoint_id) {
  std::optional<std::set<std::string>> caps;
  if (auto it = capability_sets_.find(session); it != capability_sets_.end()) caps = it->second;
  auto guard = begin_preparation(session, std::move(project), endpoint_id, PreparationKind::model_switch);
  if (!guard) return guard;
  if (Status s = attach_preparation_context(session, *guard, std::nullopt, caps); !s) return std::move(s).error();
  return guard;
}

Status AcpConnectionManager::attach_preparation_context(const std::string& session, const PreparationGuard& guard,
                                                        const std::optional<std::string>& endpoint_id,
                                                        const std::optional<std::set<std::string>>& capability_ids) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  auto it = preparations_.find(session);
  if (it == preparations_.end()) return Error::from_text(kPreparationInvalidated);
  if (endpoint_id) it->second.endpoint_ids.insert(*endpoint_id);
  if (capability_ids) it->second.capability_ids = *capability_ids;
  return {};
}

Status AcpConnectionManager::check_preparation(const std::string& session, const PreparationGuard& guard,
                                               const FrozenConfiguration* config) const {
  if (!guard.flags()) return Error::from_text(kPreparationInvalidated);
  Status gate =
      guard.kind() == PreparationKind::model_switch ? check_reload_admission(session) : check_reload_state(session);
  if (!gate) return gate;
  auto it = preparations_.find(session);
  if (it == preparations_.end() || it->second.flags != guard.flags() || !it->second.flags->active() ||
      it->second.flags->invalidated())
    return Error::from_text(kPreparationInvalidated);
  if (auto r = session_reloads_.find(session); r != session_reloads_.end() && r->second.generation != guard.generation())
    return Error::from_text(kPreparationInvalidated);
  if (!config) return {};
  if (!config->entry || config->generation != guard.generation()) return Error::from_text(kPreparationInvalidated);
  const FrozenSessionEntry& e = *config->entry;
  if (normalize_path_key(e.project_dir) != normalize_path_key(it->second.project_path.project))
    return Error::from_text(kPreparationInvalidated);
  if (session_endpoint(session) != e.endpoint_id) return Error::from_text(kPreparationInvalidated);
  if (session_model(session) != e.model_id) return Error::from_text(kPreparationInvalidated);
  return {};
}

Status AcpConnectionManager::preparation_invalidated(const std::string& session) const {
  auto it = preparations_.find(session);
  if (it != preparations_.end() && it->second.flags->active() && it->second.flags->invalidated())
    return Error::from_text(kPreparationInvalidated);
  return {};
}

Status AcpConnectionManager::bind_input_preparation(const std::string& session, const PreparationGuard& guard,
                                                    const std::string& input_id) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  if (guard.kind() == PreparationKind::model_switch) return Error::from_text(kModelSwitchTakesNoInput);
  const auto r = input_reservation(session, input_id);
  const auto endpoint = session_endpoint(session);
  if (!r || r->closed || (r->endpoint_pinned && endpoint != r->endpoint_id) || r->dispatch_input != input_id ||
      run_reservations_.count(session))
    return Error::from_text(kPreparationOwnerMismatchBare);
  auto it = preparations_.find(session);
  if (it == preparations_.end()) return Error::from_text(kPreparationInvalidated);
  if (it->second.bound_input && *it->second.bound_input != input_id)
    return Error::from_text(kPreparationOwnerMismatchBare);
  it->second.bound_input = input_id;
  return {};
}

std::optional<InputReservation> AcpConnectionManager::prepared_input(const std::string& session) const {
  if (!admitted_.count(session) || run_reservations_.count(session) || startup_reserved_.count(session))
    return std::nullopt;
  const auto* prep = preparation(session);
  if (!prep || !prep->flags->active() || prep->flags->invalidated() || !prep->bound_input) return std::nullopt;
  auto r = input_reservation(session, *prep->bound_input);
  if (!r || r->closed || r->session_id != session || r->input_id != *prep->bound_input ||
      r->dispatch_input != *prep->bound_input)
    return std::nullopt;
  return r;
}

bool AcpConnectionManager::cancel_input_preparation(const std::string& session, const std::string& input_id) {
  if (!admitted_.count(session) || startup_reserved_.count(session)) return false;
  if (auto it = run_reservations_.find(session); it != run_reservations_.end() &&
                                                 std::string_view(it->second).substr(0, kCompactionKeyPrefix.size()) !=
                                                     kCompactionKeyPrefix)
    return false;
  auto it = preparations_.find(session);
  if (it == preparations_.end() || !it->second.flags->active() || it->second.bound_input != input_id) return false;
  if (it->second.flags->kind() == PreparationKind::model_switch) it->second.flags->cancel_claim();
  it->second.flags->invalidate();
  signal_gate();
  return true;
}

bool AcpConnectionManager::cancel_model_switch_preparation(const std::string& session) {
  if (!admitted_.count(session) || run_reservations_.count(session)) return false;
  auto it = preparations_.find(session);
  if (it == preparations_.end() || !it->second.flags->active() ||
      it->second.flags->kind() != PreparationKind::model_switch || it->second.bound_input)
    return false;
  if (it->second.flags->cancel_claim() == PreparationFlags::claimed) return false;
  it->second.flags->invalidate();
  signal_gate();
  return true;
}

}  // namespace corvane::acp
