// The checks of an agent's compaction notice and the compaction turn's forwarding filter.
#include <gtest/gtest.h>

#include <string>

#include "acp/compaction/notifications.h"

namespace corvane::acp::compaction {
namespace {

using nlohmann::json;
namespace cs = services::compaction;

// Valid baseline for the checks below. Its mode "auto" agrees with the CompactionMode::automatic
// that the callers pass, so a refused variant fails for its own change and not for this text.
json notice() {
  return {{"v", 1},           {"operationId", "op-1"},         {"generation", 1},
          {"mode", "auto"},   {"sourceSequence", 1},           {"observedAt", "2026-12-19T10:00:00+08:00"},
          {"event", {{"kind", "started"}}}};
}

TEST(CompactionNotice, EachRuleOfTheCheckRefusesItsNotice) {
  struct Case {
    const char* name;
    json change;  // merged into a valid notice
  };
  // Two pairs belong together: "Auto" fails on its spelling, "manual" on differing from the
  // expected mode; and continues is refused on a start and on a fence with verified_skip true,
  // while the next test accepts it on a fence with verified_skip false.
  const Case refused[] = {
      {"v 2", {{"v", 2}}},
      {"empty operation id", {{"operationId", ""}}},
      {"generation 0", {{"generation", 0}}},
      {"sequence 0", {{"sourceSequence", 0}}},
      {"mode in capitals", {{"mode", "Auto"}}},
      {"another mode than expected", {{"mode", "manual"}}},
      {"a date without a time", {{"observedAt", "2026-12-19"}}},
      {"an anomaly written with a blank", {{"anomaly", "late boundary"}}},
      {"continues on a start", {{"continues", true}}},
      {"continues on a verified skip", {{"continues", true}, {"event", {{"kind", "fence"}, {"verified_skip", true}}}}},
      {"an unknown key", {{"extra", 1}}},
  };
  for (const Case& c : refused) {
    json n = notice();
    // A merge patch replaces members and descends into objects, so the fence case overwrites kind
    // and adds verified_skip inside the existing event.
    n.merge_patch(c.change);
    auto o = sanitize_compaction_event(n, "s1", "7", std::string("r1"), cs::CompactionMode::automatic);
    ASSERT_FALSE(o.ok()) << c.name;
    EXPECT_EQ(o.error().text(), kInvalidObservation) << c.name;
  }
  EXPECT_FALSE(sanitize_compaction_event(json("text"), "s1", "7", std::nullopt, cs::CompactionMode::automatic).ok());
}

TEST(CompactionNotice, AValidNoticeIsBoundToItsSessionInstanceAndRun) {
  json n = notice();
  n["anomaly"] = "late_boundary";
  n["continues"] = true;
  // Together with continues above, this is the accepted counterpart of the refused verified skip.
  n["event"] = {{"kind", "fence"}, {"verified_skip", false}};
  auto o = sanitize_compaction_event(n, "s1", "7", std::string("r1"), cs::CompactionMode::automatic);
  ASSERT_TRUE(o.ok()) << o.error().text();
  // The session, instance and run come from the call's arguments, since the notice carries none of
  // them; only the operation id is its own.
  EXPECT_EQ(o->session_id, "s1");
  EXPECT_EQ(o->instance_id, "7");
  EXPECT_EQ(o->run_id, "r1");
  EXPECT_EQ(o->operation_id, "op-1");
  EXPECT_TRUE(o->continues);
  EXPECT_EQ(o->event.kind, cs::CompactionEventKind::Kind::fence);
}

// A failure's reason is redacted and cut to 2048 characters (not bytes).
TEST(CompactionNotice, AFailureReasonIsCutToItsFirstCharacters) {
  json n = notice();
  std::string wide;
  // One such character takes 3 bytes in UTF-8, so the reason is 9000 bytes long. Cut to 2048
  // characters it keeps 6144 bytes; a cut at 2048 bytes would end inside a character.
  for (int i = 0; i < 3000; ++i) wide += "压";
  n["event"] = {{"kind", "failed"}, {"reason", wide}};
  auto o = sanitize_compaction_event(n, "s1", "7", std::nullopt, cs::CompactionMode::automatic);
  ASSERT_TRUE(o.ok()) << o.error().text();
  ASSERT_TRUE(o->event.reason.has_value());
  EXPECT_EQ(o->event.reason->size(), kMaxFailureReasonChars * std::string("压").size());
}

TEST(CompactionNotice, TheTurnForwardsNoticesAndFullUsageOnly) {
  protocol::SessionNotification with_meta;
  with_meta.update = protocol::AgentMessageChunk{};
  // The update is the same plain chunk that is refused at the end of this test, so the meta key
  // alone lets it through.
  with_meta.meta = json{{"corvaneCompaction", notice()}};
  EXPECT_TRUE(is_compaction_notice(with_meta, false));

  protocol::SessionNotification standard;
  standard.update = protocol::CompactionUpdate{"c1", "in_progress", std::nullopt, std::nullopt, std::nullopt};
  // For the standard update the second argument decides; the notice in meta passes even with
  // false.
  EXPECT_TRUE(is_compaction_notice(standard, true));
  EXPECT_FALSE(is_compaction_notice(standard, false));

  protocol::SessionNotification usage;
  usage.update = protocol::UsageUpdate{1200, 200000, std::nullopt, std::nullopt};
  EXPECT_TRUE(is_compaction_notice(usage, false));
  // Only the first number changes, from 1200 to 0, and the update is no longer forwarded.
  usage.update = protocol::UsageUpdate{0, 200000, std::nullopt, std::nullopt};
  EXPECT_FALSE(is_compaction_notice(usage, false));

  protocol::SessionNotification chunk;
  chunk.update = protocol::AgentMessageChunk{};
  EXPECT_FALSE(is_compaction_notice(chunk, true));
}

}  // namespace
}  // namespace corvane::acp::compaction
