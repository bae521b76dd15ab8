/*
 * Checks the sign-in record, what may be shown of it, and the service that guards it. A record is
 * built from a token, a user and the sign-in second; a snapshot then judges it against a time
 * passed in, so no test depends on the clock. User details are read from JSON text by a strict
 * reader. The service hands out a lock for writing, and its snapshots wait for that lock.
 */
#include "services/auth/auth_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/runtime.h"

namespace corvane::services {
namespace {

UserInfo user() { return UserInfo{"u1", "A", std::nullopt, std::nullopt, std::nullopt}; }

TEST(AuthState, SnapshotCountsOnlyCompleteUnexpiredSessions) {
  AuthState s = AuthState::signed_in("tok", user(), 1000);
  // Signed in at 1000, the session ends at 605800, the number that the JSON text below spells out.
  const std::int64_t end = 1000 + kSignInLifetimeSeconds;
  EXPECT_EQ(s.expires_at, end);
  EXPECT_TRUE(s.snapshot(end - 1).is_authenticated);
  EXPECT_FALSE(s.snapshot(end).is_authenticated) << "a session ends at its expiry second";
  // Each copy lacks one part and is asked at time 0, long before expiry, so only the missing part
  // can make it unauthenticated.
  AuthState no_user = s;
  no_user.user_info.reset();
  EXPECT_FALSE(no_user.snapshot(0).is_authenticated);
  AuthState no_token = s;
  no_token.access_token.reset();
  EXPECT_FALSE(no_token.snapshot(0).is_authenticated);
  EXPECT_EQ(dump_compact(AuthState{}.snapshot(0).to_ordered_json()),
            R"({"isAuthenticated":false,"userInfo":null,"expiresAt":null})");
  const std::string shown = dump_compact(s.snapshot(1000).to_ordered_json());
  EXPECT_EQ(shown, R"({"isAuthenticated":true,"userInfo":{"id":"u1","name":"A","avatar":null,)"
                   R"("userid":null,"department":null},"expiresAt":605800})");
  EXPECT_EQ(shown.find("tok"), std::string::npos) << "the token never leaves the record";
}

TEST(AuthState, UserInfoReadsObjectsAndFiveElementArrays) {
  // An object may carry unknown keys but needs id and name as strings. An array is read by
  // position and must have exactly five elements; "w" at index 3 becomes userid.
  struct Case {
    const char* json;
    bool reads;
  } cases[] = {
      {R"({"name":"A","id":"u","extra":1})", true},
      {R"({"id":"u","name":"A","avatar":null,"department":"D"})", true},
      {R"(["u","A",null,"w",null])", true},
      {R"(["u","A",null,"w"])", false},
      {R"(["u","A",null,"w",null,6])", false},
      {R"({"id":"u"})", false},
      {R"({"id":"u","name":5})", false},
  };
  for (const Case& c : cases) {
    auto u = read_json_text<UserInfo>(c.json);
    EXPECT_EQ(u.ok(), c.reads) << c.json << (u.ok() ? "" : " -> " + u.error().message);
  }
  EXPECT_EQ(read_json_text<UserInfo>(R"(["u","A",null,"w",null])")->userid, "w");
}

TEST(AuthService, ReadersWaitForAWriterAndSeeTheWholeNewRecord) {
  Runtime rt;
  AuthService service;
  auto locked = rt.block_on(service.lock());
  auto reader = spawn(rt.executor(), service.snapshot(11));
  // Gives the reader time to reach the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reader.is_finished()) << "the reader waits while the writer holds the lock";
  locked.replace(AuthState::signed_in("t", UserInfo{"u", "N", {}, {}, {}}, 10));
  { auto release = std::move(locked); }
  // Joined only after the inner scope has released the lock; earlier, this thread and the reader
  // would wait for each other.
  auto status = rt.block_on(reader.join());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->is_authenticated);
  EXPECT_EQ(status->user_info->id, "u");
}

}  // namespace
}  // namespace corvane::services
