// The stored messages of one session as the window reads them (chat_history): a JSON array of
// Message objects, oldest first (creation time, then insertion order); an unknown session is an
// empty array. Rows that cannot be read are skipped with a warning, as every message list does.
//
// One job on the database thread that writes each row straight into its JSON object, without an
// intermediate list of records: a session can hold tens of thousands of messages.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::chat_dispatch {

Task<Result<nlohmann::json>> read_chat_history(std::shared_ptr<Database> db,
                                               std::string session_id);

}  // namespace corvane::services::chat_dispatch
