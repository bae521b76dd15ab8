// The host-action records and their checks, and the broker that holds window actions: busy,
// acknowledgements (valid, reserved, stale), deadlines and turn ends.
#include "chat/host_actions/host_action_protocol.h"

#include <gtest/gtest.h>

#include "core/json_write.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "chat/host_actions/host_action_broker.h"
#include "support/recording_sink.h"

namespace corvane::chat::host_actions {
namespace host_action_protocol_test {

using nlohmann::json;
using namespace std::chrono_literals;
using acp::jsonrpc::Responder;

// The request is filled in field by field and never read from JSON, so these cases test
// parse_host_action alone. The arguments come by value, so the table's own copy stays whole for
// the failure message.
Result<ValidatedHostAction> parse(std::uint16_t version, HostActionName action, json arguments) {
  HostActionRequest r;
  r.version = version;
  r.action = action;
  r.arguments = std::move(arguments);
  return parse_host_action(r);
}

// "ok:<arguments>" or "error:<message>".
std::string outcome(const Result<ValidatedHostAction>& r) {
  // Both outcomes become one prefixed string, so a single text column in the table can expect
  // either a normalised record or an exact refusal.
  if (!r) return "error:" + r.error().message;
  return "ok:" + dump_compact(r->arguments_json());
}

TEST(HostActionProtocol, ParseTable) {
  using N = HostActionName;
  struct Case {
    std::uint16_t version;
    N action;
    json arguments;
    std::string expected;
  };
  // Exactly 200 characters, the longest title accepted. The case that adds "y" makes 201 and is
  // refused.
  const std::string big_title(200, 'x');
  std::string wide_title;
  // 200 characters of three UTF-8 bytes each, 600 bytes in all. That it is accepted shows the
  // title limit counts characters and not bytes.
  for (int i = 0; i < 200; ++i) wide_title += "题";
  // The rows fix an order as well as texts: version 2 is refused with the same message even when
  // the arguments are an empty array, so the version is checked before the arguments. Arguments
  // may be an object or a positional array, and a missing view becomes "source". Paths are
  // normalised before the empty check: "./" loses its only segment and counts as empty, while
  // "a/./b.md" becomes "a/b.md". File types are compared without regard to case ("Doc.PDF",
  // "A.MD"), and names such as "Makefile" or ".env" pass as files to open.
  const std::vector<Case> cases = {
      {2, N::OpenFile, {{"path", "a.md"}}, "error:Unsupported Corvane host action protocol version: 2"},
      {2, N::OpenFile, json::array(), "error:Unsupported Corvane host action protocol version: 2"},
      {1, N::OpenFile, {{"path", "src\\lib\\a.ts"}}, R"(ok:{"path":"src/lib/a.ts","view":"source"})"},
      {1, N::OpenFile, {{"path", "a.ts"}, {"view", "preview"}}, R"(ok:{"path":"a.ts","view":"preview"})"},
      {1, N::OpenFile, json::array({"a.ts"}), R"(ok:{"path":"a.ts","view":"source"})"},
      {1, N::OpenFile, {{"path", "Doc.PDF"}}, "error:This file type cannot be opened by an Agent host action"},
      {1, N::OpenFile, {{"path", "a.tar.gz"}}, "error:This file type cannot be opened by an Agent host action"},
      {1, N::OpenFile, {{"path", "Setup.ExE"}}, "error:This file type cannot be opened by an Agent host action"},
      {1, N::OpenFile, {{"path", "Makefile"}}, R"(ok:{"path":"Makefile","view":"source"})"},
      {1, N::OpenFile, {{"path", ".env"}}, R"(ok:{"path":".env","view":"source"})"},
      {1, N::OpenFile, {{"path", "a/./b.md"}}, R"(ok:{"path":"a/b.md","view":"source"})"},
      {1, N::OpenFile, {{"path", "."}}, "error:Host action path must not be empty"},
      {1, N::OpenFile, {{"path", "   "}}, "error:Host action path must not be empty"},
      {1, N::OpenFile, {{"path", "./"}}, "error:Host action path must not be empty"},
      {1, N::OpenFile, {{"path", "a/../b"}}, "error:Project path resolves outside project root"},
      {1, N::OpenFile, {{"path", "/etc/passwd"}}, "error:Project path must be relative"},
      {1, N::OpenFile, {{"path", "C:\\x.txt"}}, "error:Project path must be relative"},
      {1, N::OpenTurnReview, json::object(), R"(ok:{"path":null})"},
      {1, N::OpenTurnReview, {{"path", nullptr}}, R"(ok:{"path":null})"},
      {1, N::OpenTurnReview, json::array(), R"(ok:{"path":null})"},
      {1, N::OpenTurnReview, {{"path", "a\\b.md"}}, R"(ok:{"path":"a/b.md"})"},
      {1, N::RegisterArtifact, {{"path", "notes/A.MD"}, {"title", "  Plan  "}},
       R"(ok:{"path":"notes/A.MD","title":"Plan"})"},
      {1, N::RegisterArtifact, {{"path", "a.markdown"}, {"title", "t"}}, R"(ok:{"path":"a.markdown","title":"t"})"},
      {1, N::RegisterArtifact, {{"path", "a.txt"}, {"title", "t"}}, "error:Only Markdown Artifact files are supported"},
      {1, N::RegisterArtifact, {{"path", "README"}, {"title", "t"}}, "error:Only Markdown Artifact files are supported"},
      {1, N::RegisterArtifact, {{"path", "a.md"}, {"title", big_title}},
       R"(ok:{"path":"a.md","title":")" + big_title + R"("})"},
      {1, N::RegisterArtifact, {{"path", "a.md"}, {"title", wide_title}},
       R"(ok:{"path":"a.md","title":")" + wide_title + R"("})"},
      {1, N::RegisterArtifact, {{"path", "a.md"}, {"title", big_title + "y"}},
       "error:Artifact title must contain 1 to 200 characters"},
      {1, N::RegisterArtifact, {{"path", "a.md"}, {"title", "   "}},
       "error:Artifact title must contain 1 to 200 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse(c.version, c.action, c.arguments)), c.expected)
      << c.arguments.dump();

  // Argument records refuse what they do not know, and a null view.
  EXPECT_FALSE(parse(1, N::OpenFile, {{"path", "a"}, {"view", nullptr}}).ok());
  // Only the refusal is checked here and in the lines below, not its wording, so the reader's
  // messages may change without touching this test.
  EXPECT_FALSE(parse(1, N::OpenFile, {{"path", "a"}, {"extra", 1}}).ok());
  EXPECT_FALSE(parse(1, N::OpenFile, {{"path", "a"}, {"view", "side"}}).ok());
  EXPECT_FALSE(parse(1, N::OpenTurnReview, {{"path", "a"}, {"x", 1}}).ok());
  // In the positional form a.md fills path and leaves nothing for title. Unlike the view of
  // open_file, title has no default.
  EXPECT_FALSE(parse(1, N::RegisterArtifact, json::array({"a.md"})).ok()) << "title is required";
}

TEST(HostActionProtocol, AckReaderAndWriters) {
  // A complete acknowledgement except for message, the one field that may be left out of the
  // object form. Each variant below copies it and changes a single thing, so a refusal has one
  // possible cause.
  const json ack = {{"version", 1}, {"requestId", "r"}, {"sessionId", "s"}, {"projectKey", "/p"},
                    {"instanceId", 7}, {"action", "open_file"}, {"status", "displayed"}};
  auto read = read_json<HostActionAck>(ack);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->message, std::nullopt);
  json extra = ack;
  extra["more"] = 1;
  EXPECT_FALSE(read_json<HostActionAck>(extra).ok());
  json no_status = ack;
  no_status.erase("status");
  EXPECT_FALSE(read_json<HostActionAck>(no_status).ok());
  // The instance id is unsigned. A negative number has to be refused, because wrapping it would
  // turn -1 into a huge but well-formed id.
  json negative = ack;
  negative["instanceId"] = -1;
  EXPECT_FALSE(read_json<HostActionAck>(negative).ok());
  // An array has no names to show which field is absent, so seven values are refused and the
  // eighth must be written even when it is null.
  EXPECT_FALSE(read_json<HostActionAck>(json::array({1, "r", "s", "/p", 7, "open_file", "displayed"})).ok())
      << "the array form must carry the message, as null if there is none";
  EXPECT_TRUE(read_json<HostActionAck>(json::array({1, "r", "s", "/p", 7, "open_file", "displayed", nullptr})).ok());

  // A failure built without a registration has no request id, yet requestId and details still
  // appear as null. The text is compared whole, so the order of the keys is fixed too.
  EXPECT_EQ(dump_compact(host_action_failure(HostActionName::OpenFile, HostActionResultStatus::Busy, "m").to_json()),
            R"({"version":1,"requestId":null,"action":"open_file","status":"busy","message":"m","details":null})");
}

// ---- the broker ------------------------------------------------------------------------------

class HostActionBrokerTest : public ::testing::Test {
 protected:
  // Session and project are the same in every context; only the instance and the turn vary. The
  // default turn 3 is the turn gate_ is open for, so a default registration can be delivered.
  HostActionRegistrationContext context(std::uint64_t instance = 7, std::uint64_t turn = 3) {
    return {"s1", "/p", "/p", instance, turn};
  }
  ValidatedHostAction open() { return ValidatedHostAction{OpenFileAction{"a.md", HostFileView::Source}}; }
  // Use this only where registration must succeed: if the broker answers with a HostActionResult
  // instead, std::get throws and the test ends there. The registration is moved out of the variant
  // together with its result receiver.
  HostActionRegistration registered(std::uint64_t instance = 7, std::uint64_t turn = 3) {
    auto r = broker_->register_action(context(instance, turn), open(), 10s);
    return std::move(std::get<HostActionRegistration>(r));
  }
  // Repeats every identifying field of the event, so the acknowledgement matches its pending
  // action. Tests for stale matches start from this and alter one field.
  HostActionAck ack_of(const HostActionEvent& e, HostActionResultStatus status) {
    return {1, e.request_id, e.session_id, e.project_key, e.instance_id, e.action, status, "shown"};
  }
  // Keeps only the cancellation events, in the order they were sent, so delivered action events in
  // the same sink do not disturb the counts.
  std::vector<json> notices() {
    std::vector<json> out;
    for (const auto& [name, text] : sink_.texts())
      if (name == kHostActionCancelledEventName) out.push_back(json::parse(text));
    return out;
  }

  // Declared before broker_, which holds a plain pointer to it. Members are destroyed in reverse
  // order, so the fixture lets go of the broker first.
  corvane::test::RecordingSink sink_;
  std::shared_ptr<HostActionBroker> broker_ = std::make_shared<HostActionBroker>(&sink_);
  // The mode sits in the low two bits and the turn number above them: (3 << 2) | 1 is 13, turn 3
  // with mode 1, which is open. Mode 0 of the same turn is 12, which is closed.
  HostActionTurnGate gate_{(3u << 2) | 1};
};

TEST_F(HostActionBrokerTest, OnePendingActionPerSessionAndInstance) {
  auto first = registered();
  // Same session and instance as the first registration, which is still pending, so the broker
  // answers at once with a finished result and creates no entry.
  auto second = broker_->register_action(context(), open(), 10s);
  ASSERT_TRUE(std::holds_alternative<HostActionResult>(second));
  EXPECT_EQ(dump_compact(std::get<HostActionResult>(second).to_json()),
            R"({"version":1,"requestId":null,"action":"open_file","status":"busy",)"
            R"("message":"Another Corvane host action is still pending","details":null})");
  // The same session with another instance has its own slot. The count of 2 also shows that the
  // refused attempt left nothing behind.
  auto other_instance = broker_->register_action(context(8), open(), 10s);
  EXPECT_TRUE(std::holds_alternative<HostActionRegistration>(other_instance));
  EXPECT_EQ(broker_->pending_count(), 2u);
  EXPECT_EQ(first.event.request_id.size(), 36u);
}

TEST_F(HostActionBrokerTest, AcknowledgementsReservedStatusesAndStaleMatches) {
  auto reg = registered();
  // The event's turn equals the gate's turn and the gate is open, so the broker sends it through
  // the sink, as the first and only text.
  ASSERT_EQ(broker_->deliver(reg.event, gate_, 3).kind, HostActionDelivery::Delivered);
  ASSERT_EQ(sink_.texts().size(), 1u);
  EXPECT_EQ(sink_.texts()[0].first, kHostActionEventName);

  // These statuses are decided on the application's side, for example Cancelled when a turn ends.
  // A window that reports one gets InvalidStatus, which is distinct from Stale although every
  // identifying field matches.
  for (auto reserved : {HostActionResultStatus::Registered, HostActionResultStatus::Cancelled,
                        HostActionResultStatus::Timeout}) {
    EXPECT_EQ(broker_->acknowledge(ack_of(reg.event, reserved)), AckOutcome::InvalidStatus);
  }
  // Four copies, each wrong in exactly one field. The last one differs only in letter case, "/P"
  // against "/p", so project keys are compared exactly.
  auto wrong_version = ack_of(reg.event, HostActionResultStatus::Displayed);
  wrong_version.version = 2;
  auto wrong_instance = ack_of(reg.event, HostActionResultStatus::Displayed);
  wrong_instance.instance_id = 8;
  auto wrong_action = ack_of(reg.event, HostActionResultStatus::Displayed);
  wrong_action.action = HostActionName::OpenTurnReview;
  auto key_case = ack_of(reg.event, HostActionResultStatus::Displayed);
  key_case.project_key = "/P";
  for (const auto& a : {wrong_version, wrong_instance, wrong_action, key_case})
    EXPECT_EQ(broker_->acknowledge(a), AckOutcome::Stale);
  EXPECT_EQ(broker_->pending_count(), 1u) << "refused acknowledgements leave the action pending";

  EXPECT_EQ(broker_->acknowledge(ack_of(reg.event, HostActionResultStatus::Displayed)), AckOutcome::Accepted);
  // No runtime is running here: acknowledge() has already put the result in the channel when it
  // returns, so try_recv() finds it without waiting.
  auto result = reg.result.try_recv();
  ASSERT_TRUE(result.has_value());
  // The result takes its message from the acknowledgement and its request id from the
  // registration.
  EXPECT_EQ(dump_compact(result->to_json()),
            R"({"version":1,"requestId":")" + reg.event.request_id +
                R"(","action":"open_file","status":"displayed","message":"shown","details":null})");
  // Accepting removed the entry, so the very same acknowledgement no longer finds anything to
  // match and cannot settle the action twice.
  EXPECT_EQ(broker_->acknowledge(ack_of(reg.event, HostActionResultStatus::Displayed)), AckOutcome::Stale)
      << "a second acknowledgement";
}

TEST_F(HostActionBrokerTest, TurnEndsOnlyItsOwnTurn) {
  auto reg = registered(7, 3);
  // The guard of an older turn: the gate and this turn's action stay.
  broker_->end_turn(gate_, "s1", 7, 2);
  EXPECT_EQ(gate_.load(), (3u << 2) | 1);
  EXPECT_EQ(broker_->pending_count(), 1u);
  broker_->end_turn(gate_, "s1", 7, 3);
  // The gate goes from 13 to 12. Only the mode is cleared; the turn number stays readable.
  EXPECT_EQ(gate_.load(), 3u << 2) << "mode 0, same turn number";
  auto result = reg.result.try_recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, HostActionResultStatus::Cancelled);
  EXPECT_EQ(result->message, std::string(kTurnEndedText));
  // One notice after two end_turn calls: the call for turn 2 announced nothing.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["reason"], "cancelled");
  EXPECT_EQ(notices()[0]["requestId"], reg.event.request_id);
}

