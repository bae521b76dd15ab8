// Steering end to end: the steering commands of the real dispatcher against a real database file
// and the ACP test agent as a real child, in the Corvane form (a further session/prompt with the
// agent's acknowledgement and steering boundaries), in the installed agent's form (its recorded
// initialize answer and `_session/steering`), and with an agent that offers neither.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "agent_turn_fixture.h"
#include "chat/steering/steer_into_run.h"
#include "core/runtime.h"
#include "support/steering_agent.h"
#include "services/db/sqlite.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace steering_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTurn = "d0d0d0d0-0000-4000-8000-000000000000";
constexpr const char* kS1 = "5e5e5e5e-0000-4000-8000-000000000001";
constexpr const char* kS2 = "5e5e5e5e-0000-4000-8000-000000000002";

using corvane::test::gateway_auth;
json corvane_init() { return corvane::test::corvane_steering_init(); }

// An agent that confirms queued inputs but takes nothing into a running turn.
json plain_init() {
  return {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities", {{"loadSession", true}, {"_meta", {{"corvaneInputAck", {{"v", 1}}}}}}},
            {"authMethods", gateway_auth()}}}};
}

json boundary(int n, const std::string& kind, std::optional<int> next = std::nullopt, const char* stop = "end_turn") {
  return corvane::test::steering_boundary(n, kind, next, stop);
}

// The same answer, once the client's session/cancel has arrived.
json after_cancel(json answer) {
  answer["awaitCancels"] = 1;
  return answer;
}

// The installed agent's recorded `_session/steering` exchange.
json recorded_steering() {
  std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/steering.json");
  json recorded = json::parse(in, nullptr, false);
  EXPECT_TRUE(recorded.is_object()) << "the recorded steering exchange is unreadable";
  return recorded;
}
// Its answer of `kind` ("injected" or "promptRequired") as the test agent's steering answer.
json recorded_answer(const std::string& kind) {
  return json::array({json::array({{{"result", recorded_steering()[kind]["answer"]}}})});
}

