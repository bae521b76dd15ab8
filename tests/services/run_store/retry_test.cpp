// The automatic model policy, the retry offer and the retry decision, through a real database,
// and the whole life of a retried run.
#include "services/run_store/retry.h"

#include <limits>

#include "services/run_store/legs.h"
#include "services/run_store/run_test_util.h"
#include "services/run_store/terminal.h"

namespace corvane::services::run_store {
namespace {

// Whole texts, code and message together, because text_of returns the full error text and the
// tests compare it exactly. A lease with another instance id and a lease with another leg id both
// get this answer.
constexpr const char* kStaleInstance = "RUN_STALE_INSTANCE: 执行实例或传输段已更换";
// What the old leg's lease gets once a retry was accepted: the run waits in awaiting_retry with
// that leg ended, so neither a terminal report nor a new offer from it is taken.
constexpr const char* kHandoff = "RUN_HANDOFF: 当前执行正在交接";

// Folds success and failure into one string, so a call that should fail but succeeds shows up as
// "ok" in the comparison instead of reading an error that isn't there.
template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

ApiModel model(std::string id, std::string role, bool active, bool images) {
  ApiModel m;
  m.id = std::move(id);
  // Copied from m.id, not from the parameter, which has been moved from by now.
  m.name = m.id;
  m.routing_role = std::move(role);
  m.is_active = active;
  m.supports_images = images;
  return m;
}

// A: main, active, images; B: main, active; C: main, inactive, images; D: fast, active, images.
std::vector<ApiEndpoint> endpoints() {
  // Shares model A with e1 and adds an active main model Z. If the lookup mixed endpoints, Z would
  // turn up as a candidate for A on e1, and asking e1 for Z would succeed instead of giving
  // AUTO_MODEL_MISSING.
  ApiEndpoint other;
  other.id = "e0";
  other.models = {model("A", "main", true, true), model("Z", "main", true, true)};
  ApiEndpoint e;
  e.id = "e1";
  // For A without images only B is left: C is inactive and D has another role. For A with images B
  // drops out, C is still inactive, and D qualifies although its role is fast.
  e.models = {model("A", "main", true, true), model("B", "main", true, false),
              model("C", "main", false, true), model("D", "fast", true, true)};
  // Known but without models, which must give AUTO_MODEL_MISSING and not AUTO_ENDPOINT_MISSING.
  ApiEndpoint empty;
  empty.id = "e2";
  return {other, e, empty};
}

TEST(AutoCandidates, FollowRoleOrImagesAmongActiveModels) {
  struct Case {
    const char* name;
    std::string endpoint, model;
    bool images;
    std::string expected;  // candidates joined by ",", or the error
  };
  const std::vector<Case> cases = {
      {"same role, no images", "e1", "A", false, "B"},
      {"images: any role that reads images", "e1", "A", true, "D"},
      {"a lone role", "e1", "D", false, ""},
      {"selected model inactive", "e1", "C", false, "AUTO_MODEL_CAPABILITY_CHANGED"},
      {"selected model cannot read images", "e1", "B", true, "AUTO_MODEL_CAPABILITY_CHANGED"},
      {"model not on the endpoint", "e1", "Z", false, "AUTO_MODEL_MISSING"},
      {"endpoint without models", "e2", "A", false, "AUTO_MODEL_MISSING"},
      {"unknown endpoint", "e9", "A", false, "AUTO_ENDPOINT_MISSING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = resolve_auto_candidates(endpoints(), c.endpoint, c.model, c.images);
    if (!policy.ok()) {
      // A row that expects an error but gets a policy falls through and fails below, where its
      // joined ids are compared with the error code. The continue keeps a failed result from being
      // dereferenced.
      EXPECT_EQ(policy.error().text(), c.expected);
      continue;
    }
    std::string joined;
    // The comma goes in only once something was joined. An empty list gives "", which is the good
    // result of the lone role: D has no other fast model, and that is not an error.
    for (const std::string& id : policy->candidate_ids) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(joined, c.expected);
    EXPECT_EQ(policy->requires_images, c.images);
    // The role is that of the selected model, not of the candidates: A with images yields the fast
    // model D, yet the policy still says main.
    EXPECT_EQ(policy->routing_role, c.model == "D" ? "fast" : "main");
  }
}

// Only an array element that is an object with "type" equal to "image" counts. The match is
// case-sensitive, and any other shape of input means no images, not an error.
TEST(AutoCandidates, ImageInputsAreThoseWithAnImageBlock) {
  using nlohmann::json;
  // nlohmann::json turns a braced list of string-keyed pairs into an object, so the elements here
  // are {"type": "text"} and {"type": "image"}. One image block among others is enough.
  EXPECT_TRUE(input_requires_images(json::array({{{"type", "text"}}, {{"type", "image"}}})));
  EXPECT_FALSE(input_requires_images(json::array({{{"type", "text"}}, {{"type", "Image"}}})));
  // The first element is a bare string and the second has the word under another key, so neither
  // is an image block.
  EXPECT_FALSE(input_requires_images(json::array({json("image"), {{"kind", "image"}}})));
  // The right block, but not inside an array.
  EXPECT_FALSE(input_requires_images(json::object({{"type", "image"}})));
  EXPECT_FALSE(input_requires_images(json()));
}

TEST(RetryWording, TwoRefusalsAreExplainedForTheUser) {
  EXPECT_EQ(retry_refusal_for_user(Error("RUN_RETRY_NOT_PENDING", "")).text(),
            "RUN_RETRY_NOT_PENDING: 回退提议已结束或执行身份已更换");
  EXPECT_EQ(retry_refusal_for_user(Error("RUN_RETRY_DECISION_CONFLICT", "")).text(),
            "RUN_RETRY_DECISION_CONFLICT: 回退决定已处理");
  // Other codes pass through unchanged, with or without a message. An error with an empty message
  // prints as its bare code, with no colon.
  EXPECT_EQ(retry_refusal_for_user(Error("RUN_RETRY_BUSY", "")).text(), "RUN_RETRY_BUSY");
  EXPECT_EQ(retry_refusal_for_user(Error("RUN_STALE", "执行记录已更新")).text(),
            "RUN_STALE: 执行记录已更新");
}

// Each test stores a run built by auto_run, then drives it through offer and decide, which wait
// for the store's answer and return it. The lease passed in says who is asking; it has to match
// the run's last leg.
class RetryTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the session would be added to a fixture that failed to set up.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }

