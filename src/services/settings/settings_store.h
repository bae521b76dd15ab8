// Reads of the `settings` table that the database handle does not offer itself.
//
// Runs as one job on the database thread (Database::run): every row, or the first row's read
// error; never a partial map.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {

class Database;

// Every stored setting, key to value. Keys are compared exactly (letter case included).
Task<Result<std::map<std::string, std::string>>> get_all_settings(Database& db);

}  // namespace corvane::services
