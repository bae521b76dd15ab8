// Which window event each agent update becomes.
#include "acp/events/update_mapping.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>

#include "core/json_write.h"
#include "core/logging.h"
#include "core/source_dir.h"
#include "support/test_util.h"

namespace corvane::acp::events {
namespace {

using nlohmann::json;

// Parsing happens in two steps: json::parse throws on text that is not JSON, while JSON that is no
// valid update is recorded as a failure together with its error and the text. The failure is not
// fatal, because a function that returns a value cannot use ASSERT, so the caller goes on with a
// default update.
protocol::SessionUpdate update_of(const std::string& text) {
  auto u = protocol::read_session_update(json::parse(text));
  EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().text()) << "\n" << text;
  return u.ok() ? std::move(*u) : protocol::SessionUpdate{};
}

// The event's value form, or "none".
std::string mapped(const std::string& update) {
  // The comparison is made on dumped text, so key order and number form are part of each check:
  // 1500.0 differs from 1500, and a member that is null differs from one that is left out.
  auto e = map_update_event(update_of(update));
  return e ? dump_compact(e->to_value()) : "none";
}

// The retry value is pasted in as raw JSON, so a test can pass an object or something that is no
// object at all. The text is empty on purpose: a chunk with text becomes a content_delta and its
// retry is ignored.
std::string retry_chunk(const std::string& retry) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},"_meta":{"corvane.apiRetry":)" +
         retry + "}}";
}

