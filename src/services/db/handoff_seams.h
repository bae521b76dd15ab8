// The hand-off checks that session creation and message saving call.
//
// The hand-off area owns these rules; until it is built they live here, one function each,
// applying the rules that the stored rows alone decide. The hand-off area replaces the bodies;
// callers do not change.
//
// The blocking checks run on the connection their caller holds (the database thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

namespace db {

// The checks of a hand-off reference given to a new expert session.
Status validate_handoff_for_new_session(Connection& conn, const ExpertHandoffReference& ref,
                                        std::string_view project_path, std::string_view expert_id);

// The checks of a hand-off block carried by a message about to be saved.
Status validate_handoff_block_for_save(Connection& conn, const Message& m);

}  // namespace db
}  // namespace corvane::services
