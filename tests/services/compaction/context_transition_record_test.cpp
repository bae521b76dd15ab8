// The context transition record: its JSON forms as the maintenance record stores them, the
// selection built from a stored endpoint with its configuration fingerprint, and the checks of
// a stored transition against the session and its endpoints, on a real database.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/compaction/context_transition_checks.h"
#include "services/run_records/context_transition_record.h"
#include "transition_test_util.h"

namespace corvane::services::compaction {
namespace context_transition_record_test {

using nlohmann::json;
using Phase = ContextTransitionPhase;

// The smallest complete record: the phase keeps its default of preparing, and parent and target
// runtime are absent. The JSON tests start from it and change one thing at a time.
ContextTransition sample() {
  ContextTransition t;
  t.source = {"e1", "sonnet[1m]", 200000, std::string(64, 'a')};
  t.target = {"e2", "small", 120000, std::string(64, 'b')};
  t.native_session_id = "native-1";
  return t;
}

// Compares whole strings, so member order, spelling and the lack of blanks are all fixed. An
// absent parent or target runtime leaves no key at all, whereas absent owner members inside a
// runtime are written as null.
TEST(ContextTransitionJson, WritesInOrderAndLeavesAbsentMembersOut) {
  ContextTransition t = sample();
  const std::string source =
      R"({"endpointId":"e1","modelId":"sonnet[1m]","capacity":200000,"configFingerprint":")" +
      std::string(64, 'a') + R"("})";
  const std::string target =
      R"({"endpointId":"e2","modelId":"small","capacity":120000,"configFingerprint":")" +
      std::string(64, 'b') + R"("})";
  EXPECT_EQ(t.to_json_text(), R"({"source":)" + source + R"(,"target":)" + target +
                                  R"(,"nativeSessionId":"native-1","phase":"preparing"})");

  // Fills both optional members, to fix their place after the phase and the order within each.
  t.phase = Phase::applying;
  t.parent = ContextTransitionParent{"r1", "i1", 3};
  t.target_runtime = ContextTransitionRuntime{"8", std::nullopt, std::nullopt};
  EXPECT_EQ(t.to_json_text(), R"({"source":)" + source + R"(,"target":)" + target +
                                  R"(,"nativeSessionId":"native-1","phase":"applying",)"
                                  R"("parent":{"runId":"r1","inputId":"i1","revision":3},)"
                                  R"("targetRuntime":{"instanceId":"8","windowsJobName":null,"unixProcessGroup":null}})");
  // Reading the written text must give back an equal record, including the null owner members,
  // which read as absent.
  auto back = ContextTransition::from_json_text(t.to_json_text());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, t);
}

