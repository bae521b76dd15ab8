// The chat commands that act on a session's connection: chat_active_sessions, chat_set_model and
// chat_stop, through the command table on a real database file and the real connection pool.
// Connections here are a worker's real command channel with no worker reading it, so what a
// stop put on it (or could not) is seen directly; the stop of a running turn with the ACP test
// agent is in chat_stop_turn_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "acp/ledger/pool.h"
#include "acp/events/shared_state.h"
#include "acp/worker/commands.h"
#include "command_test_util.h"
#include "commands/chat_control.h"
#include "core/json_write.h"
#include "core/sync.h"
#include "platform/temp_files.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_store.h"
#include "support/recording_sink.h"
#include "support/runtime_control.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace chat_control_test {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace services::run_store;
using corvane::test::ChannelControl;

// These texts are spelled out rather than taken from the commands' constants, and tests compare
// them with the whole answer, so a change of wording in the command shows up as a failure.
constexpr const char* kInputPending =
    "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合";
constexpr const char* kUnavailable = "所选端点或模型已不可用，请重新选择";
constexpr const char* kOwnerUnverified = "RUN_RECOVERY_OWNER_UNKNOWN: 原执行实例尚未完成归属核对";

// A session's connection as the pool holds it, over a real command channel nobody reads.
struct Channel {
  // A small capacity lets a test fill the channel with a few commands. The control gets its own
  // sender on the channel and the same shared state, so a stop made through the pool shows up in
  // drain() and cancel_flag().
  explicit Channel(std::uint64_t instance, std::size_t capacity = acp::worker::kCommandCapacity)
      : shared(acp::events::AcpSharedState::create(instance)),
        channel(acp::worker::make_command_channel(std::make_shared<Notify>(), capacity)),
        control(std::make_shared<ChannelControl>(
            acp::worker::AcpConnection(channel.tx, shared, std::make_shared<acp::worker::ConnectionCells>()))) {}

  // Read apart from the queue, because the two can differ: a session stop on a full channel sets
  // the flag although its command never gets in.
  bool cancel_flag() const { return shared.flags->cancel_requested.load(); }
  // The commands queued so far, taken off the channel.
  std::vector<std::size_t> drain() {
    // Keeps the position of each command's type in the AcpCommand variant, not its contents.
    // try_recv() never waits, so an empty channel gives an empty list, and a second call reports
    // only what was queued after the first.
    std::vector<std::size_t> kinds;
    while (auto c = channel.rx.try_recv()) kinds.push_back(c->index());
    return kinds;
  }
  // Sends until the channel refuses. The loop ends because nobody takes commands off; with
  // capacity 2 the channel then holds two disconnects and has no room for a stop.
  void fill() {
    while (channel.tx.try_send(acp::worker::DisconnectCommand{}).ok()) {
    }
  }

  // Members are initialized in the order declared here, and the control is built from the state
  // and the channel's sender, so it has to stay last.
  acp::events::AcpSharedState shared;
  acp::worker::CommandChannel channel;
  std::shared_ptr<ChannelControl> control;
};

// Counted from zero, so this number must follow any reordering of the variant's alternatives.
constexpr std::size_t kStopIndex = 4;  // StopCommand in AcpCommand


