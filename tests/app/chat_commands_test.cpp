// The chat commands that need no agent: features, the diagnostic log line, history and message
// save, through the command table on a real database file and the real connection pool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "acp/ledger/pool.h"
#include "commands/context/feature_flags.h"
#include "command_test_util.h"
#include "commands/chat.h"
#include "core/base64.h"
#include "services/account/token_reporter.h"
#include "services/chat_dispatch/usage_upload.h"
#include "support/recording_sink.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace chat_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

// These are whole answers, compared exactly, with the code before the colon and the sentence after
// it.
constexpr const char* kSelectionConflict = "RUN_INPUT_CONFLICT: 只有新用户输入可以登记发送选择";
constexpr const char* kImageInvalid = "INPUT_IMAGE_INVALID: 图片格式不支持或内容损坏，请移除后重新粘贴";
constexpr const char* kInputPending =
    "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合";

using ::corvane::test::eventually;

// Gives the chat commands a real pool, a recording event sink and the usage upload parts, then
// checks their effects in the database and in the pool. Two things in the pool matter: a session's
// gate, which must be free again after a save whatever its result, and the reservation of an
// input, which a successful save with a selection leaves behind.
class ChatCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    state.acp_pool = acp::AcpPool::create(rt.executor());
    // Both members point to the same pool. A test that replaces one has to replace the other too,
    // or the two would hold different states.
    state.execution_pool = state.acp_pool;
    {
      // The lock lasts only to the closing brace; gate_held() and reservation() take the same lock
      // later.
      auto lock = rt.block_on(state.acp_pool->lock());
      // There is nothing to restore, but the call is still needed: until it has run, a save with a
      // selection is refused as waiting for startup recovery.
      ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
    }
    auto sink = std::make_unique<corvane::test::RecordingSink>();
    // The pointer is read before the move, which leaves the unique_ptr empty. state.events owns
    // the sink, so this pointer is good only as long as state keeps it.
    events = sink.get();
    state.events = std::move(sink);
    state.token_reporter = std::make_shared<services::TokenReporter>("test");
    state.usage_uploads = commands::make_usage_uploads(state);
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't')");
  }

  // Everything, createdAt included, is fixed by the arguments, so two calls with the same
  // arguments give identical messages. The tests of repeated saves rely on that.
  static json message(const std::string& id, const std::string& role = "user",
                      const std::string& content = "hello", const std::string& session = "s1") {
    return {{"id", id},           {"sessionId", session},
            {"role", role},       {"content", content},
            {"tokensUsed", 0},    {"createdAt", "2026-12-17T07:00:00+00:00"},
            {"model", nullptr},   {"durationMs", nullptr},
            {"timing", nullptr},  {"usage", nullptr},
            {"blocks", nullptr}};
  }
  static json selection() { return {{"endpointId", "e1"}, {"modelId", "m1"}, {"auto", false}}; }

  // Folds success and failure into one string: a stored message gives "null", the dump of an empty
  // answer, and a failure gives its error text.
  std::string save(json args) {
    auto r = call("chat_save_message", std::move(args));
    return r.ok() ? r->dump() : r.error().text();
  }
  // The job holds its own copy of the query, so it does not depend on the caller's string. A
  // failed query gives -1, which matches no expected count.
  std::int64_t count(const std::string& query) {
    auto job = [query](services::db::Connection& c) { return c.query_i64(query, {}); };
    auto r = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : -1;
  }
  std::int64_t messages() { return count("SELECT COUNT(*) FROM messages"); }
  // The lock is held in a local until the function returns, so the pool is read under it.
  bool gate_held(const std::string& session) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::gate_held(*state.acp_pool, session);
  }
  // Looks in session s1 only, whatever session the input was saved for. An empty result means that
  // no reservation exists.
  std::optional<services::run_store::RunAdmission> reservation(const std::string& input) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return state.acp_pool->input_reservation("s1", input);
  }

  corvane::test::RecordingSink* events = nullptr;
};

