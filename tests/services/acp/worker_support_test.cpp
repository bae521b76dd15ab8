// The session worker's small rules: start-up texts, the history gate, the model-switch test,
// the prompt's content and `_meta`, block summaries, steering boundaries and stop reasons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acp/worker/support.h"
#include "services/run_store/managed_run.h"
#include "support/test_util.h"

namespace corvane::acp::worker {
namespace worker_support_test {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty optional means the folder can be used. A relative path, a regular file, a missing path
// and an empty string each return the same fixed text, so a caller cannot tell from it which rule
// failed.
TEST(WorkerSupport, ProjectDirectoryMustBeAnAbsoluteExistingDirectory) {
  test::TempDir dir;
  const auto file = dir.path() / "file.txt";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the checks look at it.
  std::ofstream(file) << "x";
  const auto gone = dir.path() / "gone";
  EXPECT_FALSE(project_directory_unavailable(dir.path().string()).has_value());
  for (const std::string& bad :
       {std::string("project"), file.string(), gone.string(), std::string()}) {
    EXPECT_EQ(project_directory_unavailable(bad), std::string(kProjectDirectoryUnavailable)) << bad;
  }
}

// A successful result passes through unchanged. Of the failures, only the one built with the
// preparing reason keeps its text; the rest are replaced by the general history text.
TEST(WorkerSupport, HistoryGateKeepsOnlyThePreparingFailure) {
  // The lambda's parameter type lets an optional or an Error convert implicitly to the Result that
  // the gate takes.
  auto gate = [](Result<std::optional<std::string>> r) { return history_gate(r); };
  auto ok = gate(std::optional<std::string>("sess-1"));
  ASSERT_TRUE(ok.ok());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**ok, "sess-1");
  // The second argument is what marks this failure: the same text without that reason is replaced
  // below.
  auto preparing = gate(Error::plain(kInputPreparing, kInputPreparingReason));
  ASSERT_FALSE(preparing.ok());
  EXPECT_EQ(preparing.error().code, -32603);
  EXPECT_EQ(preparing.error().data_text(), std::string(kInputPreparing));
  // This pins the length in bytes, not characters, so an edit to the text that changes its size
  // shows up here.
  EXPECT_EQ(std::string(kInputPreparing).size(), 93u);
  // The same text from anywhere else (an agent's or a stored one) is no preparing input.
  auto same_text = gate(Error::from_text(kInputPreparing));
  EXPECT_EQ(same_text.error().data_text(), std::string(kHistoryUnavailable));
  auto trailing = gate(Error::from_text(std::string(kInputPreparing) + " "));
  EXPECT_EQ(trailing.error().data_text(), std::string(kHistoryUnavailable));
  auto other = gate(Error::plain("disk on fire"));
  EXPECT_EQ(other.error().data_text(), std::string(kHistoryUnavailable));
}

// Billing errors pass through as they came, and any other failure is appended to the history text.
// The match ignores case and accepts text before it; the space after the colon is optional, but
// the colon itself is required.
TEST(WorkerSupport, LoadFailuresKeepBillingTextsOnly) {
  EXPECT_EQ(load_failure_text("upstream API ERROR: 402 payment"),
            "upstream API ERROR: 402 payment");
  EXPECT_EQ(load_failure_text("Insufficient Quota"), "Insufficient Quota");
  EXPECT_EQ(load_failure_text("api error:402"), "api error:402");
  EXPECT_EQ(load_failure_text("no such session"),
            std::string(kHistoryUnavailable) + " 原始错误: no such session");
  EXPECT_FALSE(is_billing_error("api error 402"));
}

TEST(WorkerSupport, NonblankText) {
  EXPECT_EQ(check_nonblank_text(std::nullopt), NonblankKind::Absent);
  // The three bytes are U+3000, the ideographic space, in UTF-8. A blank test that knew only ASCII
  // whitespace would return Text here.
  EXPECT_EQ(check_nonblank_text(std::string(" \xE3\x80\x80 ")), NonblankKind::Blank);
  EXPECT_EQ(check_nonblank_text(std::string(" id ")), NonblankKind::Text);
}

// An equal current model is not enough to skip the switch: an alias, an empty name or a name with
// a leading space is sent even then. The "[1m]" suffix counts in the comparison, so "claude-x[1m]"
// over "claude-x" needs a switch, and "opus[1m]" is still treated as an alias.
TEST(WorkerSupport, NeedsModelSwitch) {
  struct Case {
    const char* model;
    // Empty when the current model is not known, which makes a switch necessary.
    std::optional<std::string> current;
    bool needed;
  };
  const Case cases[] = {
      {"sonnet", "sonnet", true},  // an alias is always sent
      {"opus[1m]", "opus[1m]", true},
      {"claude-x[1m]", "claude-x[1m]", false},
      {"claude-x[1m]", "claude-x", true},
      {" claude-x", " claude-x", true},
      {"claude-x", std::nullopt, true},
      {"claude-x", "claude-x", false},
      {"", "", true},
      {"Sonnet", "Sonnet", false},  // aliases are case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(needs_model_switch(c.model, c.current), c.needed) << c.model;
}

TEST(WorkerSupport, PromptContent) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> blocks;
    std::string protocol;
    ordered_json expected;
  };
  // When no text or block survives, the content is one empty text block rather than an empty
  // array.
  const ordered_json empty_text = ordered_json::array({{{"type", "text"}, {"text", ""}}});
  // Blocks that cannot be used are dropped without an error. Images pass only when the protocol is
  // exactly "anthropic", case included, and get "image/png" if they name no type.
  const Case cases[] = {
      {"nothing at all", "", std::nullopt, "anthropic", empty_text},
      {"window text only", "", json::array({{{"type", "text"}, {"text", "hi"}}}), "anthropic",
       ordered_json::array({{{"type", "text"}, {"text", "hi"}}})},
      {"message first", "msg", json::array({{{"type", "text"}, {"text", "hi"}}}), "anthropic",
       ordered_json::array(
           {{{"type", "text"}, {"text", "msg"}}, {{"type", "text"}, {"text", "hi"}}})},
      {"image gets png", "", json::array({{{"type", "image"}, {"data", "AAA"}}}), "anthropic",
       ordered_json::array({{{"type", "image"}, {"data", "AAA"}, {"mimeType", "image/png"}}})},
      {"image on another protocol", "", json::array({{{"type", "image"}, {"data", "AAA"}}}),
       "Anthropic", empty_text},
      {"empty image data", "", json::array({{{"type", "image"}, {"data", ""}}}), "anthropic",
       empty_text},
      {"unknown and numeric types", "", json::array({{{"type", 5}}, {{"type", "audio"}}}),
       "anthropic", empty_text},
      {"empty text block", "x", json::array({{{"type", "text"}, {"text", ""}}}), "anthropic",
       ordered_json::array({{{"type", "text"}, {"text", "x"}}})},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text also checks key order. The input is plain json, which sorts its
    // keys ("data" before "type"), while the expected output starts with "type", so copying a
    // block through as it is would fail.
    EXPECT_EQ(build_prompt_content(c.text, c.blocks, c.protocol).dump(), c.expected.dump())
        << c.name;
  }
}