// Fixture over CommandTest: a real pool, a sink that records published events and three sessions.
// Its helpers put the pool and the database into a chosen state, run a command, and read back the
// stored rows, events and diagnostics.
class ChatControl : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // code below would go on with a half-built state.
    if (HasFatalFailure()) return;
    state.acp_pool = acp::AcpPool::create(rt.executor());
    // Both fields name the same pool, so what the helpers store in it is seen by a command
    // whichever field it goes through.
    state.execution_pool = state.acp_pool;
    state.timeouts = std::make_shared<Timeouts>();
    {
      // The block gives the lock back before the test starts, whose helpers and commands take it
      // again.
      auto lock = rt.block_on(state.acp_pool->lock());
      ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
    }
    auto sink = std::make_unique<corvane::test::RecordingSink>();
    events = sink.get();
    state.events = std::move(sink);
    // The queue columns keep their defaults, which queue() shows as "0//0": not paused, no reason,
    // revision 0. Tests count revisions from there.
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't'), ('s3', 't')");
  }

  // Runs `f(manager)` under the pool lock.
  template <class F>
  auto locked(F f) {
    // The lock is a local, so it is held until f has returned. The result comes back by value, so
    // f should return plain values or owners rather than something that refers into the manager.
    auto lock = rt.block_on(state.acp_pool->lock());
    return f(AcpPoolTestPeer::manager(state.acp_pool));
  }

  // Stores a ready connection without starting an agent. The control may stay null where a test
  // needs nothing but the turn flag. For the stop of a running run the instance is 7, the one
  // insert_run() writes into its leg.
  void connect(const std::string& session, std::uint64_t instance,
               std::shared_ptr<acp::RuntimeControl> control = nullptr, bool turn = false) {
    locked([&](acp::AcpConnectionManager& m) {
      auto h = std::make_shared<acp::AcpRuntimeHandle>();
      h->instance_id = instance;
      h->control = std::move(control);
      // Set before the handle is stored, so the pool never shows the connection with the wrong
      // turn state.
      h->turn_active->store(turn);
      EXPECT_TRUE(m.store_connection(session, h));
    });
  }
  // Takes the session's gate and reserves it for `key`, and leaves both in place after the lock is
  // released. The key is a run id, or "compaction:" followed by the operation id, as in
  // "compaction:op-1" for operation "op-1".
  void hold_run(const std::string& session, const std::string& key) {
    locked([&](acp::AcpConnectionManager& m) {
      m.hold_session_gate(session);
      EXPECT_TRUE(m.check_run_reservation(session, key).ok());
    });
  }

  // Folds both outcomes into one string to compare. A success is dumped as JSON, so a command with
  // no result answers "null" and a list keeps its brackets, while a failure is the bare error
  // text.
  std::string answer(const std::string& command, json args) {
    auto r = call(command, std::move(args));
    return r.ok() ? r->dump() : r.error().text();
  }
  // With an input id the command stops the run or preparation of that input; without one it stops
  // whatever the session is doing. The absent id is left out of the arguments, not sent as null.
  std::string stop(const std::string& session, std::optional<std::string> input = std::nullopt) {
    json args = {{"session_id", session}, {"project_path", "/p"}};
    if (input) args["input_id"] = *input;
    return answer("chat_stop", std::move(args));
  }

  std::string text(const std::string& query) {
    auto job = [query](services::db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(query, {}, [](const services::db::Row& row) {
        return row.is_null(0) ? Result<std::string>(std::string("<null>")) : row.text(0);
      });
      if (!r) return std::move(r).error();
      return r->value_or("<none>");
    };
    auto r = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "";
  }
  // "paused/reason/revision" of a session's queue.
  std::string queue(const std::string& session = "s1") {
    // In SQLite, joining with NULL makes the whole result NULL, so the reason is replaced by an
    // empty string: a queue that was never paused reads "0//0", one paused by the user "1/user/1".
    return text("SELECT queue_paused || '/' || IFNULL(queue_pause_reason, '') || '/' || queue_revision "
                "FROM sessions WHERE id = '" + session + "'");
  }
  // Counts from the start of the test, not from the last call, so the expected size grows with
  // each command that publishes.
  std::vector<json> queue_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : events->events())
      if (name == "chat://queue") out.push_back(payload);
    return out;
  }

  void user_message(const std::string& id, const std::string& session = "s1") {
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('" + id + "', '" + session +
        "', 'user', 'hi')");
  }
  // A saved user input of s1 whose send is preparing its dispatch: admitted, its preparation
  // bound to it. The preparation, or none when a step failed.
  std::optional<acp::PreparationGuard> prepare_input(const std::string& id) {
    user_message(id);
    // The admission is registered before the lock is taken. The check, the preparation and the
    // binding then share one hold of the lock, so nobody else sees the session with a preparation
    // not yet tied to its input.
    state.acp_pool->register_input_admission(RunAdmission{"s1", id, "e1", "m1", id});
    return locked([&](acp::AcpConnectionManager& m) -> std::optional<acp::PreparationGuard> {
      if (Status st = m.check_input_admission("s1"); !st) {
        ADD_FAILURE() << st.error().text();
        return std::nullopt;
      }
      auto guard = m.begin_dispatch_preparation("s1", acp::ProjectPath{"/p", false}, std::string("e1"));
      if (!guard) {
        ADD_FAILURE() << guard.error().text();
        return std::nullopt;
      }
      // Moved into the optional first so that the binding can use it and it can still be returned.
      // The caller keeps it through the stop and reads from its flags whether the stop reached it.
      std::optional<acp::PreparationGuard> preparation(std::move(*guard));
      if (Status st = m.bind_input_preparation("s1", *preparation, id); !st) {
        ADD_FAILURE() << st.error().text();
        return std::nullopt;
      }
      return preparation;
    });
  }
  // Writes a queued input directly, with no run and a draft captured with model m1. The status
  // matters to chat_set_model: a pending input makes it pause the queue, failed or cancelled ones
  // do not.
  void input(const std::string& id, const std::string& status, const std::string& session = "s1") {
    json draft = {{"inputId", id},
                  {"sessionId", session},
                  {"content", "text of " + id},
                  {"blocks", json::array()},
                  {"config", {{"modelId", "m1"}, {"auto", false}}}};
    sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json, purpose) VALUES ('" + id +
        "', '" + session + "', '" + status + "', NULL, '" + dump_compact(draft) + "', 'queue')");
  }
  // A run of `session` for input `in-ID`, in `phase`; with a dispatched leg on instance 7 when
  // it is running.
  RunCheckpoint insert_run(const std::string& id, RunPhase phase, const std::string& session = "s1") {
    RunCheckpoint r;
    r.run_id = id;
    r.session_id = session;
    // Stops name the input, not the run: stop("s1", "in-r1") is what reaches run r1.
    r.input_id = "in-" + id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    // A preparing run has no leg, which is how the tests show that nothing was sent to the agent.
    // A closed run gets the dispatched leg too, along with its terminal below.
    if (phase != RunPhase::preparing) {
      RunLeg leg;
      leg.leg_id = "leg-" + id;
      leg.instance_id = "7";
      leg.model_id = "m1";
      leg.dispatched = true;
      r.legs.push_back(leg);
    }
    if (phase == RunPhase::closed) r.terminal = RunTerminal{"ev-" + id, RunTerminalReason::completed};
    auto job = [r](services::db::Connection& c) { return insert_run_checkpoint(c, r); };
    Status s = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return r;
  }
  // Reads the checkpoint back from the database, so a test sees what the command saved. On an
  // error the test is marked failed and an empty checkpoint is returned.
  RunCheckpoint load(const std::string& run_id) {
    auto r = rt.block_on(RunStore(state.db).load(run_id));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : RunCheckpoint{};
  }

  // Each pair is a model id and whether it is active. The ASSERT at the end leaves this helper
  // only; the calling test goes on with a recorded failure.
  void endpoint(const std::string& id, std::vector<std::pair<std::string, bool>> models) {
    services::ApiEndpoint e;
    e.id = id;
    e.name = id;
    e.url = "http://127.0.0.1:9";
    for (auto& [model, active] : models) {
      services::ApiModel m;
      m.id = model;
      m.is_active = active;
      e.models.push_back(m);
    }
    auto s = rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  std::string set_model(const std::string& session, const std::string& endpoint_id, const std::string& model) {
    return answer("chat_set_model", {{"session_id", session},
                                     {"project_path", "/p"},
                                     {"model_id", model},
                                     {"endpoint_id", endpoint_id}});
  }
  // An unset column reads as "-". Tests that expect no change compare with the value read
  // beforehand instead of assuming what a new session holds.
  std::string selection(const std::string& session = "s1") {
    return text("SELECT IFNULL(endpoint_id, '-') || '/' || IFNULL(model, '-') FROM sessions WHERE id = '" +
                session + "'");
  }

  // The fields of the "stop_command" diagnostics that `act` left in the connection log.
  std::vector<json> stop_diagnostics(const std::function<void()>& act) {
    auto dir = platform::private_temp_dir();
    EXPECT_TRUE(dir.ok());
    const std::filesystem::path log = dir.ok() ? *dir / std::string(services::kAgentDiagnosticLog) : "";
    // Records still waiting from earlier work must reach the file before its size is taken, or
    // they would be counted as left by `act`.
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::error_code ec;
    // The size marks where new records begin. If the log does not exist yet the mark is 0 and the
    // whole file is read.
    const auto before = std::filesystem::exists(log, ec) ? std::filesystem::file_size(log, ec) : 0;
    act();
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    // Binary mode keeps the offset an exact byte position.
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(before));
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a malformed line into a discarded value, which
      // is_object() then rejects, so such a line is skipped.
      json record = json::parse(line, nullptr, false);
      // The log is the user's one private file: test processes running alongside write into it
      // too, so only this process's records count.
      if (record.is_object() && record.value("kind", "") == "stop_command" &&
          record.value("client_pid", -1) == static_cast<long>(::getpid()))
        out.push_back(record["fields"]);
    }
    return out;
  }

  // Not an owner: state.events holds the sink, and this pointer is good only as long as the sink
  // stays there.
  corvane::test::RecordingSink* events = nullptr;
};

