// Precompiled header of the services library and of everything built on it (the application,
// the program, the benchmarks): the product's set (core/pch.h) plus the service headers that
// most of those units include. Parsing them, and instantiating the record codecs they declare,
// took some 3 s of every unit's front end; parsed here once, a unit loads only what it uses.
// Only headers of the services layer and below belong here (the layer check reads this file),
// and only ones that more than a quarter of the library's units include: a header that changes
// rebuilds every unit built with it.
#pragma once

#include "core/pch.h"

#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/db/schema.h"
#include "services/db/session_records.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/diagnostics/result_diagnostic.h"
#include "services/endpoints/api_client.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/model_switch.h"
#include "services/endpoints/session_identity.h"
#include "services/endpoints/session_options.h"
#include "services/endpoints/session_selection.h"
#include "services/experts/expert_profile.h"
#include "services/experts/session_binding.h"
#include "services/extensions/runtime_work.h"
#include "services/redaction/redactor.h"
#include "services/run_records/compaction_records.h"
#include "services/run_records/context_transition_record.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"
#include "services/run_records/run_row.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/run_store/turn_event_log.h"
#include "services/session_inputs/input_store.h"
#include "services/session_inputs/queue_publish.h"
#include "services/trace_store/closed_run_projection.h"
#include "services/trace_store/trace_record.h"
#include "services/trace_store/trace_repair.h"
#include "services/trace_store/trace_store.h"