  // An automatic local run of s1 whose one leg went out, eligible for a retry offer, with the
  // policy of model A (candidate B).
  static RunCheckpoint auto_run(std::string run_id = "r1", std::string session = "s1") {
    // The one shape that earns an offer: automatic, running, last leg dispatched, and no output,
    // tool effect, blocker, recovery or earlier retry. Tests change a single field of it, so a
    // different answer can be traced to that field.
    RunCheckpoint r;
    r.run_id = run_id;
    r.session_id = std::move(session);
    r.input_id = "in-" + run_id;
    r.endpoint_id = "e1";
    // Equal to model_id at first. An accepted retry changes model_id alone, so the two then
    // differ.
    r.admission_model_id = "A";
    r.model_id = "A";
    r.auto_model = true;
    r.phase = RunPhase::running;
    RunLeg leg;
    leg.leg_id = "leg-" + run_id;
    leg.instance_id = "inst-1";
    leg.model_id = "A";
    leg.dispatched = true;
    r.legs.push_back(leg);
    r.result_message_ids = {"msg-" + run_id};
    r.auto_policy = RunAutoPolicy{{"B"}, "main", false};
    return r;
  }

  // A run of its own session, so several open runs can coexist in one test.
  RunCheckpoint fresh(int n, const char* prefix) {
    // With prefix "o" and n = 3 this makes session "os3" and run "o3", and the leg, input and
    // message ids follow from the run id, so rows of one table never collide.
    std::string session = std::string(prefix) + "s" + std::to_string(n);
    add_session(session, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    return auto_run(std::string(prefix) + std::to_string(n), session);
  }
  void bind_steering(const RunCheckpoint& r) {
    // The row names the run in run_id, so callers insert the run first. Its status is delivered on
    // purpose: a steering input rules out a repeat even after it has been settled.
    sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json, purpose) "
        "VALUES ('steer-" +
        r.run_id + "', '" + r.session_id + "', 'delivered', '" + r.run_id + "', '{}', 'steering')");
  }
  Result<RunCheckpoint> offer(const RunLease& l) {
    return await(set_run_retry_offer(db, l, RunTransitionHooks{}));
  }
  // A candidate id accepts the retry with that model; nullopt declines it. The endpoint defaults
  // to the one auto_run stores in the run.
  Result<RunCheckpoint> decide(const RunLease& l, std::optional<std::string> candidate,
                               std::string endpoint = "e1") {
    return await(decide_run_retry(db, l, std::move(endpoint), std::move(candidate)));
  }
};

