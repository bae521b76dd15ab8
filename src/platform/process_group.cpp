// The identity of a process group, as it is stored. The rest of process_group.h is in
// process_spawn.cpp (starting), process_reaping.cpp (waiting and reaping), process_tree.cpp
// (probing and ending a tree) and process_scan.cpp (reading /proc).
#include "platform/process_group.h"

#include <climits>

#include <nlohmann/json.hpp>

namespace corvane::platform {

// Written out rather than declared as a record: the reader has texts of its own ("expected a
// positive 32-bit integer") that the stored agent group records are checked with, and refuses
// a pgid that is not positive. The run store's record of the same members is stricter in other
// ways (unsigned pgid, unknown members refused) and is declared there.
void to_json(nlohmann::json& j, const UnixProcessGroup& group) {
  j = nlohmann::json{{"pgid", group.pgid},
                     {"bootId", group.boot_id},
                     {"leaderStartedMicros", group.leader_started_micros}};
}

Result<UnixProcessGroup> parse_unix_process_group(const nlohmann::json& j) {
  if (!j.is_object()) return fail_plain("invalid type: expected struct UnixProcessGroup");
  UnixProcessGroup g;
  auto pgid = j.find("pgid");
  if (pgid == j.end()) return fail_plain("missing field `pgid`");
  if (!pgid->is_number_integer() || pgid->get<int64_t>() <= 0 || pgid->get<int64_t>() > INT_MAX)
    return fail_plain("invalid value for `pgid`: expected a positive 32-bit integer");
  g.pgid = static_cast<int>(pgid->get<int64_t>());
  auto boot = j.find("bootId");
  if (boot == j.end()) return fail_plain("missing field `bootId`");
  if (!boot->is_string()) return fail_plain("invalid type for `bootId`: expected a string");
  g.boot_id = boot->get<std::string>();
  auto start = j.find("leaderStartedMicros");
  if (start == j.end()) return fail_plain("missing field `leaderStartedMicros`");
  if (!start->is_number_unsigned())
    return fail_plain("invalid value for `leaderStartedMicros`: expected an unsigned integer");
  g.leader_started_micros = start->get<uint64_t>();
  return g;
}

}  // namespace corvane::platform