class Steering : public test::AgentTurnTest {
 protected:
  std::string query(const std::string& text) {
    auto job = [text](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(text, {}, [](const services::db::Row& r) { return r.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("");
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : "";
  }
  std::string input_row(const std::string& id) {
    return query("SELECT status||'/'||dispatched||'/'||reviewed||'/'||purpose FROM session_inputs WHERE input_id='" +
                 id + "'");
  }
  // The run of the direct turn once it runs and the runtime reports steering (or not) as asked.
  std::string running_run() {
    std::string run;
    EXPECT_TRUE(eventually([&] {
      run = query(std::string("SELECT run_id FROM session_run_checkpoints WHERE input_id='") + kTurn +
                  "' AND phase='running'");
      return !run.empty() && !received("session/prompt").empty();
    })) << "the first turn never ran";
    return run;
  }
  bool supported() {
    auto s = call("chat_steering_supported", {{"session_id", "s1"}});
    return s.ok() && s->is_boolean() && s->get<bool>();
  }
  Result<json> steer(const std::string& run, const std::string& id, const std::string& text) {
    return call("chat_steer", {{"expected_run_id", run}, {"request", request(id, text)}});
  }
  // The session's queue-write registration (or a recovery claim) is held.
  bool write_held() {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).has_session("s1");
  }
  std::size_t steering_events() const { return events_->payloads("chat://steering").size(); }
  std::size_t legs(const std::string& run) {
    auto n = query("SELECT json_array_length(checkpoint_json,'$.legs')||'' FROM session_run_checkpoints WHERE run_id='" +
                   run + "'");
    return n.empty() ? 0 : std::stoul(n);
  }
};

// The Corvane form: the steering prompt goes out as a further session/prompt only once its row is
// dispatching, the agent's acknowledgement delivers it into a new leg, and the turn completes once.
TEST_F(Steering, ACorvaneAgentTakesTheInputIntoTheHeldTurn) {
  agent({{"prompts",
          {{{{"awaitPrompt", 2}}, boundary(1, "handoff", 2)},
           {{{"hold", {{"file", hold_.string()}}}}, {{"inputAck", "$prompt[2].inputId"}}, {{"text", "steered"}},
            boundary(2, "final")}}}},
        corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));

  auto steered = steer(run, kS1, "also this");
  ASSERT_TRUE(steered.ok()) << error_of(steered);
  ASSERT_EQ((*steered)["inputs"].size(), 1u);
  EXPECT_EQ((*steered)["inputs"][0]["draft"]["content"], "also this");
  EXPECT_EQ((*steered)["run"]["runId"], run);

  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 2; }));
  // The agent holds its acknowledgement: the row was dispatching before the line went out.
  EXPECT_EQ(input_row(kS1), "dispatching/1/0/steering");
  const json second = received("session/prompt")[1]["params"];
  EXPECT_EQ(second["prompt"], json::parse(R"([{"type":"text","text":"also this"}])"));
  EXPECT_EQ(second["_meta"]["corvaneInput"], json::parse(std::string(R"({"v":1,"id":")") + kS1 + R"(","retry":false})"));
  const json trace = second["_meta"]["corvaneTrace"];
  EXPECT_EQ(trace["v"], 1);
  EXPECT_EQ(trace["stepNo"], 1);
  EXPECT_TRUE(trace["turnId"].is_string());

  std::ofstream(hold_) << "go";
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "delivered/1/0/steering"; })) << input_row(kS1);
  EXPECT_EQ(query(std::string("SELECT content FROM messages WHERE id='") + kS1 + "'"), "also this");
  EXPECT_EQ(legs(run), 2u);
  EXPECT_EQ(finish_turn(kTurn), "closed");
  EXPECT_EQ(completions().size(), 1u);
  // The view went out after each change: registered, dispatched, delivered.
  std::vector<std::string> statuses;
  for (const json& v : events_->payloads("chat://steering"))
    if (!v["inputs"].empty()) statuses.push_back(v["inputs"][0]["status"].get<std::string>());
  EXPECT_EQ(statuses.front(), "pending");
  EXPECT_EQ(statuses.back(), "delivered");
}

// Neither form: the support query says no, and a steer anyway stores nothing and tells nothing.
TEST_F(Steering, AnAgentWithoutSteeringIsRefusedBeforeAnythingIsStored) {
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, {{"stopReason", "end_turn"}}}}}}, plain_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  EXPECT_FALSE(supported());
  EXPECT_EQ(error_of(steer(run, kS1, "more")), "STEER_UNSUPPORTED: 当前运行时不支持可靠引导");
  EXPECT_EQ(input_row(kS1), "");
  EXPECT_EQ(steering_events(), 0u);
  // The queue-write registration was never taken: a queue write goes through at once.
  EXPECT_TRUE(call("chat_queue_enqueue", {{"request", request(kS2, "queued")}}).ok());
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn(kTurn), "closed");
  // The queued input may already be on its own turn; the held run completed once.
  std::size_t of_run = 0;
  for (const json& c : completions())
    if (c.dump().find(run) != std::string::npos) ++of_run;
  EXPECT_EQ(of_run, 1u);
}