// ---- chat_active_sessions ---------------------------------------------------------------------

TEST_F(ChatControl, ActiveSessionsAreThoseInATurnThatNoCompactionHolds) {
  EXPECT_EQ(answer("chat_active_sessions", json::object()), "[]");
  connect("s1", 1, nullptr, true);
  connect("s2", 2, nullptr, true);
  // Connected but not in a turn, so it must stay out of both lists.
  connect("s3", 3, nullptr, false);
  hold_run("s1", "r1");                // a run holds it: still listed
  hold_run("s2", "compaction:op-1");  // a compaction holds it: left out
  EXPECT_EQ(answer("chat_active_sessions", json::object()), R"(["s1"])");
  // Only the compaction's hold ends here. The turn flag of s2 was on all along, so the session
  // appears as soon as the hold is gone.
  locked([](acp::AcpConnectionManager& m) { m.finish_compaction_run("s2", "op-1"); });
  auto listed = call("chat_active_sessions");
  ASSERT_TRUE(listed.ok());
  // Compared as a set because the order of the list is not part of what is tested.
  std::set<std::string> ids(listed->begin(), listed->end());
  EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2"}));
}

// ---- chat_set_model ---------------------------------------------------------------------------

TEST_F(ChatControl, SetModelRefusesAutoAndUnofferedModelsBeforeTouchingTheSession) {
  endpoint("e1", {{"m1", true}, {"m-off", false}});
  // A pending input makes the check sensitive: a refusal that came after the marking of the
  // session would leave the queue paused at revision 1 instead of "0//0".
  input("q1", "pending");
  const std::string before = selection();
  EXPECT_EQ(set_model("s1", "e1", "__auto__"), std::string(commands::kAutoModelRefused));
  EXPECT_EQ(set_model("s1", "e1", "m-off"), kUnavailable);
  // An endpoint that does not exist gets the same answer as a model that is switched off.
  EXPECT_EQ(set_model("s1", "e9", "m1"), kUnavailable);
  EXPECT_EQ(set_model("nobody", "e1", "m1"), "会话不存在");
  EXPECT_EQ(selection(), before);
  EXPECT_EQ(queue(), "0//0");
  EXPECT_TRUE(queue_events().empty());
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
}

