// The stored agent session id of a dispatch: the binding checks around it (a fake pool) and
// the rules of replacing a stored id.
#include <gtest/gtest.h>

#include <functional>

#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/endpoints/session_identity.h"

namespace corvane::services::endpoints {
namespace session_identity_test {

class FakePool : public DispatchBinding {
 public:
  std::vector<Check> checks;  // answers in order; the last one repeats
  std::string agent_id = "acp-1";
  int calls = 0;
  Task<Check> check(std::string_view, std::uint64_t) override {
    const std::size_t i = std::min<std::size_t>(calls++, checks.size() - 1);
    co_return checks[i];
  }
  Task<std::string> read_agent_session_id(std::string_view) override { co_return agent_id; }
};

class SessionIdentity : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    add_session("s1", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
  }
  Result<std::optional<std::string>> persist(std::optional<std::string> previous) {
    return await(persist_dispatch_session_id(pool, *db, "s1", 7, std::move(previous)));
  }
  std::string stored() { return sql_text("SELECT acp_session_id FROM sessions WHERE id = 's1'"); }
  FakePool pool;
};

TEST_F(SessionIdentity, BindingChecksGuardTheWrite) {
  using C = DispatchBinding::Check;
  pool.checks = {C::mock};
  auto mock = persist(std::nullopt);
  ASSERT_TRUE(mock.ok());
  EXPECT_FALSE(*mock);
  EXPECT_EQ(stored(), "<null>");

  pool = FakePool();
  pool.checks = {C::bound, C::changed};  // replaced between the read and the write
  auto changed = persist(std::nullopt);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), kInstanceChanged);
  EXPECT_EQ(stored(), "<null>");

  pool = FakePool();
  pool.checks = {C::bound};
  pool.agent_id = "";
  EXPECT_EQ(persist(std::nullopt).error().text(), kSessionIdMissing);

  pool.agent_id = "acp-1";
  pool.calls = 0;
  auto ok = persist(std::nullopt);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(**ok, "acp-1");
  EXPECT_EQ(stored(), "acp-1");
  EXPECT_EQ(pool.calls, 3);

  pool.checks = {C::bound, C::bound, C::changed};  // after the write: the id stays written
  pool.calls = 0;
  pool.agent_id = "acp-2";
  EXPECT_EQ(persist("acp-1").error().text(), kInstanceChanged);
  EXPECT_EQ(stored(), "acp-2");
}

TEST_F(SessionIdentity, StoredIdReplacementRules) {
  auto store = [&](std::string session, std::optional<std::string> previous, std::string id) {
    Status s = await(db->run([=](db::Connection& c) { return store_agent_session_id(c, session, previous, id); }));
    return s.ok() ? std::string() : s.error().text();
  };
  EXPECT_EQ(store("s1", "p", "a"), kSessionIdChanged);  // nothing stored, but a previous id given
  EXPECT_EQ(store("s1", std::nullopt, "a"), "");
  EXPECT_EQ(store("s1", "whatever", "a"), "");           // the same id again
  EXPECT_EQ(store("s1", std::nullopt, "b"), kSessionIdChanged);
  EXPECT_EQ(store("s1", "a", "b"), "");                  // stored equals previous
  EXPECT_EQ(stored(), "b");
  EXPECT_EQ(store("nope", std::nullopt, "a"), kSessionNotFound);
  sql("UPDATE sessions SET archived_at = '2026-01-02 00:00:00' WHERE id = 's1'");
  EXPECT_EQ(store("s1", "b", "c"), kSessionGoneOrArchived);
  EXPECT_EQ(stored(), "b");
}

}  // namespace session_identity_test
}  // namespace corvane::services::endpoints
