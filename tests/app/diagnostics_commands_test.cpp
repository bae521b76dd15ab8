// The window's two report commands through the real program's /ipc and its dispatcher: what
// they answer, the records they leave in the diagnostic log, and the argument errors that
// leave none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/headless_corvane.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::HeadlessCorvane;

// Gives each test its own temporary home, so the log read back holds what that test's process
// wrote there. The process object is a local of the test body and is destroyed before the fixture,
// so `root` outlives it.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, and gtest then skips the test body, so nothing tries to
  // start a missing binary.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(corvane::test::corvane_binary())) << "build the corvane target first";
    env = corvane::test::headless_home_env(root.path());
  }

  fs::path log_file() const { return root.path() / "runtime" / "corvane" / "corvane-acp-stderr.log"; }

  // The connection diagnostics in the log, once the one of phase `last` is among them (the
  // writer appends in the order the records were offered).
  std::vector<json> records_up_to(const std::string& last) {
    // The wait is bounded because the answer to a call does not show that its record has reached
    // the file yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<json> out;
      bool seen = false;
      // Each pass reopens the file and rebuilds `out` from the top, so a record seen in one pass
      // is not counted twice in the next.
      std::ifstream in(log_file(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        // With exceptions off, a half-written last line parses to a discarded value, fails the
        // object check below and is read again on the next pass.
        json record = json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("event", "") != "connection_diagnostic") continue;
        const std::string kind = record.value("kind", "");
        if (kind != "frontend_error" && kind != "frontend_projection") continue;
        if (record["fields"].value("phase", "") == last) seen = true;
        out.push_back(std::move(record));
      }
      // On timeout the records found so far are returned instead of a failure, so callers must
      // check the count themselves.
      if (seen || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  corvane::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env;
};

std::string arg_error(const std::string& cmd, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

TEST_F(DiagnosticsCommands, ReportsAnswerNullAndRecordOnlyWellFormedCalls) {
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  std::uint64_t id = 0;
  // `id` is captured by reference and incremented before each call, so every request has a fresh
  // id and the first is 1.
  auto call = [&](const std::string& cmd, const json& args) { return page.call(++id, cmd, args); };

  const std::string err = "diagnostics_report_error";
  const std::string proj = "diagnostics_report_trace_projection";
  const json good_error = {{"phase", "bad_call"}, {"error", "e"}, {"context", nullptr}};
  const json good_proj = {{"session_id", "s-bad"}, {"last_seq", 1}, {"event_count", 1},
                          {"origin", "load_latest"}};
  // Both helpers take `args` by value, so the shared good arguments stay intact between rows.
  auto without = [](json args, const char* k) {
    args.erase(k);
    return args;
  };
  // Assignment through `[]` replaces an existing key or adds an absent one, which is how
  // `elapsed_ms` and `applied_event_seq` get into the rows below.
  auto with = [](json args, const char* k, json v) {
    args[k] = std::move(v);
    return args;
  };
  struct Refused {
    std::string cmd;
    json args;
    std::string key;
    std::string reason_start;  // the reader's text begins so
  };
  // Each row spoils one argument of a good call. An empty `reason_start` pins only the prefix
  // naming key and command, leaving the wording of type errors free. A negative `event_count` is
  // refused here, while a negative `last_seq` is not.
  const Refused refused[] = {
      {err, without(good_error, "phase"), "phase", "command " + err + " missing required key phase"},
      {err, without(good_error, "error"), "error", "command " + err + " missing required key error"},
      {err, without(good_error, "context"), "context",
       "command " + err + " missing required key context"},
      {err, with(good_error, "phase", 3), "phase", ""},
      {err, with(good_error, "error", json::array()), "error", ""},
      {err, with(good_error, "elapsed_ms", "12"), "elapsed_ms", ""},
      {proj, without(good_proj, "session_id"), "session_id",
       "command " + proj + " missing required key session_id"},
      {proj, without(good_proj, "origin"), "origin", "command " + proj + " missing required key origin"},
      {proj, with(good_proj, "last_seq", "1"), "last_seq", ""},
      {proj, with(good_proj, "last_seq", 1.5), "last_seq", ""},
      {proj, with(good_proj, "event_count", -1), "event_count", ""},
      {proj, with(good_proj, "applied_event_seq", "7"), "applied_event_seq", ""},
  };
  // The default of true makes an answer without `ok` fail as well.
  for (const auto& r : refused) {
    json answer = call(r.cmd, r.args);
    ASSERT_EQ(answer.value("ok", true), false) << r.args.dump();
    const std::string text = answer.value("error", "");
    EXPECT_TRUE(text.starts_with(arg_error(r.cmd, r.key, r.reason_start))) << text;
  }

  // Answered null, recording nothing: a negative last_seq and an origin of another name.
  EXPECT_EQ(call(proj, with(good_proj, "last_seq", -1)), (json{{"id", id}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(call(proj, with(good_proj, "origin", "load_earlier"))["result"], nullptr);

  // Recorded.
  std::string big = "HEAD ";
  while (big.size() < 1024 * 1024) big += "stack frame at app.js:1:2 ";
  // Distinct words at both ends let the checks below show that shortening cuts the middle and
  // keeps head and tail.
  big += " TAIL";
  const json reported[] = {
      {{"phase", "chat_send"},
       {"error", big},
       {"context", {{"session_id", "s-1"}, {"prompt", "words"}}},
       {"elapsed_ms", 12.5}},
      {{"phase", "window_error"}, {"error", "TypeError: x"}, {"context", "not an object"},
       {"elapsed_ms", nullptr}},
  };
  for (const auto& args : reported) EXPECT_EQ(call(err, args)["result"], nullptr) << args["phase"];
  EXPECT_EQ(call(proj, {{"session_id", "s-1"}, {"last_seq", 0}, {"event_count", 0}, {"origin", "load_latest"}})["result"], nullptr);
  EXPECT_EQ(call(proj, {{"session_id", "s-1"}, {"last_seq", 9}, {"event_count", 3}, {"origin", "terminal_event"}, {"applied_event_seq", 9}})["result"], nullptr);
  // This must be the last report sent: records are appended in order, so once its phase is in the
  // log, any record left by an earlier call is there too.
  EXPECT_EQ(call(err, {{"phase", "last_probe"}, {"error", "end"}, {"context", json::object()}})["result"], nullptr);

  const std::vector<json> records = records_up_to("last_probe");
  // Two from `reported`, two projections and the probe make five; a record left by a refused or
  // ignored call would raise the count.
  ASSERT_EQ(records.size(), 5u) << "only the well-formed reports are recorded";
  // This is the record's own `context`, beside `fields`, not the `context` argument of the call.
  for (const auto& r : records) {
    EXPECT_EQ(r["context"], (json{{"batch", nullptr}, {"generation", nullptr}, {"instance", nullptr}}));
  }

  const json& first = records[0]["fields"];
  EXPECT_EQ(records[0]["kind"], "frontend_error");
  EXPECT_EQ(first["phase"], "chat_send");
  EXPECT_EQ(first["source"], "frontend");
  // From the `context` argument `session_id` is carried into the fields, while the prompt text
  // must stay out of the log.
  EXPECT_EQ(first["session_id"], "s-1");
  EXPECT_FALSE(first.contains("prompt"));
  EXPECT_EQ(first["elapsedMs"], 12.5);
  const std::string bounded = first["error"].get<std::string>();
  // The limit is 16384 bytes of kept text plus the 13 of " [TRUNCATED] ", 16397 in all.
  EXPECT_LE(bounded.size(), 16u * 1024 + 13) << "a 1 MiB text is bounded before it is recorded";
  EXPECT_TRUE(bounded.starts_with("HEAD ")) << bounded.substr(0, 40);
  EXPECT_TRUE(bounded.ends_with(" TAIL"));
  EXPECT_NE(bounded.find(" [TRUNCATED] "), std::string::npos);

  // Comparing the whole object also proves absence: a `context` that is a string and a null
  // `elapsed_ms` are accepted but add no keys.
  const json& second = records[1]["fields"];
  EXPECT_EQ(second, (json{{"source", "frontend"}, {"phase", "window_error"}, {"error", "TypeError: x"}}));

  // A `last_seq` of 0 is recorded although -1 was not, and the omitted `applied_event_seq` appears
  // as an explicit null, unlike the missing `elapsedMs` above.
  EXPECT_EQ(records[2]["kind"], "frontend_projection");
  EXPECT_EQ(records[2]["fields"], (json{{"source", "trace_store"}, {"phase", "store_applied"},
                                        {"sessionId", "s-1"}, {"lastSeq", 0}, {"eventCount", 0},
                                        {"origin", "load_latest"}, {"appliedEventSeq", nullptr},
                                        {"status", "observed"}}));
  EXPECT_EQ(records[3]["fields"]["origin"], "terminal_event");
  EXPECT_EQ(records[3]["fields"]["appliedEventSeq"], 9);
  EXPECT_EQ(records[3]["fields"]["eventCount"], 3);
  EXPECT_EQ(records[4]["fields"]["phase"], "last_probe");

  auto status = corvane.stop();
  EXPECT_TRUE(status && status->success());
}

}  // namespace
}  // namespace corvane::app