// An expert session is switched only from its own project folder; the refusal comes before
// the session is marked.
TEST_F(ChatControl, SetModelOfAnExpertSessionFromAnotherProjectIsRefused) {
  endpoint("e1", {{"m1", true}});
  // weakly_canonical accepts a path that does not exist yet. Storing the resolved form keeps a
  // temp folder behind a symbolic link from looking like a different project.
  const auto bound = std::filesystem::weakly_canonical(data.path() / "bound");
  std::filesystem::create_directories(bound);
  std::filesystem::create_directories(data.path() / "other");
  const json snapshot = {{"id", "x1"},      {"projectPath", bound.string()}, {"name", "n"}, {"role", ""},
                         {"skillIds", json::array()}, {"mcpIds", json::array()}, {"rules", ""}};
  sql("UPDATE sessions SET expert_profile_id = 'x1', expert_snapshot_json = '" + snapshot.dump() +
      "', project_path = '" + bound.string() + "' WHERE id = 's1'");
  const std::string before = selection();
  const struct {
    std::string folder;
    // "other" is created above and "missing" is not, so the two folders take different refusals: a
    // wrong project and an absent one.
    std::string refusal;
  } cases[] = {{(data.path() / "other").string(), "专家会话项目不匹配"},
               {(data.path() / "missing").string(), "项目目录不存在"}};
  for (const auto& c : cases)
    EXPECT_EQ(answer("chat_set_model",
                     {{"session_id", "s1"}, {"project_path", c.folder}, {"model_id", "m1"}, {"endpoint_id", "e1"}}),
              c.refusal)
        << c.folder;
  EXPECT_EQ(selection(), before);
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
}

