// The pool's record for the acp layer's own code: the connection's launch, clean-up and reload
// work and the ledger's free operations read and change it directly, with the pool's lock held.
// Code above acp goes through the named operations instead (send_ticket.h, session_ledger.h,
// transition_ledger.h, reload_requests.h); the layer check keeps this header inside src/acp.
//
// Thread safety: only by the holder of AcpPool::lock.
#pragma once

#include "acp/ledger/pool.h"

namespace corvane::acp {

struct PoolRecord {
  static AcpConnectionManager& of(AcpPool& pool) { return pool.manager(); }
  static const AcpConnectionManager& of(const AcpPool& pool) { return pool.manager(); }
};

}  // namespace corvane::acp