// The installed agent's form: "injected" is its acknowledgement; the turn runs on in one request.
TEST_F(Steering, TheInstalledAgentsFormInjectsIntoTheRunningTurn) {
  agent({{"prompts", {{{{"awaitSteer", 1}}, {{"text", "after the steer"}}, {{"stopReason", "end_turn"}}}}},
         {"sessionSteering", recorded_answer("injected")}},
        installed_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_TRUE(steer(run, kS1, "also this").ok());
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "delivered/1/0/steering"; })) << input_row(kS1);
  const auto steers = received("_session/steering");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["params"]["prompt"], json::parse(R"([{"type":"text","text":"also this"}])"));
  // The request has the recorded form: the same keys, the same `_meta`.
  const json recorded = recorded_steering()["injected"]["request"];
  EXPECT_EQ(steers[0]["params"]["_meta"], recorded["_meta"]);
  for (auto it = recorded.begin(); it != recorded.end(); ++it) EXPECT_TRUE(steers[0]["params"].contains(it.key()));
  EXPECT_EQ(steers[0]["params"]["sessionId"], received("session/prompt")[0]["params"]["sessionId"]);
  EXPECT_EQ(legs(run), 2u);
  EXPECT_EQ(received("session/prompt").size(), 1u);
  EXPECT_EQ(finish_turn(kTurn), "closed");
}

// "promptRequired": the agent's turn had ended; the input is not delivered but heads the queue and,
// the queue being empty otherwise, goes out as the next prompt once the run has closed.
TEST_F(Steering, AnInputTheInstalledAgentLeavesToTheClientIsSentAsTheNextPrompt) {
  agent({{"prompts", {{{{"awaitSteer", 1}}, {{"stopReason", "end_turn"}}}}},
         {"sessionSteering", recorded_answer("promptRequired")}},
        installed_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_TRUE(steer(run, kS1, "also this").ok());
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "pending/0/0/queue"; })) << input_row(kS1);
  EXPECT_EQ(legs(run), 1u);
  EXPECT_EQ(finish_turn(kTurn), "closed");
  EXPECT_EQ(finish_turn(kS1), "closed");
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first turn", "also this"}));
  EXPECT_EQ(input_row(kS1), "delivered/1/0/queue");
}

// A stop before the acknowledgement: the run ends with the input unclear; the session takes no new
// prompt until the user has reviewed it.
TEST_F(Steering, AStopBeforeTheAcknowledgementLeavesTheInputForReview) {
  agent({{"prompts",
          {{{{"awaitPrompt", 2}}, after_cancel(boundary(1, "final", std::nullopt, "cancelled"))},
           {after_cancel(boundary(2, "cancelled_pending", std::nullopt, "cancelled"))}}}},
        corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_TRUE(steer(run, kS1, "also this").ok());
  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 2; }));
  ASSERT_TRUE(call("chat_stop", {{"session_id", "s1"}, {"input_id", kTurn}}).ok());
  // (That the stop itself leaves the row to the run's end is the store's test: here the agent
  // answers the cancel at once, so the run may already have ended.)
  EXPECT_EQ(finish_turn(kTurn), "closed");
  EXPECT_EQ(input_row(kS1), "delivery_unknown/1/0/steering");
  EXPECT_EQ(query("SELECT queue_pause_reason FROM sessions WHERE id='s1'"), "steering_delivery_unconfirmed");

  const char* next = "d0d0d0d0-0000-4000-8000-000000000009";
  EXPECT_EQ(error_of(try_send_direct(next, "next")), "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导");
  auto unresolved = call("chat_steering_unresolved", {{"session_id", "s1"}});
  ASSERT_TRUE(unresolved.ok());
  ASSERT_EQ(unresolved->size(), 1u);
  const json input = (*unresolved)[0]["inputs"][0];
  const std::size_t before = steering_events();
  auto reviewed = call("chat_steering_review",
                       {{"session_id", "s1"}, {"run_id", run}, {"input_id", kS1}, {"revision", input["revision"]}});
  ASSERT_TRUE(reviewed.ok()) << error_of(reviewed);
  EXPECT_EQ(steering_events(), before + 1);
  EXPECT_TRUE((*call("chat_steering_unresolved", {{"session_id", "s1"}})).empty());
  EXPECT_NE(error_of(try_send_direct(next, "next")), "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导");
}