TEST_F(ChatControl, SetModelWhileATurnRunsIsRefusedAndChangesNothing) {
  endpoint("e1", {{"m1", true}, {"m2", true}});
  // No control is given: the refusal has to come from the turn flag alone, before the command
  // needs to talk to the agent.
  connect("s1", 7, nullptr, true);
  input("q1", "pending");
  const std::string before = selection();
  EXPECT_EQ(set_model("s1", "e1", "m2"), kInputPending);
  EXPECT_EQ(selection(), before);
  EXPECT_EQ(queue(), "0//0");
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
}

TEST_F(ChatControl, SetModelPausesAQueueWithPendingInputsAndStoresTheSelection) {
  endpoint("e1", {{"m1", true}, {"m2", true}});
  // A failed input beside a pending one: one pending input is enough for the pause.
  input("q1", "failed");
  input("q2", "pending");
  EXPECT_EQ(set_model("s1", "e1", "m2"), "null");
  EXPECT_EQ(selection(), "e1/m2");
  EXPECT_EQ(queue(), "1/configuration_changed/1");
  auto published = queue_events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["paused"], true);
  EXPECT_EQ(published[0]["pauseReason"], "configuration_changed");
  EXPECT_EQ(published[0]["revision"], 1);
  // The pool remembers the model as well as the row, and the two must agree after a switch.
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_model("s1"); }), "m2");
  // Released: a send is admitted again at once.
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
  EXPECT_TRUE(locked([](acp::AcpConnectionManager& m) { return m.check_pending_input("s1"); }).ok());

  // A second switch on the same endpoint, with the stored pair set: the input still pending
  // was captured with the old model too, so the queue takes the pause again.
  EXPECT_EQ(set_model("s1", "e1", "m1"), "null");
  EXPECT_EQ(selection(), "e1/m1");
  EXPECT_EQ(queue(), "1/configuration_changed/2");
  EXPECT_EQ(queue_events().size(), 2u);
}

TEST_F(ChatControl, SetModelWithSettledInputsPublishesTheUnchangedQueue) {
  endpoint("e1", {{"m1", true}});
  input("q1", "failed");
  input("q2", "cancelled");
  // This call publishes an event too, so the one for s1 is at index 1 below.
  EXPECT_EQ(set_model("s2", "e1", "m1"), "null");  // s2 has no inputs at all
  EXPECT_EQ(set_model("s1", "e1", "m1"), "null");
  EXPECT_EQ(queue(), "0//0");
  auto published = queue_events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1]["paused"], false);
  EXPECT_EQ(published[1]["inputs"].size(), 2u);
}

TEST_F(ChatControl, SetModelThatFailsAfterTheAdmissionStillReleasesTheSession) {
  endpoint("e1", {{"m1", true}});
  input("q1", "pending");
  // Archiving makes the storing of the selection fail, which comes after the pause is written.
  // That leaves a step already done while the session's marks still have to be given back.
  sql("UPDATE sessions SET archived_at = '2026-01-01T00:00:00Z' WHERE id = 's1'");
  EXPECT_EQ(set_model("s1", "e1", "m1"), "MODEL_SELECTION_CHANGED: 会话不存在或已归档");
  EXPECT_EQ(queue(), "1/configuration_changed/1") << "the pause already taken stays";
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
  // Either outcome is fine: no preparation at all, or one whose flags are no longer active.
  EXPECT_FALSE(locked([](acp::AcpConnectionManager& m) { return m.preparation("s1") && m.preparation("s1")->flags->active(); }));
  EXPECT_TRUE(locked([](acp::AcpConnectionManager& m) { return m.check_pending_input("s1"); }).ok());
}

TEST_F(ChatControl, SetModelOnALiveConnectionSwitchesItInPlace) {
  endpoint("e1", {{"m1", true}, {"m2", true}});
  // The row and the pool, set below, both say e1/m1, so the switch to m2 changes the model and not
  // the endpoint, and the running agent can take it.
  sql("UPDATE sessions SET endpoint_id = 'e1', model = 'm1' WHERE id = 's1'");
  Channel c(7);
  connect("s1", 7, c.control);
  locked([](acp::AcpConnectionManager& m) {
    m.set_session_endpoint("s1", "e1");
    m.set_session_model("s1", "m1");
  });
  // The worker side: answer the switch that arrives.
  auto answered = spawn(rt.executor(), [](Channel& ch) -> Task<std::string> {
    auto command = co_await ch.channel.rx.recv();
    // A closed channel or an unexpected command comes back as a word, which then fails the
    // comparison with "m2" and shows what happened.
    if (!command) co_return "closed";
    auto* set = std::get_if<acp::worker::SetModelCommand>(&*command);
    if (!set) co_return "other";
    std::string model = set->model_id;
    // The command waits for this reply before it stores the selection and answers.
    set->reply.send(Status());
    co_return model;
  }(c));
  EXPECT_EQ(set_model("s1", "e1", "m2"), "null");
  auto switched_to = rt.block_on(answered.join());
  ASSERT_TRUE(switched_to.ok());
  EXPECT_EQ(*switched_to, "m2");
  EXPECT_EQ(selection(), "e1/m2");
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.connection_instance("s1"); }), 7u)
      << "the same agent goes on";
}

