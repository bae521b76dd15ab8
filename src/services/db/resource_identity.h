// When a skill or plugin id can name the folder it is shown as in a runtime view, and the
// check that keeps two resources of one kind from mapping to one folder.
//
// Ids travel with packages and views to other machines, so the rules are those of the
// strictest platform a view may live on: one plain folder name, no reserved device name, no
// trailing dot or blank, none of <>:"/\|?* and no control character; and two ids of one kind
// may not differ only in letter case (compared by simple, per-character case mapping, as an
// ordinal comparison that ignores case does: "Ä" equals "ä", "ß" does not equal "SS").
//
// The rules belong with the registry: its store refuses a row that breaks them, and the
// extension subsystem applies the same rules to what it lists, installs and links.
//
// Pure functions but check_runtime_resource_identity, which reads the registry on the
// connection it is given (call it inside a database job). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "services/db/sqlite.h"

namespace corvane::services::db {

inline constexpr std::string_view kInvalidResourceId = "RUNTIME_RESOURCE_INVALID_ID";
inline constexpr std::string_view kMappingConflict = "RUNTIME_RESOURCE_MAPPING_CONFLICT";

// Fails with "RUNTIME_RESOURCE_INVALID_ID: 资源 ID <label> 不是本平台可安全映射的目录名 ..." when
// the id cannot be a folder name of a view. No length limit here: an over-long name is refused
// where its link is made.
Status validate_runtime_resource_id(std::string_view id);

// True when the two texts are equal after mapping every character to upper case on its own.
bool runtime_ids_equal_ignore_case(std::string_view a, std::string_view b);

// The text that comparison compares: two ids are equal ignoring case exactly when their keys
// are equal, so a list can be grouped by key instead of compared pair by pair.
std::u32string runtime_id_case_key(std::string_view id);

// "RUNTIME_RESOURCE_MAPPING_CONFLICT: <kind> 资源 ID <stored> 与 <id> 映射到同一目录；..."
Error mapping_conflict_error(std::string_view kind, std::string_view stored_id,
                             std::string_view id);

// For kinds "skill" and "plugin": the id is valid, and no stored id of that kind (only the
// enabled ones when `enabled_only`) differs from it only in letter case; the first such row
// decides. Other kinds pass. Database errors are returned as they are.
Status check_runtime_resource_identity(Connection& conn, std::string_view kind,
                                       std::string_view id, bool enabled_only);

}  // namespace corvane::services::db