// The agent's text is looked at first: "Hi" gives a content_delta even with a retry in its _meta,
// and an empty text lets the _meta decide. An empty thought is different, as it still gives a
// thinking event with empty text.
TEST(SessionUpdateMapping, EachKindGivesItsEvent) {
  // The tool name is the title's first word in lower case, so "Read /src/main.cpp" gives "read"
  // and a title of blanks gives "tool". Blanks and case follow Unicode: the ideographic and
  // no-break spaces separate words, and ΣΑΣ becomes σας with its final sigma. exactToolName
  // appears when the _meta names the tool with a non-empty string.
  struct Case {
    // Raw input that is an object is dumped with sorted keys, so command before a comes out as a
    // before command, while a string is passed on without quotes. An explicit null gives an empty
    // toolInput, whereas a missing rawInput leaves the member out.
    const char* update;
    // In a tool update a missing status becomes an empty toolStatus and in_progress becomes
    // inprogress, yet plan entries keep in_progress as it is. An empty title is left out. For the
    // model, "claude-sonnet-4[1m]" loses its bracketed suffix in modelId, and a current value that
    // no option lists, such as opus, serves as its own name.
    const char* event;
  } cases[] = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"mine"}})", "none"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"},"_meta":{"corvane.apiRetry":{"attempt":2,"maxRetries":3,"retryDelayMs":1.0}}})",
       R"({"type":"content_delta","text":"Hi"})"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", "none"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})", "none"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},"_meta":{"other":1}})", "none"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},"_meta":{"corvane.mcpReadiness":{"state":"ready","servers":[{"name":"git","status":"connected"}]}}})",
       R"({"type":"mcp_readiness","readiness":{"state":"ready","servers":[{"name":"git","status":"connected"}]}})"},
      // A refused readiness value hides a retry beside it.
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""},"_meta":{"corvane.mcpReadiness":{"state":"odd","servers":[]},"corvane.apiRetry":{"attempt":2,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":529}}})",
       "none"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}})",
       R"({"type":"thinking","thinkingText":""})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})", "none"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read /src/main.cpp"})",
       R"({"type":"tool_call","toolCallId":"c1","toolName":"read","toolTitle":"Read /src/main.cpp"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"   "})",
       R"({"type":"tool_call","toolCallId":"c1","toolName":"tool","toolTitle":"   "})"},
      {"{\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"c1\",\"title\":\"\\u3000ΣΑΣ\\u00a0x\"}",
       "{\"type\":\"tool_call\",\"toolCallId\":\"c1\",\"toolName\":\"σας\",\"toolTitle\":\"\u3000ΣΑΣ\u00a0x\"}"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Bash","_meta":{"claudeCode":{"toolName":""}},"rawInput":{"command":"ls","a":1}})",
       R"({"type":"tool_call","toolCallId":"c1","toolName":"bash","toolTitle":"Bash","toolInput":"{\"a\":1,\"command\":\"ls\"}"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Bash","_meta":{"claudeCode":{"toolName":"Bash"}},"rawInput":"ls -l"})",
       R"({"type":"tool_call","exactToolName":"Bash","toolCallId":"c1","toolName":"bash","toolTitle":"Bash","toolInput":"ls -l"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Bash","rawInput":null})",
       R"({"type":"tool_call","toolCallId":"c1","toolName":"bash","toolTitle":"Bash","toolInput":""})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"New title"})",
       R"({"type":"tool_call_update","toolCallId":"c1","toolTitle":"New title","toolStatus":""})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":""})",
       R"({"type":"tool_call_update","toolCallId":"c1","toolStatus":""})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawInput":[1,"a"],"rawOutput":{"ok":true}})",
       R"({"type":"tool_call_update","toolCallId":"c1","toolInput":"[1,\"a\"]","toolOutput":"{\"ok\":true}","toolStatus":"inprogress"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","rawOutput":"boom"})",
       R"({"type":"tool_call_update","toolCallId":"c1","toolOutput":"boom","toolStatus":"failed"})"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"in_progress","_meta":{"x":1}},{"content":"b","priority":"low","status":"completed"}]})",
       R"({"type":"plan_update","entries":[{"content":"a","priority":"high","status":"in_progress"},{"content":"b","priority":"low","status":"completed"}]})"},
      {R"({"sessionUpdate":"plan","entries":[]})", R"({"type":"plan_update","entries":[]})"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model","type":"select","currentValue":"claude-sonnet-4[1m]","options":[{"value":"claude-sonnet-4[1m]","name":"Sonnet"}]}]})",
       R"({"type":"model_changed","modelId":"claude-sonnet-4","modelName":"Sonnet"})"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model","type":"select","currentValue":"opus","options":[{"group":"g","name":"G","options":[{"value":"haiku","name":"Haiku"}]}]}]})",
       R"({"type":"model_changed","modelId":"opus","modelName":"opus"})"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"mode","name":"Mode","type":"select","currentValue":"a","options":[]}]})", "none"},
      {R"({"sessionUpdate":"usage_update","used":1200,"size":200000,"cost":{"amount":0.5,"currency":"USD"}})",
       R"({"type":"usage_update","used":1200,"size":200000})"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", "none"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})", "none"},
      {R"({"sessionUpdate":"session_info_update","title":"t"})", "none"},
      {R"({"sessionUpdate":"something_new","x":1})", "none"},
  };
  for (const auto& c : cases) {
    // The trace prints the row's update with a failure, since the assertion's line is the same for
    // the whole table.
    SCOPED_TRACE(c.update);
    EXPECT_EQ(mapped(c.update), c.event);
  }
}

