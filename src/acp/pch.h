// Precompiled header of the agent library (agent transport, runtime lifecycle, the agent
// protocol and chat) and of everything built on it (the application, the program, the
// benchmarks, the suites above the core): the services library's set (services/pch.h) plus the
// agent headers that a quarter or more of those units include. The runtime pool's header alone,
// with the books and records it pulls in, was some 4 s of the front end of every unit that
// included it. Only headers of the agent protocol's layer and below belong here (the layer check
// reads this file); the transport and lifecycle files below it are compiled with these
// declarations loaded but still include what they use, which the check reads in their text.
#pragma once

#include "services/pch.h"

#include "acp/events/notification_handler.h"
#include "acp/events/shared_state.h"
#include "acp/events/standard_compaction.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/events/trace_meta.h"
#include "acp/events/trace_projection.h"
#include "acp/jsonrpc/connection.h"
#include "acp/jsonrpc/message.h"
#include "acp/jsonrpc/rpc_error.h"
#include "acp/ledger/pool.h"
#include "acp/protocol/content.h"
#include "acp/protocol/messages.h"
#include "acp/protocol/session_update.h"
#include "acp/startup/runtime_progress.h"
#include "acp/startup/timeout_table.h"
