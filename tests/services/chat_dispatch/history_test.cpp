// chat_history's text against the value it stands for: for every stored row, however odd its
// columns, the text is byte for byte what writing the message records' own JSON gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_frame.h"
#include "core/json_write.h"
#include "services/chat_dispatch/history.h"
#include "services/db/db_test_util.h"
#include "services/db/session_records.h"

namespace corvane::services::chat_dispatch {
namespace history_test {

using nlohmann::json;

// Tests fill session 's' through row(), then compare history(), the text under test, with
// reference(), which is built the long way from the records. Tables of odd values therefore need
// no expected results beside them.
class History : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses the database.
    if (HasFatalFailure()) return;
    // 'other' gets no messages, which gives a session that exists but is empty.
    sql("INSERT INTO sessions (id, title) VALUES ('s', 't'), ('other', 't')");
  }

  // One row; every value is an SQL expression.
  void row(const std::string& content, const std::string& timing = "NULL",
           const std::string& usage = "NULL", const std::string& blocks = "NULL",
           const std::string& tokens = "0", const std::string& model = "NULL") {
    // Counts inserted rows, including those that cannot be read later; a test that adds such rows
    // has to subtract them.
    ++rows_;
    const std::string id = "'m" + std::to_string(rows_) + "'";
    char created[40];
    // The time is made from the counter, so rows sort in the order they were inserted: row 61 gets
    // 07:01:01. This holds up to row 3599, after which the minutes would pass 59.
    std::snprintf(created, sizeof created, "'2026-12-17T07:%02d:%02d+00:00'", rows_ / 60, rows_ % 60);
    // The arguments are pasted in as SQL, so callers bring their own quotes. duration_ms is NULL
    // for odd rows and 12 for even ones, which puts both kinds into any test with two rows or
    // more.
    sql("INSERT INTO messages (id, session_id, role, content, tokens_used, created_at, model, "
        "duration_ms, timing, usage, blocks) VALUES (" +
        id + ", 's', 'assistant', " + content + ", " + tokens + ", " + created + ", " + model +
        ", " + (rows_ % 2 ? "NULL" : "12") + ", " + timing + ", " + usage + ", " + blocks + ")");
  }

  // What the answer stood for before it was written as text: every readable row's JSON form,
  // written by the window server's writer.
  std::string reference() {
    // Takes the path through the message records: they are read, turned into JSON one by one and
    // written in one go.
    auto messages = await(db->get_messages("s"));
    EXPECT_TRUE(messages.ok());
    json array = json::array();
    if (messages.ok())
      for (const Message& m : *messages) array.push_back(m.to_json());
    return json_frame_text(array);
  }

  std::string history(const std::string& session = "s") {
    auto text = await(read_chat_history(db, session));
    EXPECT_TRUE(text.ok()) << text.error().text();
    // A failed read gives an empty string, which cannot be confused with "[]", the answer for no
    // messages.
    return text.ok() ? *text : "";
  }

  // gtest builds a new fixture for each test, so the ids start again at 'm1'.
  int rows_ = 0;
};

// Makes an SQL string by doubling single quotes: it's becomes 'it''s'. Other bytes pass through
// unchanged, which lets tests store control characters and broken UTF-8.
std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// An unknown session is not an error; its answer is the same as that of a session without
// messages.
TEST_F(History, UnknownSessionAndEmptySessionAnswerAnEmptyArray) {
  EXPECT_EQ(history("nobody"), "[]");
  EXPECT_EQ(history("other"), "[]");
}