// ---- chat_stop --------------------------------------------------------------------------------

TEST_F(ChatControl, StopOfARunWithTheAgentQueuesTheStopAndPausesTheQueue) {
  // The run, the reservation and the connection have to match: r1 is running with a dispatched leg
  // on instance 7, the gate is held for r1, and the pool's connection is instance 7.
  insert_run("r1", RunPhase::running);
  hold_run("s1", "r1");
  Channel c(7);
  connect("s1", 7, c.control, true);
  auto made = stop_diagnostics([&] { EXPECT_EQ(stop("s1", "in-r1"), "null"); });
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["source"], "acp");
  EXPECT_EQ(made[0]["phase"], "stop_enqueue");
  EXPECT_EQ(made[0]["sessionId"], "s1");
  EXPECT_EQ(made[0]["status"], "enqueued");
  EXPECT_TRUE(made[0]["error"].is_null());
  EXPECT_TRUE(made[0]["elapsedMs"].is_number_integer());
  EXPECT_EQ(c.drain(), (std::vector<std::size_t>{kStopIndex}));
  EXPECT_TRUE(c.cancel_flag());
  EXPECT_EQ(queue(), "1/user/1");
  ASSERT_EQ(queue_events().size(), 1u);
  EXPECT_EQ(queue_events()[0]["pauseReason"], "user");
  EXPECT_EQ(load("r1").phase, RunPhase::running) << "the agent ends the turn";
}

TEST_F(ChatControl, StopOfARunThatNeverReachedTheAgentClosesItAsNotSent) {
  insert_run("r1", RunPhase::preparing);
  hold_run("s1", "r1");
  // Connected although nothing should be sent, so that a stop sent by mistake would be found in
  // the channel.
  Channel c(7);
  connect("s1", 7, c.control);
  auto made = stop_diagnostics([&] { EXPECT_EQ(stop("s1", "in-r1"), "null"); });
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["status"], "not_sent");
  EXPECT_TRUE(c.drain().empty()) << "nothing goes to the agent";
  EXPECT_FALSE(c.cancel_flag());
  RunCheckpoint closed = load("r1");
  EXPECT_EQ(closed.phase, RunPhase::closed);
  ASSERT_TRUE(closed.terminal);
  EXPECT_EQ(closed.terminal->reason, RunTerminalReason::not_sent);
  EXPECT_EQ(queue(), "1/user/1");
  EXPECT_EQ(queue_events().size(), 1u);
}

TEST_F(ChatControl, StopOfARunOnAFullChannelAnswersAtOnceAndKeepsTheQueuePaused) {
  insert_run("r1", RunPhase::running);
  hold_run("s1", "r1");
  // Room for two commands, both taken by fill(), so the stop's own command is refused.
  Channel c(7, 2);
  c.fill();
  connect("s1", 7, c.control, true);
  auto made = stop_diagnostics([&] { EXPECT_EQ(stop("s1", "in-r1"), acp::worker::kStopNotEnqueued); });
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["status"], "enqueue_failed");
  EXPECT_EQ(made[0]["error"], acp::worker::kStopNotEnqueued);
  // Unlike a session stop, the stop of a run leaves the flag alone when its command could not be
  // queued.
  EXPECT_FALSE(c.cancel_flag());
  // The pause is written before the command is offered to the channel, so it remains although the
  // stop failed.
  EXPECT_EQ(queue(), "1/user/1");

  // A closed channel (the worker ended) answers the same.
  c.channel.rx.close();
  EXPECT_EQ(stop("s1", "in-r1"), acp::worker::kStopNotEnqueued);
}

