// The pending native drop: taken once, by its exact id, within its lifetime.
#include <gtest/gtest.h>

#include "services/project_files/native_drops.h"
#include "support/recording_sink.h"

namespace corvane::services::project_files {
namespace {

using Clock = NativeFileDrops::Clock;

// Times are passed into register_drop and take, so expiry is tested against one fixed t0 without
// sleeping. The lifetime includes its last instant: t0 + kDropLifetime still succeeds, and one
// nanosecond more is refused.
TEST(NativeDrops, ADropIsTakenOnceByItsExactIdWithinItsLifetime) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    bool same_id;
    bool taken;
  };
  const Case cases[] = {
      {"at once", std::chrono::nanoseconds(0), true, true},
      {"exactly at the end of its lifetime", kDropLifetime, true, true},
      {"just after its lifetime", kDropLifetime + std::chrono::nanoseconds(1), true, false},
      {"another id", std::chrono::nanoseconds(0), false, false},
  };
  for (const Case& c : cases) {
    // A fresh store per case keeps a drop that a refused case leaves pending from reaching the
    // next one.
    NativeFileDrops drops;
    const std::string id = drops.register_drop({"/a", "/b"}, t0);
    // The wrong id is the right one plus "x", so a match on the prefix alone would fail this case.
    const std::string asked = c.same_id ? id : id + "x";
    auto got = drops.take(asked, t0 + c.after);
    EXPECT_EQ(got.has_value(), c.taken) << c.name;
    if (got) EXPECT_EQ(*got, (std::vector<std::string>{"/a", "/b"})) << c.name << ": in drop order";
    // Taken means gone; refused means still pending for the right id in time.
    EXPECT_EQ(drops.take(id, t0).has_value(), !c.taken) << c.name;
  }
}

TEST(NativeDrops, ANewDropReplacesThePendingOne) {
  NativeFileDrops drops;
  const std::string first = drops.register_drop({"/a"});
  const std::string second = drops.register_drop({"/b"});
  EXPECT_NE(first, second);
  // Asking with the replaced id must fail without using up the pending drop, which the next line
  // still takes.
  EXPECT_FALSE(drops.take(first));
  EXPECT_EQ(*drops.take(second), std::vector<std::string>{"/b"});
  // The second drop is already taken here, so an empty id is tried against a store with nothing
  // pending.
  EXPECT_FALSE(drops.take(std::string_view{}));
}

TEST(NativeDrops, AnnouncedDropIsRegisteredAndReadableByItsEventId) {
  NativeFileDrops drops;
  corvane::test::RecordingSink events;
  const std::string id = announce_native_drop(drops, events, {"/w/a b.txt", "/w/ü.md"}, 120.0, 48.5);
  const auto texts = events.texts();
  // This has to be an ASSERT, because the lines below index texts[0].
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, "lumidex://native-file-drop");
  // The whole text is compared, so key order and number format count: 120.0 keeps its decimal.
  EXPECT_EQ(texts[0].second,
            "{\"id\":\"" + id + "\",\"position\":{\"x\":120.0,\"y\":48.5},\"physical\":true}");
  EXPECT_EQ(*drops.take(id), (std::vector<std::string>{"/w/a b.txt", "/w/ü.md"}));

  // A window that cannot take the event still leaves the drop registered, so nothing fails.
  events.refuse_text("closed");
  const std::string unseen = announce_native_drop(drops, events, {"/w/c"}, 0, 0);
  EXPECT_EQ(*drops.take(unseen), std::vector<std::string>{"/w/c"});
}

}  // namespace
}  // namespace corvane::services::project_files