// Unknown keys and missing members are refused at each level, so a record in another shape fails
// instead of being read in part. Only parent and targetRuntime may be null or left out of the
// transition itself.
TEST(ContextTransitionJson, ReadingIsStrict) {
  // Starts from the writer's own output, so each case differs from a readable record by its one
  // change.
  const json base = json::parse(sample().to_json_text());
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, ""},
      {"null parent and runtime read as absent",
       [](json& v) {
         // Null is accepted on reading but not written back: the loop expects the rewritten text
         // to equal the sample's, which has neither key.
         v["parent"] = nullptr;
         v["targetRuntime"] = nullptr;
       },
       ""},
      {"an extra key", [](json& v) { v["extra"] = 1; }, "unknown field `extra`"},
      {"an extra key in a selection", [](json& v) { v["source"]["x"] = 1; }, "unknown field `x`"},
      {"an extra key in the runtime",
       [](json& v) { v["targetRuntime"] = {{"instanceId", "8"}, {"x", 1}}; },
       "unknown field `x`"},
      {"an extra key in the parent",
       [](json& v) { v["parent"] = {{"runId", "r"}, {"inputId", "i"}, {"revision", 1}, {"x", 1}}; },
       "unknown field `x`"},
      {"no nativeSessionId", [](json& v) { v.erase("nativeSessionId"); },
       "missing field `nativeSessionId`"},
      {"no target", [](json& v) { v.erase("target"); }, "missing field `target`"},
      {"no phase", [](json& v) { v.erase("phase"); }, "missing field `phase`"},
      {"a selection without its fingerprint", [](json& v) { v["target"].erase("configFingerprint"); },
       "missing field `configFingerprint`"},
      {"a parent without its revision",
       [](json& v) { v["parent"] = {{"runId", "r"}, {"inputId", "i"}}; }, "missing field `revision`"},
      {"a runtime without its instance", [](json& v) { v["targetRuntime"] = json::object(); },
       "missing field `instanceId`"},
      {"a selection that is text", [](json& v) { v["source"] = "e1"; }, "struct ContextSelection"},
      {"a transition that is text", [](json& v) { v = "t"; }, "struct ContextTransition"},
      {"a runtime that is a number", [](json& v) { v["targetRuntime"] = 8; },
       "struct ContextTransitionRuntime"},
      {"a parent that is a number", [](json& v) { v["parent"] = 7; }, "struct ContextTransitionParent"},
      {"a negative capacity", [](json& v) { v["target"]["capacity"] = -1; }, "invalid value"},
      {"an unknown phase", [](json& v) { v["phase"] = "done"; },
       "unknown variant `done`, expected one of `preparing`, `compacting`, `checking`, `applying`, "
       "`cancelling`, `completed`, `cancelled`, `failed`"},
      {"a phase in another case", [](json& v) { v["phase"] = "Preparing"; }, "unknown variant `Preparing`"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy; the shared base must stay intact for the cases after it.
    json v = base;
    c.change(v);
    auto read = ContextTransition::read_json(v);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().text();
      // Holds for both readable cases, since neither supplies a parent or a runtime value.
      EXPECT_FALSE(read->parent) << c.name;
      EXPECT_FALSE(read->target_runtime) << c.name;
      EXPECT_EQ(read->to_json_text(), sample().to_json_text()) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      // Looks for a part of the message, so a case can name just the field or struct concerned and
      // the surrounding wording stays free.
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.name << ": " << read.error().text();
    }
  }
}

// Each phase must keep its text in both directions, on its own and inside a whole record, since
// stored records hold the text.
TEST(ContextTransitionJson, EveryPhaseByItsText) {
  const std::vector<std::pair<Phase, const char*>> phases = {
      {Phase::preparing, "preparing"}, {Phase::compacting, "compacting"}, {Phase::checking, "checking"},
      {Phase::applying, "applying"},   {Phase::cancelling, "cancelling"}, {Phase::completed, "completed"},
      {Phase::cancelled, "cancelled"}, {Phase::failed, "failed"}};
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(context_transition_phase_text(phase), text);
    auto read = context_transition_phase_from_text(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, phase);
    ContextTransition t = sample();
    t.phase = phase;
    auto back = ContextTransition::from_json_text(t.to_json_text());
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->phase, phase);
    // The phase checks compare positions: the last four are past applying.
    EXPECT_EQ(phase_after_applying(phase), phase > Phase::applying) << text;
  }
  // States the boundary outright. The loop derives its expectation from the enum order and would
  // move along with a reordering; these two lines would not.
  EXPECT_FALSE(phase_after_applying(Phase::applying));
  EXPECT_TRUE(phase_after_applying(Phase::cancelling));
}

