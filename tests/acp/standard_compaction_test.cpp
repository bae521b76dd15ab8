// The installed agent's standard compaction reports, read as compaction notices.
#include "acp/events/standard_compaction.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "acp/protocol/messages.h"
#include "core/source_dir.h"
#include "support/test_util.h"

namespace corvane::acp::events {
namespace {

using nlohmann::json;

constexpr const char* kAt = "2026-12-19T10:00:00+00:00";

json recorded(const char* file) {
  const auto path = std::filesystem::path(corvane::source_dir()) / "tests/fixtures/installed-agent" / file;
  return json::parse(corvane::test::read_file(path));
}

protocol::CompactionUpdate update(const json& params) {
  auto n = protocol::SessionNotification::read_json(params);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text());
  if (!n.ok()) return {};
  const auto* c = std::get_if<protocol::CompactionUpdate>(&n->update);
  EXPECT_NE(c, nullptr) << params.dump();
  return c ? *c : protocol::CompactionUpdate{};
}

protocol::CompactionUpdate update(const std::string& id, const std::string& status,
                                  std::optional<std::string> error = std::nullopt) {
  json u{{"sessionUpdate", "compaction_update"}, {"compactionId", id}, {"status", status}};
  if (error) u["error"] = *error;
  return update(json{{"sessionId", "S"}, {"update", u}});
}

// "kind[:field=value]" of each notice, and each notice's identity.
std::vector<std::string> kinds(const std::vector<json>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    std::string k = n.at("event").at("kind").get<std::string>();
    if (n["event"].contains("reason")) k += ":" + n["event"]["reason"].get<std::string>();
    out.push_back(k);
  }
  return out;
}

// Feeds the recorded updates in order: compaction reports and context figures, as the
// notification handler does.
void feed(StandardCompactionReports& reports, const json& updates, std::vector<json>& notices,
          std::string* agent_id = nullptr, std::string_view run = {}) {
  for (const json& params : updates) {
    const auto kind = params.at("update").at("sessionUpdate").get<std::string>();
    if (kind == "usage_update") {
      for (auto& n : reports.usage(params["update"]["used"].get<std::uint64_t>(), kAt)) notices.push_back(std::move(n));
    } else if (kind == "compaction_update") {
      auto u = update(params);
      if (agent_id) *agent_id = u.compaction_id;
      for (auto& n : reports.map(u, kAt, run)) notices.push_back(std::move(n));
    }
  }
}

json boundary_of(const std::vector<json>& notices) {
  for (const auto& n : notices)
    if (n.at("event").at("kind") == "boundary") return n.at("event");
  return nullptr;
}

TEST(StandardCompaction, RecordedManualTurnBecomesStartedSucceededBoundaryFence) {
  const json recorded_turns = recorded("compaction.json");
  const json manual = recorded_turns.at("manual");
  ASSERT_EQ(manual.at("prompt"), "/compact keep the notes");
  StandardCompactionReports reports;
  // The turn before it, as recorded: its last figure is the count before the compaction.
  std::vector<json> before;
  feed(reports, recorded_turns.at("automatic").at("updates"), before);
  reports.begin_manual("op-1");
  std::vector<json> notices;
  std::string agent_id;
  feed(reports, manual.at("updates"), notices, &agent_id);
  EXPECT_EQ(kinds(notices), (std::vector<std::string>{"started", "succeeded", "boundary", "fence"}));
  std::uint64_t sequence = 0;
  for (const auto& n : notices) {
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(n.at("v"), 1);
    EXPECT_EQ(n.at("operationId"), "op-1");
    EXPECT_EQ(n.at("mode"), "manual");
    EXPECT_EQ(n.at("generation"), 2);
    EXPECT_EQ(n.at("observedAt"), kAt);
    EXPECT_GT(n.at("sourceSequence").get<std::uint64_t>(), sequence);
    sequence = n["sourceSequence"].get<std::uint64_t>();
    EXPECT_FALSE(n.contains("anomaly"));
  }
  // 16: the automatic turn's last figure; 2846: the figure the agent sent after the boundary.
  EXPECT_EQ(boundary_of(notices), (json{{"kind", "boundary"}, {"before_tokens", 16}, {"after_tokens", 2846}}));
  EXPECT_EQ(notices.back().at("event"), (json{{"kind", "fence"}, {"verified_skip", false}}));
  // Closed: a later repeat of the agent's id, a later figure and the turn's end add nothing.
  EXPECT_TRUE(reports.map(update(agent_id, "completed"), kAt).empty());
  EXPECT_TRUE(reports.usage(40, kAt).empty());
  EXPECT_TRUE(reports.close_open(kAt).empty());
  EXPECT_TRUE(reports.end_manual_unreported(kAt).empty());
}

