// The database fixture of the run store tests: storing and reading runs directly (no
// transition, no neighbour), the lease of a run, and the session queue's pause state.
#pragma once

#include <string>

#include "services/db/db_test_util.h"
#include "services/db/sqlite.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {

class RunDbTest : public services::test::DbTest {
 protected:
  // Stores `r` as a new row as it stands (its revision included); fails the test otherwise.
  void insert(const RunCheckpoint& r) {
    Status s = await(db->run([r](db::Connection& c) { return insert_run_checkpoint(c, r); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The stored run (checked load); a failed load fails the test and gives an empty record.
  RunCheckpoint load(const std::string& id = "r1") {
    auto r = await(db->run([id](db::Connection& c) { return load_run_checkpoint(c, id); }));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : RunCheckpoint{};
  }

  // The current lease of a run that has legs.
  static RunLease lease_of(const RunCheckpoint& r) { return *r.last_leg_identity(); }

  // "<ok>" or the error's window text.
  static std::string error_of(const Result<RunCheckpoint>& r) {
    return r.ok() ? "<ok>" : r.error().text();
  }

  // "paused:reason" of the session's queue, "-" for no reason.
  std::string pause_state(const std::string& session = "s1") {
    return sql_text(
        "SELECT queue_paused || ':' || coalesce(queue_pause_reason,'-') FROM sessions WHERE "
        "id='" +
        session + "'");
  }
};

}  // namespace corvane::services::run_store