// The owner members may be missing or null on reading, with the same result, but both are written
// each time. A runtime has an owner as soon as one of the two is present.
TEST(ContextTransitionJson, RuntimeWritesBothOwnerMembers) {
  auto only_id = read_json<ContextTransitionRuntime>(json{{"instanceId", "7"}});
  ASSERT_TRUE(only_id.ok());
  EXPECT_FALSE(only_id->windows_job_name);
  EXPECT_FALSE(only_id->unix_process_group);
  EXPECT_FALSE(only_id->has_owner());
  auto nulls = read_json<ContextTransitionRuntime>(
      json{{"instanceId", "7"}, {"windowsJobName", nullptr}, {"unixProcessGroup", nullptr}});
  ASSERT_TRUE(nulls.ok());
  // Equality of the two forms means that later code cannot tell a missing member from a null one.
  EXPECT_EQ(*nulls, *only_id);
  EXPECT_EQ(dump_compact(nulls->serialize()),
            R"({"instanceId":"7","windowsJobName":null,"unixProcessGroup":null})");
  // The leniency stops at the owner members: an unknown key, a missing instanceId or a bare string
  // in place of the object is refused.
  EXPECT_FALSE(read_json<ContextTransitionRuntime>(json{{"instanceId", "7"}, {"extra", 1}}).ok());
  EXPECT_FALSE(read_json<ContextTransitionRuntime>(json::object()).ok());
  EXPECT_FALSE(read_json<ContextTransitionRuntime>(json("7")).ok());

  ContextTransitionRuntime full;
  full.instance_id = "9";
  // Both numbers sit at a limit. 4294967295 is the largest unsigned 32-bit value, and 2^53 + 1 =
  // 9007199254740993 is the first whole number that a double cannot hold. A detour through
  // floating point would return 9007199254740992 and break the equality below.
  full.unix_process_group =
      run_store::UnixProcessGroup{4294967295u, "boot", (std::uint64_t{1} << 53) + 1};
  // The process group alone is enough; the Windows job name is still absent here.
  EXPECT_TRUE(full.has_owner());
  const std::string text = dump_compact(full.serialize());
  EXPECT_EQ(text,
            R"({"instanceId":"9","windowsJobName":null,"unixProcessGroup":{"pgid":4294967295,)"
            R"("bootId":"boot","leaderStartedMicros":9007199254740993}})");
  // Goes through text rather than a parsed value, so that the parser has to keep the large number
  // exact as well.
  auto back = read_json_text<ContextTransitionRuntime>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, full);
}

// ---- selections ------------------------------------------------------------------------------

ApiModel model(std::string id, std::uint64_t window, bool active = true) {
  // Forwards to the fixture's static helper, so that the plain tests outside the fixture build
  // their models the same way.
  return test::TransitionDbTest::model(std::move(id), window, active);
}

// The listed models are tried in order. A model is taken if it is active, its window lies within
// 64000 to 1000000, and its id equals the requested one once the [1m] suffix is dropped from both.
// Anything else is passed over, and with no match left there is no selection.
TEST(ContextSelectionBuilder, FirstActiveModelOfTheSameBaseWithinTheWindowRange) {
  struct Case {
    const char* name;
    std::vector<ApiModel> models;
    std::string requested;
    std::optional<std::uint64_t> capacity;  // none: no selection
  };
  // Order beats an exact id: for "sonnet[1m]" the earlier "sonnet" of 200000 wins over a later
  // "sonnet[1m]" of 1000000. A skipped model does not end the search, so a first entry of 63999
  // still lets the second of 150000 be found.
  const std::vector<Case> cases = {
      {"the suffix names the listed model", {model("sonnet", 200000)}, "sonnet[1m]", 200000},
      {"the listed id may carry the suffix", {model("sonnet[1m]", 1000000)}, "sonnet", 1000000},
      {"an inactive model is skipped",
       {model("sonnet", 180000, false), model("sonnet[1m]", 200000)}, "sonnet", 200000},
      {"a window of 63999 is skipped", {model("sonnet", 63999), model("sonnet", 150000)}, "sonnet", 150000},
      {"a window of 1000001 is skipped", {model("sonnet", 1000001), model("sonnet", 150000)}, "sonnet", 150000},
      {"64000 is taken", {model("sonnet", 64000)}, "sonnet", 64000},
      {"1000000 is taken", {model("sonnet", 1000000)}, "sonnet", 1000000},
      {"the first match wins", {model("sonnet", 200000), model("sonnet[1m]", 1000000)}, "sonnet[1m]", 200000},
      {"bases compare with their case", {model("Sonnet", 200000)}, "sonnet", std::nullopt},
      {"bases are not trimmed", {model("sonnet", 200000)}, " sonnet", std::nullopt},
      {"another model", {model("haiku", 200000)}, "sonnet", std::nullopt},
      {"only out-of-range windows", {model("sonnet", 0), model("sonnet", 2000000)}, "sonnet", std::nullopt},
      {"no models", {}, "sonnet", std::nullopt},
  };
  for (const Case& c : cases) {
    ApiEndpoint e = test::TransitionDbTest::endpoint("e1", c.models);
    auto built = build_context_selection(e, c.requested);
    // A missing capacity stands for no selection; the fields are then not looked at, as there is
    // nothing to dereference.
    if (!c.capacity) {
      EXPECT_FALSE(built) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->endpoint_id, "e1") << c.name;
    // The selection keeps the id as requested, suffix included, while the capacity comes from the
    // listed model. The two ids may therefore differ in text.
    EXPECT_EQ(built->model_id, c.requested) << c.name;
    EXPECT_EQ(built->capacity, *c.capacity) << c.name;
    // The fingerprint is that of the whole endpoint and does not depend on which model was
    // matched.
    EXPECT_EQ(built->config_fingerprint, endpoint_config_fingerprint(e)) << c.name;
  }
}