// The agent's own compactions, as recorded: inside a turn (tied to the turn's run) and between
// turns (its idle compaction, tied to none), each with the figures around it.
TEST(StandardCompaction, RecordedAutomaticCompactionsCarryTheirRunAndFigures) {
  struct Case {
    const char* file;
    const char* turn;
    const char* between;  // the updates after the turn's answer, if any
    std::string run;
    json before;
    json after;
  } cases[] = {
      // The turn before the recorded one is not in the recording: no figure before.
      {"compaction.json", "automatic", nullptr, "run-7", nullptr, 2852},
      {"compaction-idle.json", "idle", "between", "", 121005, 2845},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const json turn = recorded(c.file).at(c.turn);
    StandardCompactionReports reports;
    std::vector<json> notices;
    feed(reports, turn.at("updates"), notices, nullptr, c.run);
    if (c.between) feed(reports, turn.at(c.between), notices);
    EXPECT_EQ(kinds(notices), (std::vector<std::string>{"started", "succeeded", "boundary", "fence"}));
    EXPECT_EQ(boundary_of(notices), (json{{"kind", "boundary"}, {"before_tokens", c.before}, {"after_tokens", c.after}}));
    ASSERT_FALSE(notices.empty());
    const auto id = notices[0].at("operationId").get<std::string>();
    EXPECT_EQ(id.rfind(kStandardCompactionIdPrefix, 0), 0u);
    EXPECT_EQ(notices[0].at("mode"), "auto");
    EXPECT_EQ(reports.run_of(id), c.run);
    EXPECT_TRUE(reports.close_open(kAt).empty());
  }
}

// A boundary whose figure never came is closed at the turn's end without the after count; a 0
// figure is no count.
TEST(StandardCompaction, ABoundaryWithoutItsFigureClosesWithTheCountsKnown) {
  struct Case {
    std::optional<std::uint64_t> figure_after;  // none: the turn ends first
    json after;
  } cases[] = {{std::nullopt, nullptr}, {0, nullptr}, {900, 900}};
  for (const auto& c : cases) {
    StandardCompactionReports reports;
    EXPECT_TRUE(reports.usage(5000, kAt).empty());
    std::vector<json> notices;
    for (const char* status : {"in_progress", "completed", "completed"})
      for (auto& n : reports.map(update("x", status), kAt)) notices.push_back(std::move(n));
    EXPECT_EQ(kinds(notices), (std::vector<std::string>{"started", "succeeded"}));
    auto closing = c.figure_after ? reports.usage(*c.figure_after, kAt) : reports.close_open(kAt);
    EXPECT_EQ(kinds(closing), (std::vector<std::string>{"boundary", "fence"}));
    EXPECT_EQ(boundary_of(closing), (json{{"kind", "boundary"}, {"before_tokens", 5000}, {"after_tokens", c.after}}));
    EXPECT_TRUE(reports.close_open(kAt).empty());
  }
}