TEST_F(History, TextIsWhatTheRecordsJsonFormGivesForEveryKindOfStoredValue) {
  MessageTiming written;
  written.ttft_ms = 300;
  written.tool_ms = 12;
  written.acp_ready_ms = -5;
  written.resource_prepare_ms = 7;
  written.resource_prepared_before_send = true;
  written.request_sent_ms = 18446744073709551615ull;  // too long for the fast form
  MessageTiming plain;
  plain.tool_ms = 0;
  plain.context_window_tokens = 200000;
  plain.resource_prepared_before_send = false;

  // Apart from the first ones, each text departs from the writer's form in some way: blanks, key
  // order, a missing, repeated or unknown key, a fraction, a number out of range, or broken JSON.
  // Whatever the records make of it, the text must make the same.
  const std::vector<std::string> timings = {
      sql_literal(plain.to_json()),  // the writer's own form
      sql_literal(written.to_json()),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":null,"acpReadyMs":null,"dispatchMs":3})"),
      sql_literal(R"({ "ttftMs": 1, "toolMs": 2 })"),                     // blanks, keys left out
      sql_literal(R"({"toolMs":2,"ttftMs":1,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),  // order
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"gitBaselineMs":1e16})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"gitBaselineMs":0.25})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"requestSentMs":null})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"requestSentMs":-1})"),
      sql_literal(R"({"ttftMs":-0,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),
      sql_literal(R"({"ttftMs":01,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),
      sql_literal(R"({"ttftMs":99999999999999999999,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"requestSentMs":1,"requestSentMs":2})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"later":1})"),
      sql_literal(R"({"ttftMs":1,"toolMs":null,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2.0,"saveMs":3,"acpReadyMs":4,"dispatchMs":5})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"resourcePreparedBeforeSend":1})"),
      sql_literal(R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5)"),
      sql_literal("not json"),
      sql_literal(""),
  };
  for (const auto& t : timings) row("'x'", t);

  // The same idea for usage: cacheTokens null or left out, keys swapped, a fraction, negative
  // numbers, and an array where an object belongs.
  const std::vector<std::string> usages = {
      sql_literal(R"({"inputTokens":120,"outputTokens":201,"cacheTokens":0})"),
      sql_literal(R"({"inputTokens":120,"outputTokens":201,"cacheTokens":null})"),
      sql_literal(R"({"inputTokens":120,"outputTokens":201})"),
      sql_literal(R"({"outputTokens":201,"inputTokens":120})"),
      sql_literal(R"({"inputTokens":1.5,"outputTokens":201,"cacheTokens":0})"),
      sql_literal(R"({"inputTokens":-3,"outputTokens":0,"cacheTokens":-0})"),
      sql_literal("[]"),
  };
  for (const auto& u : usages) row("'y'", "NULL", u);

  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  // Raw strings store the backslashes themselves, so the escapes reach the reader undecoded. The
  // numbers lie at the 64-bit limits: 18446744073709551615 is the largest unsigned value and the
  // one after it no longer fits. One text begins with a UTF-8 byte order mark.
  const std::vector<std::string> blocks = {
      sql_literal(R"([{"type":"text","text":"a"}])"),
      sql_literal(R"([{"text":"a","type":"text"}])"),  // as the product stores them: keys in order
      sql_literal(R"([{"a":1,"a":2}])"),
      sql_literal(R"(["\u001F","\u001f","\/","\"\\\b\f\n\r\t"])"),
      sql_literal("[\"\x7f\",18446744073709551615,-9223372036854775808,18446744073709551616,-0,0,true,"
             "false,null,{}]"),
      sql_literal("\xEF\xBB\xBF[1]"),
      sql_literal(deep),
      sql_literal(R"({"b":{"d":[],"c":{}},"a":[[],{}]})"),
      sql_literal(R"({"a":[1,2],"b":{"c":"x"}})"),
      sql_literal(R"([{"type":"image","data":"QUJD","mimeType":"image/png","n":1e300,"f":0.1}])"),
      sql_literal(R"( [ {"z": {"b": [1, 2, {"a": null}], "a": "\u0041\/"}} ] )"),
      sql_literal("{bad"),
  };
  for (const auto& b : blocks) row("'z'", "NULL", "NULL", b);

  // Texts: escapes, control characters, DEL, non-ASCII, and bytes that are not UTF-8.
  row(sql_literal("quote \" backslash \\ tab \t newline \n cr \r bell \a nul-free \x01 \x1f del \x7f"));
  row(sql_literal("中文 и emoji 😀"));
  // CAST of a blob puts bytes into a TEXT value that a literal could not hold cleanly. Here FF can
  // occur nowhere in UTF-8, and C3 begins a character that is cut off.
  row("CAST(X'61FF62C3' AS TEXT)");
  row("CAST(X'E282' AS TEXT)");
  // ED A0 80 is an encoded surrogate, which UTF-8 forbids, followed by a valid four-byte
  // character. The model column gets C0 AF, an overlong slash, so it is tested for bad bytes as
  // well.
  row("CAST(X'EDA080F0908080' AS TEXT)", "NULL", "NULL", "NULL", "NULL", "CAST(X'C0AF' AS TEXT)");
  row("'n'", "NULL", "NULL", "NULL", "NULL", "'claude-sonnet-4-6'");  // tokens NULL: 0
  row("'big'", "NULL", "NULL", "NULL", "9223372036854775807");

  // Rows that cannot be read are left out of both.
  row("X'41'");                                       // content a blob
  row("'t'", "NULL", "NULL", "NULL", "'many'");       // tokens not a number
  // The bytes spell {}, so it is the blob type and not the content that makes the row unreadable.
  // Broken timing given as text, as in the table above, leaves the row in.
  row("'u'", "X'7B7D'");                              // timing a blob

  const std::string text = history();
  EXPECT_EQ(text, reference());
  // Three rows are unreadable. The count also rules out that both sides agree merely because both
  // lost rows.
  EXPECT_EQ(json::parse(text).size(), static_cast<std::size_t>(rows_ - 3));
}