TEST_F(RetryTest, CandidatesAreResolvedFromTheStoredEndpoints) {
  // Element 1 is e1, the only endpoint saved here, so the stored lookup must give the same policy
  // as the in-memory one and e9 must be missing.
  ApiEndpoint e = endpoints()[1];
  e.name = "main";
  e.url = "https://api.example.com";
  e.api_key = "cvenc:v1:AAAA";
  ASSERT_TRUE(await(db->save_endpoint(e)).ok());
  auto policy = await(resolve_auto_candidates(db, "e1", "A", false));
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_EQ(*policy, (RunAutoPolicy{{"B"}, "main", false}));
  EXPECT_EQ(text_of(await(resolve_auto_candidates(db, "e9", "A", false))), "AUTO_ENDPOINT_MISSING");
}

// ---- auto policy -------------------------------------------------------------------------------

TEST_F(RetryTest, PolicyIsSetOnceBeforeTheFirstDispatch) {
  // Takes back what auto_run set up: no policy, no legs and still preparing. In this state a
  // policy can still be set.
  RunCheckpoint r = auto_run();
  r.auto_policy.reset();
  r.phase = RunPhase::preparing;
  r.legs.clear();
  insert(r);
  const RunAutoPolicy policy{{"B", "D"}, "main", false};
  auto set = await(set_run_auto_policy(db, "r1", policy));
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->auto_policy, policy);
  EXPECT_EQ(set->revision, 1u);
  // The same policy again succeeds without a write, so the revision stays at 1. That lets a caller
  // repeat the call when it doesn't know whether the first one arrived.
  auto again = await(set_run_auto_policy(db, "r1", policy));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->revision, 1u);

  // Each entry differs from the stored policy in one respect: the order of candidates, their
  // number, the role, the image flag. Order counts, so {"D", "B"} is not the same policy as {"B",
  // "D"}.
  const std::vector<RunAutoPolicy> conflicting = {{{"D", "B"}, "main", false},
                                                  {{"B"}, "main", false},
                                                  {{"B", "D"}, "fast", false},
                                                  {{"B", "D"}, "main", true}};
  for (const RunAutoPolicy& other : conflicting) {
    EXPECT_EQ(text_of(await(set_run_auto_policy(db, "r1", other))), "RUN_AUTO_POLICY_CONFLICT");
  }
  // Still 1 after four refusals, so none of them wrote anything.
  EXPECT_EQ(load("r1").revision, 1u);
}