TEST(WorkerSupport, BlockSummariesCarrySizesOnly) {
  const json blocks =
      json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(1000, 'A')}},
                   {{"type", "text"}, {"text", "héllo"}},
                   42});
  // Each input element yields one entry, even the bare number 42, which becomes "unknown". Sizes
  // are in bytes: "héllo" has five characters but gives 6, because é takes two bytes in UTF-8.
  const ordered_json s = summarize_content_blocks(blocks);
  // A size or type that does not apply is written as null, not left out, so the entries all have
  // the same keys.
  EXPECT_EQ(s.dump(),
            R"([{"type":"image","mimeType":"image/png","textBytes":null,"dataBytes":1000},)"
            R"({"type":"text","mimeType":null,"textBytes":6,"dataBytes":null},)"
            R"({"type":"unknown","mimeType":null,"textBytes":null,"dataBytes":null}])");
}

TEST(WorkerSupport, PromptMeta) {
  ordered_json meta = prompt_trace_meta(TurnIdentity{"t-1", 3, 5});
  // The input entry is added to the existing object, so the trace entry written before it must
  // survive and stay first.
  add_input_meta(meta, "in-1", true);
  EXPECT_EQ(meta.dump(), R"({"corvaneTrace":{"v":1,"turnId":"t-1","turnNo":3,"stepNo":5},)"
                         R"("corvaneInput":{"v":1,"id":"in-1","retry":true}})");
}

// Ids are compared exactly, so a difference in case alone is a different run. A null run belongs
// to no turn and gives false.
TEST(WorkerSupport, TurnOfRunComparesBytes) {
  services::run_store::RunEventContext c;
  c.lease.run_id = "Run-1";
  auto run = services::run_store::ManagedRun::create(c);
  EXPECT_TRUE(is_turn_of_run(run.get(), "Run-1"));
  EXPECT_FALSE(is_turn_of_run(run.get(), "run-1"));
  EXPECT_FALSE(is_turn_of_run(nullptr, "Run-1"));
}