TEST_F(ChatControl, StopOfARunKeepsAConfigurationPause) {
  insert_run("r1", RunPhase::running);
  hold_run("s1", "r1");
  // Written around the queue's own code, so the revision is still 0 and the 1 expected below comes
  // from the stop: it raises the revision but keeps the earlier reason.
  sql("UPDATE sessions SET queue_paused = 1, queue_pause_reason = 'configuration_changed' WHERE id = 's1'");
  Channel c(7);
  connect("s1", 7, c.control, true);
  EXPECT_EQ(stop("s1", "in-r1"), "null");
  EXPECT_EQ(queue(), "1/configuration_changed/1");
}

// Other sessions would wait for the lock as long as the database is busy with anything at all.
// Each stop here waits for 200 ms jobs of someone else's; a stop that wrote under the lock would
// make the prober wait for most of one at least once in five.
TEST_F(ChatControl, AStopOfARunDoesItsDatabaseWorkOutsideThePoolLock) {
  insert_run("r1", RunPhase::running);
  hold_run("s1", "r1");
  Channel c(7);
  connect("s1", 7, c.control, true);
  test::BusyDatabase busy(rt, state, 200ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stop("s1", "in-r1"), "null");
    // Emptied each round, so each stop is seen to queue exactly one command.
    EXPECT_EQ(c.drain(), (std::vector<std::size_t>{kStopIndex}));
  }
  // Half the length of one job: a stop that held the lock while waiting for the database would
  // push the prober's wait past this.
  EXPECT_LT(busy.finish(), 100ms);
  // Each of the five stops writes the queue, even when it is already paused by the user.
  EXPECT_EQ(queue(), "1/user/5");
}

TEST_F(ChatControl, AStopOfAPreparedInputDoesItsDatabaseWorkOutsideThePoolLock) {
  test::BusyDatabase busy(rt, state, 200ms);
  // Each round needs a new input, since the stop leaves the previous one with a closed run.
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "u" + std::to_string(i);
    std::optional<acp::PreparationGuard> preparation = prepare_input(id);
    ASSERT_TRUE(preparation);
    EXPECT_EQ(stop("s1", id), "null");
    // While the stop wrote the input's fate, nothing new could enter the session; now it can.
    locked([&](acp::AcpConnectionManager& m) {
      EXPECT_FALSE(m.has_session("s1")) << "the stop's mark is given back";
      // Gives back the preparation, the admission and the gate, so that the next round's
      // prepare_input() is admitted to the same session.
      preparation.reset();
      state.acp_pool->release_input_admission("s1", id);
      m.release_session_gate("s1");
    });
    EXPECT_EQ(text("SELECT phase || '/' || json_extract(checkpoint_json, '$.terminal.reason') "
                   "FROM session_run_checkpoints WHERE input_id = '" + id + "'"),
              "closed/not_sent");
  }
  EXPECT_LT(busy.finish(), 100ms);
}

TEST_F(ChatControl, StopRefusalsOfARunBoundInput) {
  // Neither a run nor a saved message for the input.
  EXPECT_EQ(stop("s1", "unknown"), std::string(commands::kStopLookupFailed));
  // A run of another session.
  insert_run("r2", RunPhase::running, "s2");
  // The run exists, but the answer is the same as for an unknown input, because it belongs to s2.
  EXPECT_EQ(stop("s1", "in-r2"), std::string(commands::kStopLookupFailed));
  // A finished run: the session's reservation is gone, or held by a later run.
  insert_run("r1", RunPhase::closed);
  EXPECT_EQ(stop("s1", "in-r1"), kOwnerUnverified);
  // A reservation for another run does not count: the holder must be the run that is being
  // stopped.
  hold_run("s1", "r9");
  EXPECT_EQ(stop("s1", "in-r1"), kOwnerUnverified);
  EXPECT_EQ(queue(), "0//0") << "nothing paused";
  // The run's reservation without a connection: paused, then refused.
  insert_run("r3", RunPhase::running, "s3");
  hold_run("s3", "r3");
  EXPECT_EQ(stop("s3", "in-r3"), std::string(commands::kStopConnectionMissing));
  EXPECT_EQ(queue("s3"), "1/user/1");
}

