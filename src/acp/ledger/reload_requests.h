// The reload requests the commands make of the pool's ledger: a change of the runtime's inputs
// (rules, extensions, a mutation of the runtime files, a rescan) asks for a new generation and
// starts the reload worker. Each function is one section under the pool's lock, taken and dropped
// inside the call; the caller's location is handed on, so the trace names the command that
// asked.
//
// Thread safety: any task; never with the pool lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/ledger/pool.h"
#include "core/task.h"

namespace corvane::acp {

// The reload of `scope` requested from `source`, the worker started; the requested generation
// and the status summed up right after.
struct ReloadRequested {
  std::uint64_t generation = 0;
  RuntimeReloadStatus status;
};
Task<ReloadRequested> request_reload(std::shared_ptr<AcpPool> pool, ReloadScope scope, std::string source,
                                     CallerLocation caller = CallerLocation::here());

// A runtime mutation begins: the fingerprint after it recorded (when known), then the reload of
// every session requested; the requested generation. The worker is started by the caller once the
// generation is stored.
Task<std::uint64_t> begin_mutation_reload(std::shared_ptr<AcpPool> pool, std::optional<std::string> fingerprint_after,
                                          CallerLocation caller = CallerLocation::here());

// The recorded fingerprint handed to `replace`, which changes it in place and answers whether the
// runtime's inputs changed; the reload of every session requested when they did, and its
// generation.
using ReplaceFingerprint = std::function<bool(std::optional<std::string>& fingerprint)>;
Task<std::optional<std::uint64_t>> replace_fingerprint(std::shared_ptr<AcpPool> pool, ReplaceFingerprint replace,
                                                       CallerLocation caller = CallerLocation::here());

// A mutation of the runtime's inputs stored already (a setting the runtime reads): the reload
// of every session requested and the worker started; the requested generation.
Task<std::uint64_t> request_mutation_reload(std::shared_ptr<AcpPool> pool,
                                            CallerLocation caller = CallerLocation::here());

// The extensions' reload asked for; false when nothing was rearmed.
Task<bool> request_extension_reload(std::shared_ptr<AcpPool> pool);
Task<void> ensure_reload_worker(std::shared_ptr<AcpPool> pool);
Task<RuntimeReloadStatus> reload_summary(std::shared_ptr<AcpPool> pool);

}  // namespace corvane::acp