// "/compact" of a session the agent holds no messages of, as recorded: a text, no report, a
// normal answer. The manual turn's operation settles as nothing to compact.
TEST(StandardCompaction, AnUnreportedManualTurnSettlesAsNothingToCompact) {
  const json empty = recorded("compaction-idle.json").at("empty");
  ASSERT_EQ(empty.at("prompt"), "/compact");
  ASSERT_EQ(empty.at("answer").at("stopReason"), "end_turn");
  StandardCompactionReports reports;
  reports.begin_manual("op-9");
  std::vector<json> notices;
  feed(reports, empty.at("updates"), notices);
  EXPECT_TRUE(notices.empty());
  auto settled = reports.end_manual_unreported(kAt);
  EXPECT_EQ(kinds(settled), (std::vector<std::string>{"succeeded", "fence"}));
  for (const auto& n : settled) {
    EXPECT_EQ(n.at("operationId"), "op-9");
    EXPECT_EQ(n.at("mode"), "manual");
    EXPECT_EQ(n.at("generation"), 1);
  }
  EXPECT_EQ(settled.back().at("event"), (json{{"kind", "fence"}, {"verified_skip", true}}));
  EXPECT_TRUE(reports.end_manual_unreported(kAt).empty());
  EXPECT_TRUE(reports.close_open(kAt).empty());
  reports.end_manual();
  EXPECT_TRUE(reports.end_manual_unreported(kAt).empty());
}

TEST(StandardCompaction, OnlyTheFirstCompactionOfAManualTurnIsItsOperation) {
  StandardCompactionReports reports;
  reports.begin_manual("op-1");
  auto first = reports.map(update("a", "in_progress"), kAt);
  auto second = reports.map(update("b", "in_progress"), kAt);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["operationId"], "op-1");
  EXPECT_EQ(second[0]["operationId"], std::string(kStandardCompactionIdPrefix) + "b");
  EXPECT_EQ(second[0]["mode"], "auto");
  EXPECT_EQ(second[0]["generation"], 2);
  reports.end_manual();
  auto later = reports.map(update("c", "in_progress"), kAt);
  EXPECT_EQ(later.at(0)["mode"], "auto");
  EXPECT_EQ(later.at(0)["generation"], 3);
}

TEST(StandardCompaction, EachStatusMapsToItsEvents) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
    std::vector<std::string> events;
    std::vector<std::string> at_close;  // what the turn's end adds
    bool failed_turn = false;           // the turn ended as the agent died
  } cases[] = {
      {{{"in_progress", {}}, {"failed", "prompt too long"}}, {"started", "failed:prompt too long", "fence"}, {}},
      {{{"failed", ""}}, {"failed", "fence"}, {}},
      {{{"in_progress", {}}, {"cancelled", {}}}, {"started", "interrupted"}, {}},
      // A single "completed": the request's result without the boundary; the close fences it
      // without claiming the new context.
      {{{"in_progress", {}}, {"completed", {}}}, {"started", "succeeded"}, {"fence"}},
      {{{"in_progress", {}}}, {"started"}, {"fence"}},
      // The agent died with the compaction open: it ends interrupted, whatever it reported.
      {{{"in_progress", {}}}, {"started"}, {"interrupted"}, true},
      {{{"in_progress", {}}, {"completed", {}}}, {"started", "succeeded"}, {"interrupted"}, true},
      // A status this client does not know opens nothing.
      {{{"paused", {}}}, {}, {}},
  };
  for (const auto& c : cases) {
    StandardCompactionReports reports;
    std::vector<json> notices;
    for (const auto& [status, error] : c.statuses) {
      for (auto& n : reports.map(update("x", status, error), kAt)) notices.push_back(std::move(n));
    }
    SCOPED_TRACE(json(kinds(notices)).dump());
    EXPECT_EQ(kinds(notices), c.events);
    EXPECT_EQ(kinds(reports.close_open(kAt, c.failed_turn)), c.at_close);
    for (const auto& n : notices) EXPECT_EQ(n["operationId"], std::string(kStandardCompactionIdPrefix) + "x");
  }
}

TEST(StandardCompaction, TheInstalledAgentIsRecognisedByItsRecordedInitializeAnswer) {
  auto init = protocol::InitializeResponse::read_json(recorded("initialize.json"));
  ASSERT_TRUE(init.ok()) << init.error().text();
  EXPECT_TRUE(init->reports_standard_compaction());
  EXPECT_FALSE(init->agent_capabilities.corvane.compaction);
  json other = recorded("initialize.json");
  other["agentInfo"]["name"] = "some-other-agent";
  auto foreign = protocol::InitializeResponse::read_json(other);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->reports_standard_compaction());
  other.erase("agentInfo");
  EXPECT_FALSE(protocol::InitializeResponse::read_json(other)->reports_standard_compaction());
}

}  // namespace
}  // namespace corvane::acp::events