// The connection goes away between the input's registration and its hand-over: the steer is held
// just after it announced the stored input, the agent dies meanwhile, and the hand-over then finds
// no turn to take it. The worker records the lost turn's end first (it does so before the pool
// stops offering steering), which settles the still pending input as the end of a run settles
// it; the failed hand-over then finds it settled and answers that view. Nothing was sent, the
// text is kept, the queue is paused and the input waits for the user's review.
TEST_F(Steering, AConnectionLostBeforeTheHandOverCancelsTheInputAndPausesTheQueue) {
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, {{"crash", true}}}}}}, corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));

  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> held{false};
  events_->on_emit_text([&held, resumed](std::string_view event, std::string_view) {
    if (event == "chat://steering" && !held.exchange(true)) resumed.wait();
  });
  Result<json> answer = Error::plain("no answer");
  std::thread steering([&] { answer = steer(run, kS1, "also this"); });
  // Lets the steer go and waits for it however the test ends.
  struct Join {
    std::promise<void>& resume;
    std::thread& t;
    bool released = false;
    void release() {
      if (!released) resume.set_value();
      released = true;
      if (t.joinable()) t.join();
    }
    ~Join() { release(); }
  } join{resume, steering};

  ASSERT_TRUE(eventually([&] { return held.load(); })) << "the steer never announced its input";
  EXPECT_EQ(input_row(kS1), "pending/0/0/steering");
  std::ofstream(hold_) << "go";  // the agent is killed
  ASSERT_TRUE(eventually([&] { return !supported(); })) << "the pool still offers steering";
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "cancelled/0/0/steering"; })) << input_row(kS1);
  join.release();
  events_->on_emit_text(nullptr);

  ASSERT_TRUE(answer.ok()) << error_of(answer);
  ASSERT_EQ((*answer)["inputs"].size(), 1u);
  EXPECT_EQ((*answer)["inputs"][0]["status"], "cancelled");
  EXPECT_EQ(input_row(kS1), "cancelled/0/0/steering");
  EXPECT_EQ(query("SELECT queue_pause_reason FROM sessions WHERE id='s1'"), "steering_delivery_unconfirmed");
  EXPECT_EQ(query(std::string("SELECT json_extract(draft_json,'$.content') FROM session_inputs WHERE input_id='") +
                  kS1 + "'"),
            "also this");
  EXPECT_EQ(query(std::string("SELECT id FROM messages WHERE id='") + kS1 + "'"), "");
  EXPECT_TRUE(received("session/prompt").size() == 1u) << "the input reached the agent";
  EXPECT_FALSE(write_held());

  std::vector<std::string> statuses;
  for (const json& v : events_->payloads("chat://steering"))
    for (const json& in : v["inputs"])
      if (in["draft"].value("inputId", "") == kS1) statuses.push_back(in["status"].get<std::string>());
  // Stored, settled by the run's end, and the failed hand-over's answer; never sent.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "cancelled", "cancelled"}));

  auto unresolved = call("chat_steering_unresolved", {{"session_id", "s1"}});
  ASSERT_TRUE(unresolved.ok()) << error_of(unresolved);
  ASSERT_EQ(unresolved->size(), 1u);
  EXPECT_EQ((*unresolved)[0]["inputs"][0]["draft"]["inputId"], kS1);
}