TEST_F(History, BlocksNearTheWritersFormReadAsTheRecordsGive) {
  // Each text is one step off the form that is passed on as stored (or just inside it).
  std::string nested_62, nested_64;
  // Opening and closing signs are equal in number, so these texts are valid JSON and differ from
  // ordinary ones in depth alone.
  for (int i = 0; i < 62; ++i) nested_62 += "[";
  for (int i = 0; i < 62; ++i) nested_62 += "]";
  for (int i = 0; i < 64; ++i) nested_64 += "{\"a\":";
  nested_64 += "1";
  for (int i = 0; i < 64; ++i) nested_64 += "}";
  // Keys a" and a# show why order needs the unescaped text: the quote (0x22) sorts before #
  // (0x23), but the backslash that escapes it (0x5C) would sort after. The list also has repeated
  // and unsorted keys, integers of 18 and 19 digits, and leading zeros such as 00 and -01, which
  // JSON does not allow.
  const std::vector<std::string> blocks = {
      R"([{"a":"x\"y","b":"\\","c":"\b\f\n\r\t"}])",
      R"({"a\"":1,"a#":2})",   // escaped keys: their order is the unescaped text's
      R"({"a#":1,"a\"":2})",
      R"({"a":1,"a":1})",
      R"({"b":1,"a":1})",
      R"({"":1,"a":{"":[]}})",
      R"(["€ 中文 😀",{"ключ":"значение"}])",
      "[\"a\xFF\"]",            // not UTF-8
      "[\"a\xE2\x82\"]",        // cut inside a character
      "[\"tab\there\"]",        // a raw control character is no JSON
      R"([123456789012345678,-123456789012345678,1234567890123456789,-9223372036854775807])",
      R"([0,-1,10,00,-01])",
      R"([1E5])",
      R"([1.5])",
      R"([1,])",
      R"({"a":})",
      R"([tru])",
      R"(["unterminated)",
      R"("a string alone")",
      "42",
      "[1] ",
      "[1]x",
      nested_62,
      nested_64,
      "",
  };
  for (const auto& b : blocks) row("'z'", "NULL", "NULL", sql_literal(b));

  const std::string text = history();
  EXPECT_EQ(text, reference());
  // Unreadable blocks do not cost the message its place: there is one entry for each text, broken
  // ones included.
  EXPECT_EQ(json::parse(text).size(), blocks.size());
}

TEST_F(History, StoredTimingAndUsageKeepTheValuesOfTheStrictReaders) {
  // The fast form and the readers agree on what each text means.
  for (const char* stored : {
           R"({"ttftMs":null,"toolMs":0,"saveMs":null,"acpReadyMs":null,"dispatchMs":null})",
           R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"resourcePrepareMs":6,"resourcePreparedAtMs":7,"resourcePrepareWaitMs":8,"resourcePreparedBeforeSend":true,"acpReadyWaitMs":9,"requestSentMs":10,"requestToFirstContentMs":11,"availableSkillCount":12,"configuredMcpCount":13,"contextUsedTokens":14,"contextWindowTokens":15})",
           R"({"ttftMs":1,"toolMs":2,"saveMs":3,"acpReadyMs":4,"dispatchMs":5,"contextWindowTokens":15,"contextUsedTokens":14})",
       }) {
    // The strict reader must accept the text first. Otherwise there would be no value to compare
    // with.
    auto value = read_stored_timing(stored);
    ASSERT_TRUE(value.has_value()) << stored;
    // Converting to plain json sorts the keys, so the expected text is in alphabetical order
    // whatever order the stored text had. The third text has its last two keys swapped to test
    // this.
    EXPECT_EQ(timing_wire_text(stored), json_frame_text(json(value->to_ordered_json())))
        << stored;
  }
  // Timing that lacks required keys becomes null as a whole; the one value present is not passed
  // on.
  EXPECT_EQ(timing_wire_text(R"({"ttftMs":1})"), "null");
  // cacheTokens is stored last but written first, again because the keys are sorted.
  EXPECT_EQ(usage_wire_text(R"({"inputTokens":1,"outputTokens":2,"cacheTokens":3})"),
            R"({"cacheTokens":3,"inputTokens":1,"outputTokens":2})");
  EXPECT_EQ(usage_wire_text(R"({"inputTokens":1})"), "null");
}

}  // namespace history_test
}  // namespace corvane::services::chat_dispatch