// The installed agent opens a tool call under a generic title and names it in an update: the
// card must follow (recorded updates of its Write, Read, Edit and Bash calls).
TEST(SessionUpdateMapping, TheTitleTheInstalledAgentGivesLaterReachesTheCard) {
  struct Case {
    // The name selects the recording as well as labelling the trace: Write is read from
    // Write.json.
    const char* tool;
    std::vector<std::string> titles;  // the title the card shows after each event
  } cases[] = {
      {"Write", {"Preparing file…", "Write written.txt"}},
      {"Read", {"Read File", "Read notes.txt"}},
      {"Edit", {"Edit", "Edit edit-me.txt"}},
      {"Bash", {"Terminal", "touch made-by-bash.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The path starts at the source directory, so the test does not depend on the directory it is
    // run from.
    const auto file = std::filesystem::path(corvane::source_dir()) / "tests/fixtures/installed-agent/tools" /
                      (std::string(c.tool) + ".json");
    const json recording = json::parse(corvane::test::read_file(file));
    std::vector<std::string> titles;
    // The updates are replayed in recorded order, which matters because the expected list is the
    // sequence of titles and not a set.
    for (const json& params : recording.at("updates")) {
      // Dumping the recorded update and reading it again sends it through the same protocol reader
      // as the handwritten ones.
      auto e = map_update_event(update_of(params.at("update").dump()));
      // A recorded update that maps to nothing ends the whole test here, so the tools after it are
      // not checked in that run.
      ASSERT_TRUE(e.has_value());
      const json v = e->to_value();
      // An update without a toolTitle leaves the card's title alone, and the same title twice in a
      // row counts once. The events "Terminal", no title, "touch made-by-bash.txt" would thus give
      // two entries.
      if (v.contains("toolTitle") && (titles.empty() || titles.back() != v["toolTitle"]))
        titles.push_back(v["toolTitle"].get<std::string>());
    }
    // The whole list is compared, so a wrong extra title between the generic one and the final one
    // fails too.
    EXPECT_EQ(titles, c.titles);
  }
}

// The same calls check two things: what the window gets, and that a retry notice leaves a log line
// exactly when it is accepted.
TEST(SessionUpdateMapping, RetryNoticeIsShownOnlyInRangeAndLoggedWhenShown) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  // The sink and the level are changed on the mapping's own logger, which outlives this test, so
  // both changes have to be undone below.
  auto log = log_target("corvane::acp::events");
  const auto level = log->level();
  log->sinks().push_back(sink);
  // A stricter level would drop the retry lines before they reach the sink, and the count below
  // would then be wrong.
  log->set_level(spdlog::level::info);

  EXPECT_EQ(mapped(retry_chunk(R"({"attempt":2,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":529})")),
            R"({"type":"api_retry","retry":{"attempt":2,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":529}})");
  // These are the accepted edges: the attempt may equal maxRetries, a delay of -0.0 counts as zero
  // and not as negative, and errorStatus may be missing.
  EXPECT_NE(mapped(retry_chunk(R"({"attempt":3,"maxRetries":3,"retryDelayMs":-0.0})")), "none");
  // Each value breaks one rule: attempt 0 is below 1, attempt 4 is above 3, the delay -1.0 is
  // negative, and 99 and 600 lie just outside the statuses 100 to 599. The last two lack the delay
  // or are no object.
  for (const char* refused : {
           R"({"attempt":0,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":529})",
           R"({"attempt":4,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":529})",
           R"({"attempt":2,"maxRetries":3,"retryDelayMs":-1.0,"errorStatus":529})",
           R"({"attempt":2,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":99})",
           R"({"attempt":2,"maxRetries":3,"retryDelayMs":1500.0,"errorStatus":600})",
           R"({"attempt":2,"maxRetries":3})",
           R"("soon")",
       }) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(mapped(retry_chunk(refused)), "none");
  }

  // The logger is restored before the assertions that follow, because a failed ASSERT returns from
  // the test at once and would leave the sink and the level behind for later tests. pop_back
  // removes the right sink as long as nothing else was added after it.
  log->sinks().pop_back();
  log->set_level(level);
  // The shared pointer keeps the sink alive after its removal, so its lines can still be read.
  const auto lines = sink->last_formatted();
  // Two notices were accepted and seven refused, so two lines also prove that the refused ones
  // were not logged at this level.
  ASSERT_EQ(lines.size(), 2u);
  // The line is searched and not compared whole, since the logger's pattern may put other text
  // around the message. The delay 1500.0 is written as 1500 here, unlike in the event.
  EXPECT_NE(lines[0].find("SDK API retry: attempt=2 max_retries=3 retry_delay_ms=1500 error_status=529"),
            std::string::npos)
      << lines[0];
}