// The management commands with their exact texts: one chat://steering after each committed
// change, none after a refusal.
TEST_F(Steering, ListCancelAndReviewAnswerWithTheirTextsAndPublishOnlyWhatCommitted) {
  const json hold = {{"hold", {{"file", hold_.string()}}}};
  agent({{"prompts",
          {{hold, boundary(1, "handoff", 2)}, {hold, {{"inputAck", "$prompt[2].inputId"}}, boundary(2, "final")}}}},
        corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_TRUE(steer(run, kS1, "one").ok());
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "dispatching/1/0/steering"; }));

  EXPECT_EQ(error_of(call("chat_steering_list", {{"session_id", "s2"}, {"run_id", run}})),
            "STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询");
  EXPECT_EQ(error_of(call("chat_steering_list", {{"session_id", "s1"}, {"run_id", "no-such-run"}})),
            "STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询");
  auto listed = call("chat_steering_list", {{"session_id", "s1"}, {"run_id", run}});
  ASSERT_TRUE(listed.ok());
  const json in = (*listed)["inputs"][0];

  // The view of the hand-over goes out after the row changed: count from there.
  ASSERT_TRUE(eventually([&] {
    const auto views = events_->payloads("chat://steering");
    return !views.empty() && !views.back()["inputs"].empty() && views.back()["inputs"][0]["status"] == "dispatching";
  }));
  const std::size_t before = steering_events();
  EXPECT_EQ(error_of(call("chat_steering_cancel",
                          {{"session_id", "s1"}, {"run_id", run}, {"input_id", kS1}, {"revision", in["revision"]}})),
            "STEER_ALREADY_DISPATCHED: 引导已开始交付，不能单独撤销；可结束原回合后核对");
  EXPECT_EQ(error_of(call("chat_steering_review",
                          {{"session_id", "s1"}, {"run_id", run}, {"input_id", kS1}, {"revision", in["revision"]}})),
            "STEER_RECOVERY_REQUIRED: 请先结束原回合的恢复核对");
  EXPECT_FALSE(call("chat_steering_cancel", {{"session_id", "s1"}, {"run_id", run}, {"input_id", kS1}, {"revision", -1}})
                   .ok());
  EXPECT_EQ(steering_events(), before);
  EXPECT_TRUE((*call("chat_steering_unresolved", {{"session_id", "s1"}})).empty());
  // A repeat of the same steer answers the stored view without a second hand-over.
  auto again = steer(run, kS1, "one");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(error_of(steer(run, kS1, "other")), "STEER_INPUT_CONFLICT: 输入身份已绑定其他内容或配置");
  EXPECT_EQ(steering_events(), before);

  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 2; }));
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn(kTurn), "closed");
  EXPECT_EQ(received("session/prompt").size(), 2u);
}

// A queued input taken into the running turn: its revision is checked, it leaves the queue (and
// the queue's view goes out), and a repeat answers the run's view.
TEST_F(Steering, AQueuedInputIsTakenIntoTheRunningTurn) {
  const json hold = {{"hold", {{"file", hold_.string()}}}};
  agent({{"prompts",
          {{hold, boundary(1, "handoff", 2)}, {{{"inputAck", "$prompt[2].inputId"}}, boundary(2, "final")}}}},
        corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_TRUE(call("chat_queue_enqueue", {{"request", request(kS1, "queued first")}}).ok());
  auto steer_queued = [&](const char* id, int revision) {
    return call("chat_steer_queued",
                {{"session_id", "s1"}, {"expected_run_id", run}, {"input_id", id}, {"revision", revision}});
  };
  EXPECT_EQ(error_of(steer_queued(kS2, 0)), "STEER_QUEUE_MISSING: 待发输入已变化，请重新查看");
  EXPECT_EQ(error_of(steer_queued(kS1, 1)), "STEER_QUEUE_STALE: 待发输入已变化，请重新查看");
  const std::size_t queue_events = events_->payloads("chat://queue").size();
  auto taken = steer_queued(kS1, 0);
  ASSERT_TRUE(taken.ok()) << error_of(taken);
  EXPECT_EQ((*taken)["inputs"][0]["draft"]["inputId"], kS1);
  EXPECT_GT(events_->payloads("chat://queue").size(), queue_events);
  auto queue = call("chat_queue_list", {{"session_id", "s1"}});
  ASSERT_TRUE(queue.ok());
  EXPECT_TRUE((*queue)["inputs"].empty()) << queue->dump();
  EXPECT_TRUE(steer_queued(kS1, 0).ok());  // a repeat
  // The turn may end only once its steering prompt is with the agent: the answer names it.
  ASSERT_TRUE(eventually([&] { return received("session/prompt").size() == 2; }));
  std::ofstream(hold_) << "go";
  ASSERT_TRUE(eventually([&] { return input_row(kS1) == "delivered/1/0/steering"; })) << input_row(kS1);
  EXPECT_EQ(finish_turn(kTurn), "closed");
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first turn", "queued first"}));
}

// The queue-write registration taken for a steer is given back when the steer fails inside it and
// when its task is cancelled while it waits for the database.
TEST_F(Steering, AFailedOrCancelledSteerGivesTheQueueWriteBack) {
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, boundary(1, "final")}}}}, corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));
  ASSERT_FALSE(write_held());

  json gone = request(kS1, "more");
  gone["projectPath"] = (data.path() / "no-such-project").string();
  auto failed = call("chat_steer", {{"expected_run_id", run}, {"request", gone}});
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(write_held()) << "released after " << error_of(failed);
  EXPECT_EQ(input_row(kS1), "");

  {
    // Another process holds the database's write lock: the steer waits inside its registration.
    // No write of ours may be on its way then: the one database thread would wait behind it for
    // the busy time-out before the steer's first read. The held turn writes nothing more, and
    // its trace rows, batched for up to 50 ms, are written first.
    ASSERT_TRUE(rt.block_on(state.trace_store->flush()));
    services::test::WriteLock lock(data.path() / services::kDatabaseFileName);
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "chat_steer");
    ASSERT_NE(entry, nullptr);
    const json args = {{"expected_run_id", run}, {"request", request(kS2, "more")}};
    auto steer_task = spawn(rt.executor(), [](commands::AppState& st, const commands::CommandEntry* e,
                                              json a) -> Task<void> {
      (void)co_await e->text_handler(st, commands::CommandContext{"main"}, a);
    }(state, entry, args));
    ASSERT_TRUE(eventually([&] { return write_held(); })) << "the steer never took the registration";
    steer_task.abort();
    EXPECT_TRUE(eventually([&] { return !write_held(); })) << "the cancelled steer kept the registration";
  }
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn(kTurn), "closed");
}