// A boundary is accepted only for version 1 and the input that was asked about, here "a". Extra
// fields are ignored, and a handoff must name a next input other than its own.
TEST(WorkerSupport, SteeringBoundaries) {
  struct Case {
    const char* name;
    std::optional<json> value;
    std::string outcome;  // "final", "cancelled_pending", "handoff:<id>" or the error text
  };
  // The 1.0 case needs an explicit integer check in the parser, because nlohmann's == treats 1.0
  // and 1 as equal.
  const Case cases[] = {
      {"missing", std::nullopt, kSteerResponseMissing},
      {"final", json{{"v", 1}, {"inputId", "a"}, {"kind", "final"}, {"extra", 1}}, "final"},
      {"cancelled pending", json{{"v", 1}, {"inputId", "a"}, {"kind", "cancelled_pending"}},
       "cancelled_pending"},
      {"handoff", json{{"v", 1}, {"inputId", "a"}, {"kind", "handoff"}, {"nextInputId", "b"}},
       "handoff:b"},
      {"handoff to itself",
       json{{"v", 1}, {"inputId", "a"}, {"kind", "handoff"}, {"nextInputId", "a"}},
       kSteerHandoffIdentity},
      {"handoff without next", json{{"v", 1}, {"inputId", "a"}, {"kind", "handoff"}},
       kSteerHandoffIdentity},
      {"other input", json{{"v", 1}, {"inputId", "b"}, {"kind", "final"}}, kSteerResponseIdentity},
      {"version 2", json{{"v", 2}, {"inputId", "a"}, {"kind", "final"}}, kSteerResponseIdentity},
      {"version 1.0", json{{"v", 1.0}, {"inputId", "a"}, {"kind", "final"}},
       kSteerResponseIdentity},
      {"unknown kind", json{{"v", 1}, {"inputId", "a"}, {"kind", "done"}}, kSteerResponseUnknown},
      {"no kind", json{{"v", 1}, {"inputId", "a"}}, kSteerResponseUnknown},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a response without the boundary entry, which has its own error
    // text.
    auto r = parse_steering_boundary_meta(c.value ? &*c.value : nullptr, "a");
    std::string got;
    if (!r) {
      got = r.error().text();
    } else if (auto* h = std::get_if<SteeringHandoff>(&*r)) {
      got = "handoff:" + h->next_input_id;
    } else if (std::holds_alternative<SteeringFinal>(*r)) {
      got = "final";
    } else {
      // This branch takes whatever alternative is left, so a new one in the variant needs its own
      // branch above or it would be reported under this label.
      got = "cancelled_pending";
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(WorkerSupport, StopReasons) {
  using services::run_store::RunTerminalReason;
  struct Case {
    const char* reason;
    RunTerminalReason terminal;
    // False only for "end_turn"; the other reasons, the unrecognised one included, keep the
    // output.
    bool keep;
    std::string status;
    std::string summary;
  };
  // "paused" stands for a reason the mapping does not know: it becomes an error with an unknown
  // outcome, not a completed turn. "max_tokens" and "max_turn_requests" share a terminal reason
  // and status, so only the summary name tells them apart.
  const Case cases[] = {
      {"end_turn", RunTerminalReason::completed, false, "completed", "endturn"},
      {"max_tokens", RunTerminalReason::max_tokens, true, "completed", "maxtokens"},
      {"max_turn_requests", RunTerminalReason::max_tokens, true, "completed", "maxturnrequests"},
      {"refusal", RunTerminalReason::refused, true, "refused", "refusal"},
      {"cancelled", RunTerminalReason::cancelled, true, "interrupted", "cancelled"},
      {"paused", RunTerminalReason::error, true, "outcome_unknown", "unknown"},
  };
  for (const Case& c : cases) {
    StopMeaning m = stop_meaning(c.reason);
    EXPECT_EQ(m.terminal, c.terminal) << c.reason;
    EXPECT_EQ(m.keep_output, c.keep) << c.reason;
    EXPECT_EQ(m.turn_status, c.status) << c.reason;
    EXPECT_EQ(m.summary_name, c.summary) << c.reason;
  }
}

}  // namespace worker_support_test
}  // namespace corvane::acp::worker
