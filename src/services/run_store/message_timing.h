// Message timing and token usage belong to runs and to saved messages alike; the records live
// with the message records (services/db/session_records.h). This header names them for the
// run store.
#pragma once

#include "services/db/session_records.h"

namespace corvane::services::run_store {

using services::MessageTiming;
using services::TokenUsage;

}  // namespace corvane::services::run_store