// Fixes the exact text that is hashed. A stored transition keeps the fingerprint and is later
// compared with a new one, so any change to the order or form of this array would make unchanged
// endpoints look changed.
TEST(ContextSelectionBuilder, FingerprintIsTheHashOfTheConfigurationArray) {
  ApiEndpoint e = test::TransitionDbTest::endpoint("e1", {model("sonnet", 200000)});
  // Set to true so that the flag shows in the expected text and the "model 1m" case, which sets it
  // to false, is a real change.
  e.models[0].supports_1m = true;
  // The array goes by position: endpoint id, address, protocol, stored key, the models with their
  // members in this order, and the default sub-agent model.
  const std::string written =
      R"(["e1","https://e1.example/v1","anthropic","stored-key-e1",)"
      R"([{"id":"sonnet","name":"sonnet name","contextWindow":200000,"isActive":true,"source":"auto",)"
      R"("supportsImages":false,"routingRole":"balanced","supports1m":true}],"haiku"])";
  const std::string fingerprint = endpoint_config_fingerprint(e);
  EXPECT_EQ(fingerprint, sha256_hex(written));
  ASSERT_EQ(fingerprint.size(), 64u);
  // Lower-case hex digits only. Fingerprints are compared as text, so another letter case would
  // count as a difference.
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Change {
    const char* name;
    std::function<void(ApiEndpoint&)> change;
    bool same;
  };
  // Name, status, latency and default model stay out of the hash, so renaming an endpoint or
  // measuring it again does not invalidate a transition. The address is taken literally: one more
  // slash at its end gives another fingerprint.
  const std::vector<Change> changes = {
      {"name", [](ApiEndpoint& x) { x.name = "renamed"; }, true},
      {"status", [](ApiEndpoint& x) { x.status = "error"; }, true},
      {"latency", [](ApiEndpoint& x) { x.latency = 12; }, true},
      {"default model", [](ApiEndpoint& x) { x.default_model = "other"; }, true},
      {"id", [](ApiEndpoint& x) { x.id = "e9"; }, false},
      {"address", [](ApiEndpoint& x) { x.url += "/"; }, false},
      {"protocol", [](ApiEndpoint& x) { x.protocol = "openai"; }, false},
      {"key", [](ApiEndpoint& x) { x.api_key += "x"; }, false},
      {"sub-agent model", [](ApiEndpoint& x) { x.default_subagent_model = "sonnet"; }, false},
      {"model id", [](ApiEndpoint& x) { x.models[0].id = "sonnet-2"; }, false},
      {"model name", [](ApiEndpoint& x) { x.models[0].name = "n"; }, false},
      {"model window", [](ApiEndpoint& x) { x.models[0].context_window = 200001; }, false},
      {"model active", [](ApiEndpoint& x) { x.models[0].is_active = false; }, false},
      {"model source", [](ApiEndpoint& x) { x.models[0].source = "manual"; }, false},
      {"model images", [](ApiEndpoint& x) { x.models[0].supports_images = true; }, false},
      {"model role", [](ApiEndpoint& x) { x.models[0].routing_role = "fast"; }, false},
      {"model 1m", [](ApiEndpoint& x) { x.models[0].supports_1m = false; }, false},
      {"another model", [](ApiEndpoint& x) { x.models.push_back(model("haiku", 100000)); }, false},
  };
  for (const Change& c : changes) {
    // Changes a copy, as the fingerprint compared with belongs to the unchanged endpoint.
    ApiEndpoint x = e;
    c.change(x);
    EXPECT_EQ(endpoint_config_fingerprint(x) == fingerprint, c.same) << c.name;
  }
}

