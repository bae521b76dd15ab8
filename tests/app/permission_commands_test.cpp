// The permission and host-action commands as the dispatcher calls them: the session's pooled
// runtime is looked up and the answer handed to its worker (here a control that records what
// it got and answers what the test says), the rule set is replaced as a whole, and the window's
// acknowledgement reaches the broker.
#include <gtest/gtest.h>

#include "acp/ledger/pool.h"
#include "app/command_test_util.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/permissions/pending_permissions.h"
#include "chat/permissions/permission_rules.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app::test {
namespace permission_commands_test {

using nlohmann::json;
namespace perm = chat::permissions;
namespace ha = chat::host_actions;

// The worker's side of a live runtime: records the answer and replies with `reply`.
class RecordingControl final : public acp::RuntimeControl {
 public:
  // A default-constructed Status counts as success, so the control accepts until a test assigns an
  // error here. Both respond_permission and set_mode return it, and it is read when the call runs,
  // so a later assignment changes the next answer of either one.
  Status reply;
  // Request id, option id and the optional answers, in call order. An entry is added even when the
  // reply is a refusal.
  std::vector<std::tuple<std::string, std::string, std::optional<json>>> answers;
  std::vector<std::string> modes;

  // The overrides from here to send_stop are inert: they succeed or return empty values and record
  // nothing, since these tests look only at permission answers and mode changes.
  Task<Status> set_model(std::string) override { co_return Status(); }
  services::endpoints::ContextChannel* context_channel() override { return nullptr; }
  Task<std::string> read_agent_session_id() override { co_return std::string(); }
  bool accepts_commands() const override { return true; }
  Status try_send_stop() override { return Status(); }
  Task<Status> send_stop() override { co_return Status(); }
  // Records first and replies second, so a refused call still leaves its entry. Tests can
  // therefore tell a refusal by the worker, which is recorded, from one made by the command before
  // the worker was reached.
  Task<Status> respond_permission(std::string request_id, std::string option_id,
                                  std::optional<json> answers_given) override {
    answers.emplace_back(std::move(request_id), std::move(option_id), std::move(answers_given));
    co_return reply;
  }
  Task<Status> set_mode(std::string mode_id) override {
    modes.push_back(std::move(mode_id));
    co_return reply;
  }
};

// Fixture that gives the commands a fresh pool, rule set and broker for each test. No agent
// process runs: a live session is a pool entry whose control is the recorder below.
class PermissionCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    state.acp_pool = acp::AcpPool::create(rt.executor());
    state.permission_rules = std::make_shared<perm::PermissionRuleSet>();
    state.host_actions = std::make_shared<ha::HostActionBroker>(&sink);
  }
  // Puts a runtime into the pool under the session id. A live one shares the fixture's control; a
  // mock one is left without a control, which is the case the commands must refuse with their own
  // message.
  void store(const std::string& session, acp::AcpRuntimeHandle::Kind kind) {
    auto handle = std::make_shared<acp::AcpRuntimeHandle>();
    handle->kind = kind;
    handle->instance_id = 7;
    if (kind == acp::AcpRuntimeHandle::Kind::live) handle->control = control;
    // The named lock lives until the function returns, so it covers the store that follows. As an
    // unnamed temporary it would be released before the pool is changed.
    auto lock = rt.block_on(state.acp_pool->lock());
    AcpPoolTestPeer::manager(state.acp_pool).store_connection(session, handle);
  }
  // Yields the word ok on success, so a command that unexpectedly works shows up as a plain text
  // mismatch instead of an error being read from a result that has none.
  std::string error_of(const Result<json>& r) { return r.ok() ? "ok" : r.error().text(); }

  corvane::test::RecordingSink sink;
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
};

TEST_F(PermissionCommandsTest, RespondReachesTheSessionsWorker) {
  // The same arguments fail here and succeed once s1 is stored. The project path matches nothing
  // in the fixture, so the runtime is found by the session id.
  const json args = {{"session_id", "s1"}, {"project_path", "anything"}, {"request_id", "r1"},
                     {"option_id", "answer"}, {"answers", {{"Continue?", "yes"}}}};
  EXPECT_EQ(error_of(call("chat_respond_permission", args)), "No ACP connection for session: s1");

  store("s1", acp::AcpRuntimeHandle::Kind::live);
  auto r = call("chat_respond_permission", args);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(control->answers.size(), 1u);
  EXPECT_EQ(std::get<0>(control->answers[0]), "r1");
  EXPECT_EQ(std::get<1>(control->answers[0]), "answer");
  EXPECT_EQ(std::get<2>(control->answers[0]), (json{{"Continue?", "yes"}}));

  // The worker's refusals come back as they are.
  control->reply = Error::from_text(perm::kNotPending);
  EXPECT_EQ(error_of(call("chat_respond_permission", args)), perm::kNotPending);

  // A mock entry exists in the pool, so the lookup succeeds and the refusal differs from the one
  // for an unknown session.
  store("mock", acp::AcpRuntimeHandle::Kind::mock);
  json mock = args;
  mock["session_id"] = "mock";
  EXPECT_EQ(error_of(call("chat_respond_permission", mock)), "Mock connection does not support permissions");
}