TEST_F(HostActionBrokerTest, StopCancelsEveryTurnAndLowersTheGate) {
  // Registered for turn 2 while the gate stands at turn 3. That it is cancelled all the same shows
  // that cancel_for_turn goes by session and instance, unlike end_turn, which also compares the
  // turn.
  auto a = registered(7, 2);
  auto b = registered(8, 3);  // another instance of the session stays
  broker_->cancel_for_turn(gate_, "s1", 7);
  EXPECT_EQ(gate_mode(gate_.load()), 0u);
  EXPECT_EQ(gate_turn(gate_.load()), 3u);
  EXPECT_TRUE(a.result.try_recv().has_value());
  EXPECT_FALSE(b.result.try_recv().has_value());
  EXPECT_EQ(broker_->pending_count(), 1u);
}

TEST_F(HostActionBrokerTest, NotDeliveredOutsideItsOpenTurn) {
  auto reg = registered(7, 3);
  // Delivery needs both halves of the gate to agree. This one is open but already at turn 4; the
  // closed one below has the right turn 3 but mode 0.
  HostActionTurnGate later{(4u << 2) | 1};
  EXPECT_EQ(broker_->deliver(reg.event, later, 3).kind, HostActionDelivery::NotDelivered);
  HostActionTurnGate closed{3u << 2};
  EXPECT_EQ(broker_->deliver(reg.event, closed, 3).kind, HostActionDelivery::NotDelivered);
  EXPECT_EQ(broker_->pending_count(), 1u) << "the entry stays for the handler to take";
  EXPECT_TRUE(sink_.texts().empty());
}

TEST_F(HostActionBrokerTest, WaiterAnswersTimeoutAfterTheDeadline) {
  Runtime rt;
  // A responder whose connection is gone: the waiter's answer only goes to the log; what the
  // agent would have got is what the broker sent.
  auto reg = registered();
  // Only reg.result is moved into the waiter. reg.event stays valid and is used again for the late
  // acknowledgement.
  const std::string id = reg.event.request_id;
  // Nobody acknowledges, so block_on returns once the 30ms given to the waiter have passed. The
  // 10s given at registration play no part in that.
  rt.block_on(await_host_action_result(broker_, id, HostActionName::OpenFile, Responder(),
                                       std::move(reg.result), 30ms));
  // The waiter itself has taken the entry out, which frees the slot of this session and instance
  // and makes the late acknowledgement below stale.
  EXPECT_EQ(broker_->pending_count(), 0u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["reason"], "timeout");
  EXPECT_EQ(broker_->acknowledge(ack_of(reg.event, HostActionResultStatus::Displayed)), AckOutcome::Stale)
      << "an acknowledgement after the time-out";
}

}  // namespace host_action_protocol_test
}  // namespace corvane::chat::host_actions