TEST_F(ChatCommands, SessionFeaturesAnswerSynchronouslyFromTheSwitches) {
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "chat_session_features");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->mode(), commands::RunMode::sync);
  // The entry is a synchronous one, so its handler can be called directly and gives its result at
  // once.
  auto r = entry->sync_handler(state, commands::CommandContext{"main"}, json::object());
  ASSERT_TRUE(r.ok());
  const commands::FeatureFlags& flags = commands::FeatureFlags::get();
  // The expected values come from the switches and not from constants, so the test also holds
  // where the environment turns a feature off.
  EXPECT_EQ(*r, (json{{"queue", flags.queue},
                      {"manualCompaction", flags.manual_compaction},
                      {"steering", flags.steering}}));
  // The defaults are compared only when none of the three variables is set. Their presence counts
  // here, not their value.
  if (!getenv(commands::kDisableQueueVariable) && !getenv(commands::kDisableManualCompactionVariable) &&
      !getenv(commands::kDisableSteeringVariable))
    EXPECT_EQ(*r, (json{{"queue", true}, {"manualCompaction", true}, {"steering", true}}));
}

TEST_F(ChatCommands, DiagnosticLogLineGoesToThePrivateFolder) {
  std::optional<std::string> old;
  // The value is copied into a string because setenv below may invalidate the pointer that getenv
  // returned.
  if (const char* v = getenv("XDG_RUNTIME_DIR")) old = v;
  const fs::path dir = data.path() / "runtime";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto first = call("write_diag_log", {{"line", "abc"}});
  auto second = call("write_diag_log", {{"line", "abc"}});
  auto empty = call("write_diag_log", {{"line", ""}});
  auto missing = call("write_diag_log", json::object());
  // The variable is restored before the first assertion: a failing ASSERT returns at once and
  // would leave later tests in this process with the changed folder.
  if (old) setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*first, json(nullptr));
  EXPECT_FALSE(missing.ok());
  std::ifstream in(dir / "corvane" / "corvane-diag.log", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // Lines are appended as they come, without a line break: "abc", "abc" and "" make "abcabc". The
  // call without a line is refused and adds nothing.
  EXPECT_EQ(content.str(), "abcabc");
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "corvane-diag.log.never"));
}

