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

TEST(StandardCompaction, RecordedManualTurnBecomesStartedSucceededBoundaryFence) {
  const json manual = recorded("compaction.json").at("manual");
  ASSERT_EQ(manual.at("prompt"), "/compact keep the notes");
  StandardCompactionReports reports;
  reports.begin_manual("op-1");
  std::vector<json> notices;
  std::string agent_id;
  for (const json& params : manual.at("updates")) {
    if (params.at("update").at("sessionUpdate") != "compaction_update") continue;
    auto u = update(params);
    agent_id = u.compaction_id;
    for (auto& n : reports.map(u, kAt)) notices.push_back(std::move(n));
  }
  EXPECT_EQ(kinds(notices), (std::vector<std::string>{"started", "succeeded", "boundary", "fence"}));
  std::uint64_t sequence = 0;
  for (const auto& n : notices) {
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(n.at("v"), 1);
    EXPECT_EQ(n.at("operationId"), "op-1");
    EXPECT_EQ(n.at("mode"), "manual");
    EXPECT_EQ(n.at("generation"), 1);
    EXPECT_EQ(n.at("observedAt"), kAt);
    EXPECT_GT(n.at("sourceSequence").get<std::uint64_t>(), sequence);
    sequence = n["sourceSequence"].get<std::uint64_t>();
    EXPECT_FALSE(n.contains("anomaly"));
  }
  EXPECT_EQ(notices.back().at("event"), (json{{"kind", "fence"}, {"verified_skip", false}}));
  // Closed: a later repeat of the agent's id and the turn's end add nothing.
  EXPECT_TRUE(reports.map(update(agent_id, "completed"), kAt).empty());
  EXPECT_TRUE(reports.close_open(kAt).empty());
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
  } cases[] = {
      {{{"in_progress", {}}, {"failed", "prompt too long"}}, {"started", "failed:prompt too long", "fence"}, {}},
      {{{"failed", ""}}, {"failed", "fence"}, {}},
      {{{"in_progress", {}}, {"cancelled", {}}}, {"started", "interrupted"}, {}},
      // A single "completed": the request's result without the boundary; the close fences it
      // without claiming the new context.
      {{{"in_progress", {}}, {"completed", {}}}, {"started", "succeeded"}, {"fence"}},
      {{{"in_progress", {}}}, {"started"}, {"fence"}},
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
    EXPECT_EQ(kinds(reports.close_open(kAt)), c.at_close);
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