TEST_F(PermissionCommandsTest, SetModeReachesTheSessionsWorker) {
  const json args = {{"session_id", "s1"}, {"mode_id", "default"}};
  EXPECT_EQ(error_of(call("chat_set_mode", args)), "No ACP connection for session: s1");

  store("s1", acp::AcpRuntimeHandle::Kind::live);
  auto r = call("chat_set_mode", args);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(control->modes, std::vector<std::string>{"default"});

  // From here on the control refuses whatever reaches it, though it still records the mode.
  control->reply = Error::plain("MODE_SWITCH_FAILED: Mode x is not available in this session");
  EXPECT_EQ(error_of(call("chat_set_mode", args)), "MODE_SWITCH_FAILED: Mode x is not available in this session");

  // The control is refusing at this point, so a failed result alone would not show who refused.
  // The count of two below does: one entry from the accepted call, one from the refused call, none
  // from the empty or absent mode id.
  EXPECT_FALSE(call("chat_set_mode", {{"session_id", "s1"}, {"mode_id", ""}}).ok());
  EXPECT_FALSE(call("chat_set_mode", {{"session_id", "s1"}}).ok());
  EXPECT_EQ(control->modes.size(), 2u);

  store("mock", acp::AcpRuntimeHandle::Kind::mock);
  EXPECT_EQ(error_of(call("chat_set_mode", {{"session_id", "mock"}, {"mode_id", "default"}})), acp::kModeUnsupported);
}

TEST_F(PermissionCommandsTest, RespondRefusesAnswersThatAreNotTexts) {
  store("s1", acp::AcpRuntimeHandle::Kind::live);
  const json args = {{"session_id", "s1"}, {"project_path", ""}, {"request_id", "r1"},
                     {"option_id", "answer"}, {"answers", {{"q", 3}}}};
  // The number 3 under q is refused while the arguments are read. The empty record below shows
  // that the live worker was not asked.
  auto r = call("chat_respond_permission", args);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("invalid args `answers` for command `chat_respond_permission`"),
            std::string::npos)
      << r.error().text();
  EXPECT_TRUE(control->answers.empty());
  json missing = args;
  missing.erase("request_id");
  EXPECT_FALSE(call("chat_respond_permission", missing).ok());
}

TEST_F(PermissionCommandsTest, SyncReplacesTheWholeRuleSetAndRefusesABadRule) {
  // A null pattern and an empty createdAt are accepted, but the createdAt key itself has to be
  // there, as the bad copy below shows.
  const json rule = {{"id", "r"}, {"toolName", "read"}, {"pattern", nullptr}, {"createdAt", ""}};
  ASSERT_TRUE(call("chat_sync_permission_rules", {{"global_allow", false}, {"rules", json::array({rule})}}).ok());
  auto set = state.permission_rules->snapshot();
  ASSERT_EQ(set.rules.size(), 1u);
  EXPECT_FALSE(set.global_allow);

  json bad = rule;
  bad.erase("createdAt");
  // The refused call carries the opposite flag on purpose: if the command applied the flag before
  // checking the rules, global_allow would now be true.
  EXPECT_FALSE(call("chat_sync_permission_rules", {{"global_allow", true}, {"rules", json::array({bad})}}).ok());
  set = state.permission_rules->snapshot();
  EXPECT_EQ(set.rules.size(), 1u) << "the previous set stays in force";
  EXPECT_FALSE(set.global_allow);

  // An empty list clears the earlier rule, which shows that a sync replaces and does not merge.
  ASSERT_TRUE(call("chat_sync_permission_rules", {{"global_allow", true}, {"rules", json::array()}}).ok());
  set = state.permission_rules->snapshot();
  EXPECT_TRUE(set.rules.empty());
  EXPECT_TRUE(set.global_allow);
}

TEST_F(PermissionCommandsTest, AcknowledgementReachesTheBroker) {
  ha::HostActionTurnGate gate{(1u << 2) | 1};
  auto registered = state.host_actions->register_action(
      {"s1", "/p", "/p", 7, 1}, ha::ValidatedHostAction{ha::OpenTurnReviewAction{}}, std::chrono::seconds(10));
  auto& reg = std::get<ha::HostActionRegistration>(registered);
  // The delivery is asserted first, so that the stale answers below come from the contents of the
  // acknowledgement and not from an action that was not delivered.
  ASSERT_EQ(state.host_actions->deliver(reg.event, gate, 1).kind, ha::HostActionDelivery::Delivered);
  // Session, project key and instance repeat what was registered above, and the request id comes
  // from the registered event. That leaves the status as the one wrong field in the first attempt.
  json ack = {{"version", 1}, {"requestId", reg.event.request_id}, {"sessionId", "s1"}, {"projectKey", "/p"},
              {"instanceId", 7}, {"action", "open_turn_review"}, {"status", "timeout"}};
  EXPECT_EQ(error_of(call("host_action_ack", {{"request", ack}})), ha::kAckStatusInvalid);
  ack["status"] = "empty";
  // Now the status is valid but the instance is 8 where 7 was registered. Neither refusal uses up
  // the action, since the corrected acknowledgement is still accepted.
  ack["instanceId"] = 8;
  EXPECT_EQ(error_of(call("host_action_ack", {{"request", ack}})), ha::kAckStale);
  ack["instanceId"] = 7;
  auto r = call("host_action_ack", {{"request", ack}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result is taken without waiting, so it must already be there when the command returns.
  EXPECT_EQ(reg.result.try_recv()->status, ha::HostActionResultStatus::Empty);
  EXPECT_EQ(error_of(call("host_action_ack", {{"request", ack}})), ha::kAckStale) << "answered already";
}

}  // namespace permission_commands_test
}  // namespace corvane::app::test