TEST_F(ChatControl, StopOfAPreparedInputMarksThePreparationAndStoresItsRunAsNotSent) {
  std::optional<acp::PreparationGuard> preparation = prepare_input("u1");
  ASSERT_TRUE(preparation);
  EXPECT_TRUE(stop_diagnostics([&] { EXPECT_EQ(stop("s1", "u1"), "null"); }).empty())
      << "a preparation stop makes no diagnostic";
  EXPECT_TRUE(preparation->flags()->invalidated()) << "its dispatch can no longer claim it";
  // prepare_input() saved only the message, so the run found here was created by the stop, already
  // closed.
  EXPECT_EQ(text("SELECT phase || '/' || json_extract(checkpoint_json, '$.terminal.reason') "
                 "FROM session_run_checkpoints WHERE input_id = 'u1'"),
            "closed/not_sent");
  EXPECT_TRUE(queue_events().empty());
}

TEST_F(ChatControl, StopOfAnInputWithNothingPreparedAndNoRun) {
  // The message exists, so the lookup succeeds and the refusal is about the owner, unlike the
  // answer for an unknown input.
  user_message("u1");
  EXPECT_EQ(stop("s1", "u1"), std::string(commands::kStopOwnerUnknown));
  // Prepared, but the pool holds no reservation for the input.
  std::optional<acp::PreparationGuard> preparation;
  RunAdmission admission;
  admission.session_id = "s1";
  admission.input_id = "u1";
  state.acp_pool->register_input_admission(admission);
  // The ASSERTs leave this lambda only, so after a failure the test still goes on to the stop
  // below.
  locked([&](acp::AcpConnectionManager& m) {
    ASSERT_TRUE(m.check_input_admission("s1").ok());
    auto guard = m.begin_dispatch_preparation("s1", acp::ProjectPath{"/p", false}, std::nullopt);
    ASSERT_TRUE(guard.ok());
    preparation.emplace(std::move(*guard));
    ASSERT_TRUE(m.bind_input_preparation("s1", *preparation, "u1").ok());
    // Taken away after the binding, which leaves a preparation tied to u1 without the admission
    // that reserved the session for it.
    m.release_input_admission("s1", "u1");
  });
  EXPECT_EQ(stop("s1", "u1"), std::string(commands::kStopOwnerUnknownBare));
}

TEST_F(ChatControl, StopOfASession) {
  EXPECT_EQ(stop("s1"), std::string(commands::kStopConnectionMissing));

  Channel c(7);
  connect("s1", 7, c.control, true);
  EXPECT_EQ(stop("s1"), "null");
  EXPECT_EQ(c.drain(), (std::vector<std::size_t>{kStopIndex}));
  EXPECT_TRUE(c.cancel_flag());
  EXPECT_TRUE(queue_events().empty()) << "a session stop publishes no queue";
  EXPECT_EQ(queue(), "0//0");

  // The worker has ended.
  c.channel.rx.close();
  // The answer differs from the stop of a run, which reports a closed channel and a full one with
  // the same text.
  EXPECT_EQ(stop("s1"), "Failed to stop: channel closed");

  // A full channel that nobody empties: the wait is bounded.
  Channel full(8, 1);
  full.fill();
  connect("s2", 8, full.control, true);
  // A session stop waits for room in the channel, so its limit is shortened here to keep the test
  // quick.
  state.timeouts->set(commands::kStopSendName, std::chrono::milliseconds(20));
  EXPECT_EQ(stop("s2"), acp::worker::kStopNotEnqueued);
  EXPECT_TRUE(full.cancel_flag()) << "the flag is set before the wait";
}

TEST_F(ChatControl, StopOfASessionEndsAModelSwitchBeingPrepared) {
  std::optional<acp::PreparationGuard> preparation;
  locked([&](acp::AcpConnectionManager& m) {
    // Sets up a model switch halfway through: admitted and in preparation, with no connection
    // stored for s1.
    ASSERT_TRUE(m.check_model_switch_admission("s1").ok());
    auto guard = m.begin_model_switch_preparation("s1", acp::ProjectPath{"/p", false}, std::nullopt);
    ASSERT_TRUE(guard.ok());
    preparation.emplace(std::move(*guard));
  });
  EXPECT_EQ(stop("s1"), "null") << "no connection needed";
  EXPECT_TRUE(preparation->flags()->invalidated());
  // The claim state is checked too: the stop has to win the preparation, so that the switch cannot
  // claim it afterwards.
  EXPECT_EQ(preparation->flags()->claim_state(), acp::PreparationFlags::cancelled);
}

}  // namespace chat_control_test
}  // namespace corvane::app