// ---- checks against the database -------------------------------------------------------------

class VerifyTransition : public test::TransitionDbTest {
 protected:
  // Runs the check on a database connection and turns the outcome into text: "ok" or the error's
  // text. The lambda captures the transition and the session by value and so does not depend on
  // the caller's objects.
  std::string verify(const ContextTransition& t, const std::string& session = "s1") {
    return text_of(on_conn([t, session](db::Connection& c) { return verify_context_transition(c, session, t); }));
  }
  // The same for the stricter check used before a target runtime is recorded, with the session
  // fixed to "s1".
  std::string verify_unbound(const ContextTransition& t) {
    return text_of(on_conn([t](db::Connection& c) { return verify_unbound_context_transition(c, "s1", t); }));
  }
  // Reads the stored endpoints, changes the one with this id and saves it again, so the fields a
  // case leaves alone keep their stored values. An id that is not stored changes nothing and
  // reports nothing.
  void update_endpoint(const std::string& id, const std::function<void(ApiEndpoint&)>& change) {
    auto rows = on_conn([](db::Connection& c) { return db::query_api_endpoints(c); });
    ASSERT_TRUE(rows.ok());
    // Copies each row, because the change is made on the copy before it is saved.
    for (ApiEndpoint e : *rows) {
      if (e.id != id) continue;
      change(e);
      save(e);
    }
  }
};