// Builds a failure report that is complete unless a test says otherwise, with a service warning as
// its default. The arguments are pasted in without escaping, so they must not hold quotes or
// backslashes.
std::string failure_info(const std::string& title, const std::string& category = "service",
                         const std::string& severity = "warning") {
  return R"({"sessionUpdate":"session_info_update","_meta":{"jetbrains":{"air":{"version":1,"sessionFailure":{"id":"f","revision":1,"category":")" +
         category + R"(","severity":")" + severity + R"(","title":")" + title + R"(","actions":[]}}}}})";
}

// The installed agent's retry warnings, as recorded: each attempt is the window's retry status,
// with the agent's cause and no delay or status, which the agent does not say.
TEST(SessionUpdateMapping, RecordedRetryWarningsGiveTheRetryStatus) {
  const json recording = json::parse(corvane::test::read_file(
      std::filesystem::path(corvane::source_dir()) / "tests/fixtures/installed-agent/failures.json"));
  // The delay and the status are expected as explicit nulls, so a mapping that left the two
  // members out would fail here.
  struct Case {
    const char* exchange;
    std::vector<std::string> retries;
  } cases[] = {
      {"retried",
       {R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":2,"retryDelayMs":null,"errorStatus":null,"cause":"service"}})",
        R"({"type":"api_retry","retry":{"attempt":2,"maxRetries":2,"retryDelayMs":null,"errorStatus":null,"cause":"service"}})"}},
      {"rateLimited",
       {R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":2,"retryDelayMs":null,"errorStatus":null,"cause":"limit"}})",
        R"({"type":"api_retry","retry":{"attempt":2,"maxRetries":2,"retryDelayMs":null,"errorStatus":null,"cause":"limit"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange);
    std::vector<std::string> retries;
    for (const json& params : recording.at(c.exchange).at("updates")) {
      auto e = map_update_event(update_of(params.at("update").dump()));
      // The exchange's other updates may give other events or none, and they are passed over. What
      // is kept fixes the number and the order of the retries: attempt 1, then attempt 2.
      if (e && std::holds_alternative<AcpEvent::ApiRetry>(e->value)) retries.push_back(dump_compact(e->to_value()));
    }
    EXPECT_EQ(retries, c.retries);
  }
}

// The numbers of a retry warning are read out of its title, so "attempt 3 of 10." gives attempt 3
// and maxRetries 10. "No response after 60s; waiting up to 120s." adds waitedMs 60000 and waitMs
// 120000, the seconds times 1000.
TEST(SessionUpdateMapping, RetryWarningTitlesAndOtherFailureReports) {
  // The title has to match as a whole: without the final full stop, or with "Later." after it,
  // there is no event. The Reconnecting title gives the cause connection although its report has
  // the category service.
  struct Case {
    // This is a std::string because failure_info returns a temporary, and a plain pointer into it
    // would dangle once the table is built.
    std::string update;
    const char* event;
  } cases[] = {
      {failure_info("Reconnecting to Claude, attempt 3 of 10."),
       R"({"type":"api_retry","retry":{"attempt":3,"maxRetries":10,"retryDelayMs":null,"errorStatus":null,"cause":"connection"}})"},
      {failure_info("Retrying Claude, attempt 1 of 1. No response after 60s; waiting up to 120s."),
       R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":1,"retryDelayMs":null,"errorStatus":null,"cause":"service","waitedMs":60000,"waitMs":120000}})"},
      // Titles that are not a retry's, or name an attempt out of range.
      {failure_info("Retrying Claude, attempt 0 of 2."), "none"},
      {failure_info("Retrying Claude, attempt 3 of 2."), "none"},
      {failure_info("Retrying Claude, attempt 1 of 2"), "none"},
      {failure_info("Retrying Claude, attempt 1 of 2. Later."), "none"},
      {failure_info("Claude is temporarily overloaded."), "none"},
      // An error outside a turn, and a title that reads as a retry but is an error.
      {failure_info("Retrying Claude, attempt 1 of 2.", "service", "error"), "none"},
      // A failure report that does not read, and a session title.
      {R"({"sessionUpdate":"session_info_update","_meta":{"jetbrains":{"air":{"sessionFailure":{"title":"Retrying Claude, attempt 1 of 2."}}}}})", "none"},
      {R"({"sessionUpdate":"session_info_update","title":"Record the retried answer."})", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // A failure report that lacks its required members must still read as an update, since
    // update_of would fail the test otherwise. It just gives no event.
    EXPECT_EQ(mapped(c.update), c.event);
  }
}

TEST(SessionUpdateMapping, AResultWithoutRawOutputTakesTheTextOfItsContent) {
  // The text blocks are joined with a newline and other blocks are skipped, so a, a diff and b
  // give "a\nb". A code fence around a text goes with its language line: the console block leaves
  // "tick 1\ntick 2".
  struct Case {
    // Content counts as output when the status is completed or failed. Without a status it shows
    // the input, so toolOutput is left out, and it is also left out, not empty, when the content
    // holds nothing but a diff.
    const char* update;
    const char* event;
  } cases[] = {
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","content":[{"type":"content","content":{"type":"text","text":"```console\ntick 1\ntick 2\n```"}}]})",
       R"({"type":"tool_call_update","toolCallId":"c","toolOutput":"tick 1\ntick 2","toolStatus":"completed"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"failed","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"/p","newText":"x"},{"type":"content","content":{"type":"text","text":"b"}}]})",
       R"({"type":"tool_call_update","toolCallId":"c","toolOutput":"a\nb","toolStatus":"failed"})"},
      // The raw output wins; an update that is no result keeps its content out of the output.
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","rawOutput":"raw","content":[{"type":"content","content":{"type":"text","text":"shown"}}]})",
       R"({"type":"tool_call_update","toolCallId":"c","toolOutput":"raw","toolStatus":"completed"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","content":[{"type":"content","content":{"type":"text","text":"input shown"}}]})",
       R"({"type":"tool_call_update","toolCallId":"c","toolStatus":""})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","content":[{"type":"diff","path":"/p","newText":"x"}]})",
       R"({"type":"tool_call_update","toolCallId":"c","toolStatus":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    EXPECT_EQ(mapped(c.update), c.event);
  }
}