TEST_F(ChatCommands, HistoryAnswersTheSessionsMessagesOldestFirst) {
  auto none = call("chat_history", {{"session_id", "nobody"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, json::array());
  // The message of 08:00 is saved before the one of 07:00, so the expected order m1, m2 can come
  // only from createdAt and not from the order of saving.
  json later = message("m2", "assistant", "second");
  later["createdAt"] = "2026-12-17T08:00:00+00:00";
  later["usage"] = {{"inputTokens", 3}, {"outputTokens", 4}, {"cacheTokens", 0}};
  ASSERT_EQ(save({{"message", later}}), "null");
  ASSERT_EQ(save({{"message", message("m1")}}), "null");
  ASSERT_EQ(save({{"message", message("o1", "user", "other", "s2")}}), "null");
  auto r = call("chat_history", {{"session_id", "s1"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["id"], "m1");
  EXPECT_EQ((*r)[1]["id"], "m2");
  EXPECT_EQ((*r)[1]["usage"]["outputTokens"], 4);
  for (const char* key : {"id", "sessionId", "role", "content", "tokensUsed", "createdAt", "model",
                          "durationMs", "timing", "usage", "blocks"})
    EXPECT_TRUE((*r)[0].contains(key)) << key;
  // The same objects as the message records' own JSON form, also with timing and blocks.
  json rich = message("m3");
  rich["createdAt"] = "2026-12-17T09:00:00.250+00:00";
  rich["blocks"] = json::array({{{"type", "text"}, {"text", "a"}}});
  rich["timing"] = {{"ttftMs", 3}, {"toolMs", 4}, {"saveMs", nullptr}, {"acpReadyMs", 1},
                    {"dispatchMs", 2}, {"requestSentMs", 9}};
  rich["durationMs"] = 40;
  ASSERT_EQ(save({{"message", rich}}), "null");
  auto stored = rt.block_on(state.db->get_messages("s1"));
  ASSERT_TRUE(stored.ok());
  auto again = call("chat_history", {{"session_id", "s1"}});
  ASSERT_TRUE(again.ok());
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(again->size(), stored->size());
  for (std::size_t i = 0; i < stored->size(); ++i) EXPECT_EQ((*again)[i], (*stored)[i].to_json());
  // Index 2 is m3, whose time of 09:00 puts it after m1 and m2.
  EXPECT_EQ((*again)[2]["timing"]["requestSentMs"], 9);
  EXPECT_FALSE(call("chat_history", json::object()).ok());
}

TEST_F(ChatCommands, SelectionIsOnlyForANewUserInput) {
  json lease = {{"runId", "r1"}, {"legId", "l1"}, {"instanceId", "1"}};
  // A message that carries a run lease belongs to a run, so even with the role "user" it is not
  // new input. The next call is refused for its role alone.
  EXPECT_EQ(save({{"message", message("u1")}, {"run_lease", lease}, {"input_selection", selection()}}),
            kSelectionConflict);
  EXPECT_EQ(save({{"message", message("a1", "assistant")}, {"input_selection", selection()}}),
            kSelectionConflict);
  // Both refusals come before anything is stored, and the gate is free afterwards.
  EXPECT_EQ(messages(), 0);
  EXPECT_FALSE(gate_held("s1"));
  // A selection that lacks a member is refused by the argument reader.
  auto partial = call("chat_save_message",
                      {{"message", message("u1")}, {"input_selection", {{"endpointId", "e1"}}}});
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(messages(), 0);
}

TEST_F(ChatCommands, ASelectionMayComeAsItsThreeElementArray) {
  // The elements stand in the order endpointId, modelId, auto. Leaving the last one out is an
  // error, as the two-element form below shows.
  EXPECT_EQ(save({{"message", message("u1")},
                  {"input_selection", json::array({"e1", "m1", true})}}),
            "null");
  auto reserved = reservation("u1");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->endpoint_id, "e1");
  EXPECT_EQ(reserved->model_id, "m1");
  EXPECT_TRUE(reserved->auto_model);
  auto short_form = call("chat_save_message", {{"message", message("u2")},
                                               {"input_selection", json::array({"e1", "m1"})}});
  ASSERT_FALSE(short_form.ok());
  EXPECT_NE(short_form.error().text().find("struct SavedInputSelection with 3 elements"),
            std::string::npos)
      << short_form.error().text();
}

TEST_F(ChatCommands, ADamagedPictureStoresNothingAndTakesNoGate) {
  json m = message("u1");
  // The base64 text itself decodes without error, but the bytes are no PNG, so it is the picture's
  // content that is refused.
  m["blocks"] = json::array(
      {{{"type", "image"}, {"url", "data:image/png;base64," + base64_encode("not a png")}}});
  EXPECT_EQ(save({{"message", m}, {"input_selection", selection()}}), kImageInvalid);
  EXPECT_EQ(messages(), 0);
  EXPECT_FALSE(gate_held("s1"));
  EXPECT_FALSE(reservation("u1"));
}

TEST_F(ChatCommands, PlainSavesAreStoredOnceAndAConflictingRepeatIsRefused) {
  EXPECT_EQ(save({{"message", message("u1")}}), "null");
  // An identical repeat succeeds without a second row, so a caller may send the same save again.
  EXPECT_EQ(save({{"message", message("u1")}}), "null");
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(save({{"message", message("u1", "user", "changed")}}), "消息 ID 已存在，但保存内容不一致");
  json later = message("u1");
  // One second of difference in createdAt is enough for a conflict, although id and content are
  // the same.
  later["createdAt"] = "2026-12-17T07:00:01+00:00";
  EXPECT_EQ(save({{"message", later}}), "消息 ID 已存在，但保存内容不一致");
  EXPECT_EQ(messages(), 1);
}

TEST_F(ChatCommands, ASelectionLeavesTheReservationOnceAndAlwaysReleasesTheGate) {
  EXPECT_EQ(save({{"message", message("u1")}, {"input_selection", selection()}}), "null");
  // The gate covers only the save itself, while the reservation outlives it.
  EXPECT_FALSE(gate_held("s1"));
  auto first = reservation("u1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_EQ(first->input_id, "u1");
  EXPECT_EQ(first->endpoint_id, "e1");
  EXPECT_EQ(first->model_id, "m1");
  EXPECT_EQ(first->user_message_id, std::optional<std::string>("u1"));
  EXPECT_EQ(first->origin, services::run_store::RunOrigin::local_ui);
  EXPECT_FALSE(first->auto_model);

  // The same message again is a repeat: answered, but no second reservation is written.
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    // The first reservation is removed by hand; otherwise the lookup after the repeated save would
    // find it and could not show that no new one was written.
    state.acp_pool->release_input_admission("s1", "u1");
  }
  json auto_selection = selection();
  // The selection differs from the first one, but the message does not, so the save still counts
  // as a repeat and the new selection is not registered.
  auto_selection["auto"] = true;
  EXPECT_EQ(save({{"message", message("u1")}, {"input_selection", auto_selection}}), "null");
  EXPECT_FALSE(reservation("u1"));
  EXPECT_FALSE(gate_held("s1"));
  EXPECT_EQ(messages(), 1);

  // A failed save still gives the gate back.
  EXPECT_EQ(save({{"message", message("u1", "user", "changed")}, {"input_selection", selection()}}),
            "消息 ID 已存在，但保存内容不一致");
  EXPECT_FALSE(gate_held("s1"));
}

TEST_F(ChatCommands, ABusySessionRefusesASelectionWithoutLeavingAGate) {
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    // A registered queue write makes s1 busy without any agent running.
    AcpPoolTestPeer::register_queue_write(*state.acp_pool, "s1");
  }
  EXPECT_EQ(save({{"message", message("u1")}, {"input_selection", selection()}}), kInputPending);
  EXPECT_EQ(messages(), 0);
  EXPECT_FALSE(gate_held("s1"));
  EXPECT_FALSE(reservation("u1"));
  // Another session is not affected.
  EXPECT_EQ(save({{"message", message("o1", "user", "x", "s2")}, {"input_selection", selection()}}),
            "null");
}

TEST_F(ChatCommands, BeforeStartupReconciliationASelectionIsRefused) {
  // The new pool has not been reconciled, unlike the one from SetUp, and that is the state under
  // test.
  state.acp_pool = acp::AcpPool::create(rt.executor());
  state.execution_pool = state.acp_pool;
  EXPECT_EQ(save({{"message", message("u1")}, {"input_selection", selection()}}),
            "RUN_STARTUP_RECOVERY_PENDING: 启动执行状态尚未核对");
  EXPECT_EQ(messages(), 0);
}

TEST_F(ChatCommands, AFailedRunResultIsAnsweredPublishesTheQueueAndRecordsNoUsage) {
  json reply = message("a1", "assistant", "answer");
  reply["usage"] = {{"inputTokens", 1}, {"outputTokens", 2}, {"cacheTokens", 0}};
  // No run with this id is in the database, so the result cannot be stored, and the usage it
  // carries must not be counted either.
  json lease = {{"runId", "missing-run"}, {"legId", "l1"}, {"instanceId", "1"}};
  const std::string answer = save({{"message", reply}, {"run_lease", lease}});
  EXPECT_NE(answer, "null");
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage"), 0);
  bool published = false;
  // Either event will do: the queue itself or the error from publishing it. What matters is that
  // the failure did not keep the page from being told.
  for (const auto& [name, payload] : events->events())
    if (name == "chat://queue" || name == "chat://queue-error") published = true;
  EXPECT_TRUE(published) << answer;
}

TEST_F(ChatCommands, UsageIsRecordedAndTenWaitingRowsStartOneUpload) {
  auto with_usage = [](const std::string& id) {
    json m = message(id, "assistant", "r");
    // A negative count is taken as 0: the total stored for such a message is 7, not the 2 that -5
    // + 7 would give.
    m["usage"] = {{"inputTokens", -5}, {"outputTokens", 7}, {"cacheTokens", 0}};
    return m;
  };
  // Eight rows, a0 to a7, are waiting after this loop, so a8 makes nine, one short of the ten that
  // start an upload.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(save({{"message", with_usage("a" + std::to_string(i))}}), "null");
  // A message without usage never counts the waiting rows.
  ASSERT_EQ(save({{"message", message("u-plain")}}), "null");
  ASSERT_EQ(save({{"message", with_usage("a8")}}), "null");  // nine rows waiting
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage"), 9);
  EXPECT_EQ(count("SELECT total_tokens FROM token_usage WHERE message_id = 'a8'"), 7);
  // An upload would start in the background, so a wrong one gets a moment to show up before the
  // count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state.token_reporter->flushes_requested(), 0u);
  ASSERT_EQ(save({{"message", with_usage("a9")}}), "null");  // ten
  // The request may come after the save has answered, so the count is polled and not read once.
  EXPECT_TRUE(eventually([&] { return state.token_reporter->flushes_requested() == 1u; }));
  // Saving the same reply again records no second row.
  ASSERT_EQ(save({{"message", with_usage("a9")}}), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage"), 10);
  // Waits for the running upload to end before the fixture takes down the state it was made from.
  EXPECT_TRUE(eventually([&] { return !state.usage_uploads->in_flight(); }));
}

}  // namespace chat_commands_test
}  // namespace corvane::app