// The order is: parent, then native id and capacities, then whether both endpoints exist, then
// whether the rebuilt selections equal the stored ones, then the session's endpoint and model, and
// last its agent session id. Cases with two faults at once show which check answers first.
TEST_F(VerifyTransition, EachCheckInItsOrder) {
  save(endpoint("e3", {model("tiny", 64000)}));
  struct Case {
    const char* name;
    // Changes the record, whereas the next member changes the database. The loop applies the
    // record's change first, so the database change acts like an edit made after the transition
    // was built.
    std::function<void(ContextTransition&)> transition;
    std::function<void()> world;
    std::string expected;
  };
  // For cases in which the stored rows stay as they were set up.
  auto keep = [] {};
  const std::vector<Case> cases = {
      {"as built", [](ContextTransition&) {}, keep, "ok"},
      {"a parent", [](ContextTransition& t) { t.parent = ContextTransitionParent{"r", "i", 1}; }, keep,
       "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"a parent before an empty native id",
       [](ContextTransition& t) {
         // Two faults together: the parent has to be reported, not the empty native id.
         t.parent = ContextTransitionParent{"r", "i", 1};
         t.native_session_id.clear();
       },
       keep, "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"},
      {"an empty native id", [](ContextTransition& t) { t.native_session_id.clear(); }, keep,
       "CONTEXT_TRANSITION_INVALID"},
      {"a target as large as the source", [](ContextTransition& t) { t.target.capacity = t.source.capacity; },
       keep, "CONTEXT_TRANSITION_INVALID"},
      {"a target larger than the source", [](ContextTransition& t) { t.target.capacity = 300000; }, keep,
       "CONTEXT_TRANSITION_INVALID"},
      {"a target of 63999", [](ContextTransition& t) { t.target.capacity = 63999; }, keep,
       "CONTEXT_TRANSITION_INVALID"},
      {"a target above 1000000 below a larger source",
       [](ContextTransition& t) {
         // The source is raised so that the target is still smaller than it. Only the upper limit
         // of 1000000 is then left to refuse the target.
         t.source.capacity = 2000000;
         t.target.capacity = 1000001;
       },
       keep, "CONTEXT_TRANSITION_INVALID"},
      {"the capacity check comes before the endpoints",
       [](ContextTransition& t) {
         // 63999 is one below the least window. The missing endpoint must not be reported, because
         // the capacities are checked before the endpoints are read.
         t.target.capacity = 63999;
         t.target.endpoint_id = "gone";
       },
       keep, "CONTEXT_TRANSITION_INVALID"},
      {"a source endpoint that is gone", [](ContextTransition& t) { t.source.endpoint_id = "gone"; }, keep,
       "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"},
      {"a target endpoint that is gone", [](ContextTransition& t) { t.target.endpoint_id = "gone"; }, keep,
       "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"},
      {"a deleted target endpoint", [](ContextTransition&) {},
       [this] { sql("DELETE FROM api_endpoints WHERE id='e2'"); },
       "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"},
      {"a source selection that no longer builds", [](ContextTransition& t) { t.source.model_id = "opus"; },
       keep, "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"another stored capacity", [](ContextTransition& t) { t.source.capacity = 250000; }, keep,
       "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"another stored fingerprint", [](ContextTransition& t) { t.target.config_fingerprint[0] = 'z'; }, keep,
       "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"a new key on the target endpoint", [](ContextTransition&) {},
       [this] { update_endpoint("e2", [](ApiEndpoint& e) { e.api_key = "rotated"; }); },
       "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"the target model deactivated", [](ContextTransition&) {},
       [this] { update_endpoint("e2", [](ApiEndpoint& e) { e.models[0].is_active = false; }); },
       "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"a new sub-agent model on the source", [](ContextTransition&) {},
       [this] { update_endpoint("e1", [](ApiEndpoint& e) { e.default_subagent_model = "x"; }); },
       "CONTEXT_TRANSITION_CONFIG_CHANGED"},
      {"a renamed endpoint changes nothing", [](ContextTransition&) {},
       [this] { update_endpoint("e2", [](ApiEndpoint& e) { e.name = "renamed"; }); }, "ok"},
      {"the endpoints come before the session", [](ContextTransition& t) { t.target.endpoint_id = "gone"; },
       [this] { sql("UPDATE sessions SET model='haiku'"); },
       "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"},
      {"the session's model switched meanwhile", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET model='haiku'"); }, "CONTEXT_TRANSITION_SOURCE_CHANGED"},
      {"the session's model with another suffix", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET model='sonnet[1m]'"); },
       "CONTEXT_TRANSITION_SOURCE_CHANGED"},
      {"the session without an endpoint", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET endpoint_id=NULL"); },
       "CONTEXT_TRANSITION_SOURCE_CHANGED"},
      {"a new agent session id", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET acp_session_id='native-2'"); },
       "CONTEXT_TRANSITION_HISTORY_CHANGED"},
      {"no agent session id", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET acp_session_id=NULL"); },
       "CONTEXT_TRANSITION_HISTORY_CHANGED"},
      {"the selection comes before the history", [](ContextTransition&) {},
       [this] { sql("UPDATE sessions SET model='haiku', acp_session_id=NULL"); },
       "CONTEXT_TRANSITION_SOURCE_CHANGED"},
      {"a target of 64000 passes", [](ContextTransition& t) {
         // Built from the same id and models as the e3 row the loop saves, so that the fingerprint
         // matches on the rebuild. 64000 is the least window allowed, so a selection exists to
         // dereference.
         ApiEndpoint e3 = endpoint("e3", {model("tiny", 64000)});
         t.target = *build_context_selection(e3, "tiny");
       },
       keep, "ok"},
      {"a target runtime is no concern of this check",
       [](ContextTransition& t) { t.target_runtime = ContextTransitionRuntime{"8", std::nullopt, std::nullopt}; },
       keep, "ok"},
  };
  for (const Case& c : cases) {
    // Each case on a fresh copy of the stored world.
    sql("DELETE FROM api_endpoints");
    // Two models on the source endpoint. When the session moves to haiku, that model is still
    // listed and the endpoint is unchanged, so only the session check can object.
    save(endpoint("e1", {model("sonnet", 200000), model("haiku", 100000)}));
    save(endpoint("e2", {model("small", 120000)}));
    save(endpoint("e3", {model("tiny", 64000)}));
    // The database changes of earlier cases also touch the session, so it is put back as well;
    // otherwise a model of haiku would linger and fail the cases that follow.
    sql("UPDATE sessions SET endpoint_id='e1', model='sonnet', acp_session_id='native-1'");
    // Built anew for each case, because the case's change alters it in place.
    ContextTransition t = transition("e2", "small");
    c.transition(t);
    c.world();
    // Compares the full text, so a refusal for the wrong reason fails the case too.
    EXPECT_EQ(verify(t), c.expected) << c.name;
  }
}

TEST_F(VerifyTransition, ReadErrorsKeepTheirTexts) {
  // A session that cannot be read keeps the text of the read error and is not turned into one of
  // the transition codes. The transition itself is valid, so the earlier checks pass and the
  // session is reached.
  EXPECT_EQ(verify(transition(), "missing"), "会话不存在");
  // A session whose agent holds no history yet.
  sql("INSERT INTO sessions (id, title, endpoint_id, model) VALUES ('s2', 't', 'e1', 'sonnet')");
  // The new session has the right endpoint and model but a null agent session id, so it gets as
  // far as the history check and is refused there.
  EXPECT_EQ(verify(transition(), "s2"), "CONTEXT_TRANSITION_HISTORY_CHANGED");
}

// The unbound check refuses a record that already names a target runtime, which the plain check
// accepts, and otherwise applies the same rules.
TEST_F(VerifyTransition, UnboundRefusesARecordedTargetRuntime) {
  ContextTransition t = transition();
  EXPECT_EQ(verify_unbound(t), "ok");
  t.target_runtime = ContextTransitionRuntime{"8", std::nullopt, std::nullopt};
  EXPECT_EQ(verify_unbound(t), "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED");
  // Takes the runtime away again, so that the last refusal can come only from the changed agent
  // session id.
  t.target_runtime.reset();
  sql("UPDATE sessions SET acp_session_id='other'");
  EXPECT_EQ(verify_unbound(t), "CONTEXT_TRANSITION_HISTORY_CHANGED");
}

// The transition is stored inside the maintenance record's JSON, and strict reading applies there
// too: one bad member makes the whole state fail to load instead of coming back without its
// transition.
TEST_F(VerifyTransition, AStoredRecordWithABadTransitionDoesNotLoad) {
  auto begun = begin(transition());
  ASSERT_TRUE(begun.ok()) << begun.error().text();
  json stored = json::parse(sql_text("SELECT checkpoint_json FROM session_compaction_maintenance"));
  // The stored member has the same content as the record's own JSON text. The comparison is on
  // parsed values, so it does not depend on member order.
  EXPECT_EQ(stored["contextTransition"], json::parse(transition().to_json_text()));
  for (const char* change : {"extra", "no native id", "unknown phase"}) {
    // Each round starts from the valid stored JSON, so exactly one defect is present at a time.
    json bad = stored;
    if (std::string(change) == "extra") bad["contextTransition"]["extra"] = true;
    if (std::string(change) == "no native id") bad["contextTransition"].erase("nativeSessionId");
    if (std::string(change) == "unknown phase") bad["contextTransition"]["phase"] = "done";
    // The JSON goes straight into a quoted SQL literal. That works because the test data holds no
    // single quote; a value with one would need escaping.
    sql("UPDATE session_compaction_maintenance SET checkpoint_json='" + dump_compact(bad) + "'");
    auto loaded = await(compaction_maintenance_state(db, "op1"));
    EXPECT_FALSE(loaded.ok()) << change;
  }
}

}  // namespace context_transition_record_test
}  // namespace corvane::services::compaction
