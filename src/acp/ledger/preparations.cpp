// Dispatch and model-switch preparations, and the inputs in flight they carry.
#include "acp/ledger/preparations.h"

#include "core/text.h"
#include "services/endpoints/session_options.h"

namespace corvane::acp {

// Reduces a runtime configuration to one session's share, builds comparison keys for folders, and
// carries a preparation from claim to end. Claiming and cancelling compete for one atomic that
// leaves open only once, so just one of them wins. A session without an entry still yields the
// generation.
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
  // A failed exchange writes the current state into expected, which is then returned.
  if (claim_.compare_exchange_strong(expected, cancelled)) return open;
  return static_cast<Claim>(expected);
}

PreparationGuard& PreparationGuard::operator=(PreparationGuard&& o) noexcept {
  if (this != &o) {
    // Ends the preparation held so far; overwriting its flags would leave it active and never
    // pruned.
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
  // Cleared before the signals, so a woken waiter already sees the preparation as ended.
  flags_->end();
  if (notify_) {
    notify_->gate.signal();
    if (flags_->wake_queue_on_end()) notify_->signal_queue();
  }
  // Makes a second end() a no-op, as empty flags do for a moved-from guard.
  flags_.reset();
  notify_.reset();
}

}  // namespace corvane::acp