TEST(SessionUpdateMapping, JsonValueTextAndModelOptions) {
  // Null becomes empty text and not the word null, and a string comes out bare, its inner quotes
  // unescaped.
  EXPECT_EQ(json_value_text(json(nullptr)), "");
  EXPECT_EQ(json_value_text(json("a \"b\"")), "a \"b\"");
  // Anything else is compact JSON. The parsed object keeps its keys sorted, so b before a is
  // written as a before b.
  EXPECT_EQ(json_value_text(json::parse(R"({"b":1,"a":[true,1.5]})")), R"({"a":[true,1.5],"b":1})");
  EXPECT_EQ(json_value_text(json(3)), "3");

  // The first option with the id model is the one that counts: the mode before it is passed over
  // and the second model entry, with its value z, is ignored.
  auto u = update_of(R"({"sessionUpdate":"config_option_update","configOptions":[
      {"id":"mode","name":"Mode","type":"select","currentValue":"x","options":[]},
      {"id":"model","name":"Model","type":"select","currentValue":"b","options":[{"value":"a","name":"A"}],
       "groups":[]},
      {"id":"model","name":"Second","type":"select","currentValue":"z","options":[]}]})");
  // The reference points into u, which must stay alive while options is used. std::get throws if
  // the update was read as another kind.
  const auto& options = std::get<protocol::ConfigOptionUpdate>(u).config_options;
  auto model = model_options_from_config(options);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->current, "b");
  // The current value b is not among the options, so it is its own label.
  EXPECT_EQ(model->current_label, "b");
  // The size is asserted before the element is read, and it also shows that the unlisted current
  // value is not added to the models.
  ASSERT_EQ(model->models.size(), 1u);
  EXPECT_TRUE(model->models[0] == (ModelOption{"a", "A"}));
}

}  // namespace
}  // namespace corvane::acp::events