// A steer cancelled while its capture waits for the blocking pool: that job, which checks the
// prompt too, runs later on copies of its own (the request, the draft the prompt is built from),
// never on the cancelled task's, freed with it, and the steer leaves nothing behind. Its
// blocking work goes to a pool of one thread of its own, held by the test: from its admission
// the steer runs without a pause up to handing that job to the held thread, so the cancel can
// only take effect with the job queued.
TEST_F(Steering, ASteerCancelledWhileItsCaptureWaitsLeavesTheJobItsOwnCopies) {
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, boundary(1, "final")}}}}, corvane_init());
  send_direct(kTurn, "first turn");
  const std::string run = running_run();
  ASSERT_TRUE(eventually([&] { return supported(); }));

  Runtime steer_pool(RuntimeOptions{1, 1});
  auto gate = std::make_shared<std::latch>(1);
  ASSERT_TRUE(steer_pool.post_blocking([gate] { gate->wait(); }));
  auto request = services::QueueRequest::read_json(this->request(kS1, "steer " + std::string(4096, 'x')));
  ASSERT_TRUE(request.ok()) << request.error().text();
  const chat::steering::SteerServices services{state.db, state.acp_pool, &steer_pool, state.events.get(),
                                               state.trace_store};
  auto steer = spawn(rt.executor(), chat::steering::steer_into_run(services, std::nullopt, run, *request));
  ASSERT_TRUE(eventually([&] { return write_held(); }));
  steer.abort();
  (void)rt.block_on(steer.join());
  gate->count_down();
  // The capture ran to its end on the pool, and the cancelled steer gave its registration back.
  EXPECT_EQ(rt.block_on(steer_pool.blocking([] { return 1; })), 1);
  EXPECT_TRUE(eventually([&] { return !write_held(); })) << "the cancelled steer kept the registration";
  EXPECT_EQ(input_row(kS1), "");
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn(kTurn), "closed");
}

}  // namespace steering_test
}  // namespace corvane::app