TEST_F(RetryTest, PolicyIsSealedOnceAnythingHappened) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&);
  };
  // The first row keeps the dispatched leg that auto_run made. The others clear that flag, since
  // otherwise the dispatched leg alone would explain the refusal and their own reason would go
  // unchecked.
  const std::vector<Case> cases = {
      {"a leg went out", [](RunCheckpoint&) {}},
      {"not automatic",
       [](RunCheckpoint& r) {
         r.auto_model = false;
         r.legs.back().dispatched = false;
       }},
      {"ended",
       [](RunCheckpoint& r) {
         r.legs.back().dispatched = false;
         r.terminal = RunTerminal{"t1", RunTerminalReason::error};
       }},
      {"retried",
       [](RunCheckpoint& r) {
         r.legs.back().dispatched = false;
         r.retry_used = true;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = fresh(++n, "p");
    r.auto_policy.reset();
    c.shape(r);
    insert(r);
    EXPECT_EQ(
        text_of(await(set_run_auto_policy(db, r.run_id, RunAutoPolicy{{"B"}, "main", false}))),
        "RUN_AUTO_POLICY_SEALED");
    // Compares the whole checkpoint, so a refusal that still raised the revision would fail here.
    EXPECT_EQ(load(r.run_id), r);
  }
}

// ---- retry offer -------------------------------------------------------------------------------

TEST_F(RetryTest, OfferOnlyWhenARepeatCannotDuplicateAnything) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&);
    bool steering;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"quiet failed first dispatch", [](RunCheckpoint&) {}, false, true},
      {"a steering input was bound", [](RunCheckpoint&) {}, true, false},
      {"not automatic", [](RunCheckpoint& r) { r.auto_model = false; }, false, false},
      {"already retried", [](RunCheckpoint& r) { r.retry_used = true; }, false, false},
      {"under recovery", [](RunCheckpoint& r) { r.recovery_pending = true; }, false, false},
      {"an open interaction", [](RunCheckpoint& r) { r.blockers = {RunBlockerKind::reload}; },
       false, false},
      {"output produced", [](RunCheckpoint& r) { r.has_output = true; }, false, false},
      {"a tool had effects", [](RunCheckpoint& r) { r.has_tool_effects = true; }, false, false},
      {"the last leg never went out", [](RunCheckpoint& r) { r.legs.back().dispatched = false; },
       false, false},
      {"already finalizing",
       [](RunCheckpoint& r) {
         // A run that already has its terminal gets a plain "no offer" from its own lease, not a
         // refusal.
         r.phase = RunPhase::finalizing;
         r.terminal = RunTerminal{"t1", RunTerminalReason::error};
       },
       false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = fresh(++n, "o");
    // Stores the opposite of what is expected, so each row forces a write and the revision must go
    // from 0 to 1. If the stored value were already right, the offer would not be rewritten and
    // the revision would stay at 0.
    r.retry_offer = !c.offered;  // the stored offer is recomputed either way
    c.shape(r);
    insert(r);
    if (c.steering) bind_steering(r);
    auto got = offer(lease_of(r));
    // Being ineligible is an answer, not an error: the call succeeds and the offer is false.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->retry_offer, c.offered);
    EXPECT_EQ(load(r.run_id).retry_offer, c.offered);
    EXPECT_EQ(got->revision, 1u);
    // Nothing else of the run changes.
    RunCheckpoint expected = r;
    // The expected value starts from the run after shape changed it, so the comparison also
    // catches a recomputation that resets one of the fields it only has to read.
    expected.retry_offer = c.offered;
    expected.revision = 1;
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(RetryTest, OfferNeedsTheCurrentOwner) {
  RunCheckpoint r = auto_run();
  insert(r);
  RunLease other = lease_of(r);
  // Run and leg still match; only the instance differs, and that alone is enough to be refused.
  other.instance_id = "inst-2";
  EXPECT_EQ(text_of(offer(other)), kStaleInstance);
  auto same = offer(lease_of(r));
  ASSERT_TRUE(same.ok());
  auto again = offer(lease_of(r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, same->revision) << "an unchanged offer is not rewritten";
}

// ---- retry decision ----------------------------------------------------------------------------

TEST_F(RetryTest, DecisionRefusalsLeaveTheOfferInPlace) {
  // shape gets the lease as well as the run, because a stale lease is a fault of the caller and
  // not of the stored state.
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&, RunLease&);
    std::optional<std::string> candidate;
    std::string endpoint;
    bool steering;
    std::string expected;
  };
  // The first row is wrong twice, with another endpoint and an old leg. It gets the endpoint
  // error, which fixes the order: endpoint first, then lease.
  const std::vector<Case> cases = {
      {"other endpoint, even with a stale lease",
       [](RunCheckpoint&, RunLease& l) { l.leg_id = "old"; }, "B", "e2", false,
       "RUN_RETRY_ENDPOINT_CHANGED"},
      {"stale lease", [](RunCheckpoint&, RunLease& l) { l.leg_id = "old"; }, "B", "e1", false,
       kStaleInstance},
      {"no offer", [](RunCheckpoint& r, RunLease&) { r.retry_offer = false; }, "B", "e1", false,
       "RUN_RETRY_NOT_PENDING"},
      {"no offer, declining", [](RunCheckpoint& r, RunLease&) { r.retry_offer = false; },
       std::nullopt, "e1", false, "RUN_RETRY_NOT_PENDING"},
      {"under recovery", [](RunCheckpoint& r, RunLease&) { r.recovery_pending = true; }, "B", "e1",
       false, "RUN_RETRY_NOT_PENDING"},
      {"already retried", [](RunCheckpoint& r, RunLease&) { r.retry_used = true; }, "B", "e1",
       false, "RUN_RETRY_NOT_PENDING"},
      {"not automatic", [](RunCheckpoint& r, RunLease&) { r.auto_model = false; }, "B", "e1", false,
       "RUN_RETRY_NOT_PENDING"},
      {"a steering input arrived", [](RunCheckpoint&, RunLease&) {}, "B", "e1", true,
       "RUN_RETRY_BUSY"},
      {"output arrived", [](RunCheckpoint& r, RunLease&) { r.has_output = true; }, "B", "e1", false,
       "RUN_RETRY_BUSY"},
      {"a tool had effects", [](RunCheckpoint& r, RunLease&) { r.has_tool_effects = true; }, "B",
       "e1", false, "RUN_RETRY_BUSY"},
      {"a blocker opened",
       [](RunCheckpoint& r, RunLease&) { r.blockers = {RunBlockerKind::question}; }, "B", "e1",
       false, "RUN_RETRY_BUSY"},
      {"the current model", [](RunCheckpoint&, RunLease&) {}, "A", "e1", false,
       "RUN_RETRY_CANDIDATE_CHANGED"},
      {"a model outside the policy", [](RunCheckpoint&, RunLease&) {}, "D", "e1", false,
       "RUN_RETRY_CANDIDATE_CHANGED"},
      {"no policy", [](RunCheckpoint& r, RunLease&) { r.auto_policy.reset(); }, "B", "e1", false,
       "RUN_RETRY_CANDIDATE_CHANGED"},
      {"the current model listed in the policy",
       [](RunCheckpoint& r, RunLease&) {
         // Being listed is not enough. A is the model the run is on now, so it is refused as its
         // own replacement even when the policy names it.
         r.auto_policy->candidate_ids = {"A", "B"};
       },
       "A", "e1", false, "RUN_RETRY_CANDIDATE_CHANGED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = fresh(++n, "d");
    // Offer and lease are set before shape runs, so a row can withdraw the offer or make the lease
    // stale. Otherwise these lines would overwrite the row's change.
    r.retry_offer = true;
    RunLease l = lease_of(r);
    c.shape(r, l);
    insert(r);
    if (c.steering) bind_steering(r);
    EXPECT_EQ(text_of(decide(l, c.candidate, c.endpoint)), c.expected);
    // The run must be exactly as inserted, offer and revision included, so the user can still
    // decide after a refused attempt.
    EXPECT_EQ(load(r.run_id), r);
  }
}

TEST_F(RetryTest, RetryIsDecidedOnceAndHandsTheRunOver) {
  RunCheckpoint r = auto_run();
  r.retry_offer = true;
  insert(r);
  auto decided = decide(lease_of(r), "B");
  ASSERT_TRUE(decided.ok()) << decided.error().text();
  EXPECT_EQ(decided->phase, RunPhase::awaiting_retry);
  // The run now belongs to the chosen model, while the model it was admitted with stays on record.
  EXPECT_EQ(decided->model_id, "B");
  EXPECT_EQ(decided->admission_model_id, "A");
  EXPECT_TRUE(decided->retry_used);
  EXPECT_FALSE(decided->retry_offer);
  EXPECT_TRUE(decided->legs.back().ended);
  // The leg has ended but the run has not: a terminal here would close a turn that is about to go
  // out again.
  EXPECT_FALSE(decided->terminal.has_value());
  // The decision keeps the lease along with the choice. Both are needed to tell a repeated request
  // from a different one.
  EXPECT_EQ(decided->retry_decision, (RunRetryDecision{lease_of(r), "B"}));
  EXPECT_EQ(decided->revision, 1u);

  // The same lease and choice return the stored result without a second write, though the offer is
  // gone and the leg has ended. A lost reply can therefore be asked for again.
  auto repeat = decide(lease_of(r), "B");
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_EQ(*repeat, *decided);
  // The other choice conflicts, and so does the same choice from another leg on the next line.
  EXPECT_EQ(text_of(decide(lease_of(r), std::nullopt)), "RUN_RETRY_DECISION_CONFLICT");
  EXPECT_EQ(text_of(decide(RunLease{"r1", "leg-x", "inst-1"}, "B")), "RUN_RETRY_DECISION_CONFLICT");

  // Nothing of the old leg can change the run while it awaits its retry.
  EXPECT_EQ(text_of(await(record_run_terminal(db, lease_of(r), "t1", RunTerminalReason::error,
                                              false, RunTransitionHooks{}))),
            kHandoff);
  EXPECT_EQ(text_of(offer(lease_of(r))), kHandoff);
  // Neither the terminal report nor the offer may leave a trace, or the coming dispatch would find
  // another revision than the one decided.
  EXPECT_EQ(load("r1"), *decided);
}

TEST_F(RetryTest, DecliningEndsTheRunAsAFailedTurn) {
  RunCheckpoint r = auto_run();
  r.retry_offer = true;
  insert(r);
  auto declined = decide(lease_of(r), std::nullopt);
  ASSERT_TRUE(declined.ok()) << declined.error().text();
  EXPECT_EQ(declined->phase, RunPhase::finalizing);
  ASSERT_TRUE(declined->terminal.has_value());
  EXPECT_EQ(declined->terminal->reason, RunTerminalReason::error);
  // The caller passes no event id, so the decline makes one itself.
  EXPECT_EQ(declined->terminal->event_id.size(), 36u);
  // Declining does not use up the retry; only an accepted candidate sets this flag.
  EXPECT_FALSE(declined->retry_used);
  EXPECT_FALSE(declined->retry_offer);
  EXPECT_EQ(declined->model_id, "A");
  EXPECT_EQ(declined->retry_decision, (RunRetryDecision{lease_of(r), std::nullopt}));

  auto repeat = decide(lease_of(r), std::nullopt);
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  // Equality covers the terminal's event id, so a repeat that made a new id would fail.
  EXPECT_EQ(*repeat, *declined) << "the same decline keeps its terminal event";
  EXPECT_EQ(text_of(decide(lease_of(r), "B")), "RUN_RETRY_DECISION_CONFLICT");
}

// A decline is an abnormal end like any other: the run's queue input records what went out,
// its steering inputs are settled and the queue waits for the user with the terminal reason.
TEST_F(RetryTest, DecliningBringsTheSessionInputsInLine) {
  RunCheckpoint r = auto_run();
  r.retry_offer = true;
  insert(r);
  // Stored as not dispatched although auto_run's leg went out. The decline has to correct that to
  // 1, while the status stays dispatching because the run is finalizing and not yet closed.
  sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, dispatched, draft_json) "
      "VALUES ('in-r1', 's1', 'dispatching', 'r1', 0, "
      "'{\"inputId\":\"in-r1\",\"sessionId\":\"s1\",\"content\":\"hi\",\"config\":{}}')");
  // Never sent, so the end of the run cancels it instead of marking its delivery unknown.
  sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json, purpose) "
      "VALUES ('steer-r1', 's1', 'pending', 'r1', '{}', 'steering')");
  auto declined = decide(lease_of(r), std::nullopt);
  ASSERT_TRUE(declined.ok()) << declined.error().text();
  EXPECT_EQ(sql_text("SELECT status || '/' || dispatched FROM session_inputs WHERE "
                     "input_id='in-r1'"),
            "dispatching/1");
  EXPECT_EQ(sql_text("SELECT status FROM session_inputs WHERE input_id='steer-r1'"), "cancelled");
  EXPECT_EQ(pause_state(), "1:error");
}

