// The stored messages of one session as the window reads them (chat_history): a JSON array of
// Message objects, oldest first (creation time, then insertion order); an unknown session is an
// empty array. Rows that cannot be read are skipped with a warning, as every message list does.
//
// The answer is written as JSON text, row by row, on the database thread: a session can hold
// tens of thousands of messages, and building a JSON value of them only to write it out again
// cost twice the read itself. The text is byte for byte what writing Message::to_json of every
// row with the window server's writer gives (keys in byte order, strings escaped alike, invalid
// UTF-8 replaced alike, the stored timing, usage and blocks read back and written again), so the
// page reads the same answer as from any other command. Stored timing and usage in the form our
// own writer gives them are moved into key order without being parsed into values; any other
// form goes through the strict readers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::chat_dispatch {

// The JSON text of the session's history (one array).
Task<Result<std::string>> read_chat_history(std::shared_ptr<Database> db, std::string session_id);

// The wire text of one stored timing / usage column as the history writes it: the stored text
// read back and written with its keys in byte order, or "null" when it does not read (exposed
// for the tests that hold the fast form to the slow one).
std::string timing_wire_text(std::string_view stored);
std::string usage_wire_text(std::string_view stored);

}  // namespace corvane::services::chat_dispatch