// running -> awaiting_retry -> running -> finalizing -> closed, retried at most once.
TEST_F(RetryTest, RetriedRunLivesOnANewLegAndIsNotRetriedAgain) {
  RunCheckpoint r = auto_run();
  insert(r);
  RunStore store(db, RunTransitionHooks{});
  auto offered = offer(lease_of(r));
  ASSERT_TRUE(offered.ok() && offered->retry_offer);
  auto decided = decide(lease_of(r), "B");
  ASSERT_TRUE(decided.ok()) << decided.error().text();

  // Passes the revision the decision returned, so the dispatch continues from exactly that state.
  auto second = await(dispatch_run_leg(store, "r1", decided->revision, "inst-2"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->phase, RunPhase::running);
  EXPECT_EQ(second->legs.size(), 2u);
  EXPECT_EQ(second->legs.back().model_id, "B");
  // The lease must come from the new checkpoint: the dispatch added a leg and the run now belongs
  // to inst-2, so the old lease no longer fits.
  const RunLease next = lease_of(*second);
  ASSERT_TRUE(await(advance_run_step(store, next)).ok());

  // The second dispatch fails the same quiet way: no second offer, no second decision.
  auto again = offer(next);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The new leg is as quiet as the first one was, so it is retry_used that keeps the offer away.
  EXPECT_FALSE(again->retry_offer);
  // A recorded decision is compared before the missing offer is looked at, so the answer is a
  // conflict and not RUN_RETRY_NOT_PENDING.
  EXPECT_EQ(text_of(decide(next, "A")), "RUN_RETRY_DECISION_CONFLICT");

  auto ended = await(
      record_run_terminal(db, next, "t2", RunTerminalReason::error, false, RunTransitionHooks{}));
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(ended->phase, RunPhase::finalizing);
  // Closing names the same terminal event, "t2", that was recorded just above.
  auto closed = await(finalize_run(db, next, "t2", RunTransitionHooks{}));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  EXPECT_TRUE(closed->retry_used);
  // Covers both legs: the decision ended the first, the end of the run the second.
  for (const RunLeg& leg : closed->legs) EXPECT_TRUE(leg.ended);
}

TEST_F(RetryTest, DecisionAtTheRevisionLimitIsRefused) {
  RunCheckpoint r = auto_run();
  r.retry_offer = true;
  // The field is unsigned 64-bit, but the limit is the signed maximum, 9223372036854775807. One
  // more would not fit a signed integer, so the decision is refused before anything is written.
  r.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  insert(r);
  EXPECT_EQ(text_of(decide(lease_of(r), "B")), "RUN_REVISION_OVERFLOW");
  EXPECT_EQ(load("r1"), r);
}

}  // namespace
}  // namespace corvane::services::run_store
