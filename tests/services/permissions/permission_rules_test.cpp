// Permission rules and questions: which tool calls the user's rules approve (with the identity
// and path checks that keep a misleading title or a ".." path from being approved), the rule
// records the window sends, and how questions are recognised and answered.
#include "services/permissions/permission_rules.h"

#include <gtest/gtest.h>

#include "acp/protocol/messages.h"
#include "core/json_write.h"
#include "services/permissions/permission_handler.h"
#include "services/permissions/question_permission.h"

namespace corvane::services::permissions {
namespace permission_rules_test {

using nlohmann::json;

PermissionRule rule(std::string tool, std::optional<std::string> pattern = std::nullopt) {
  // Braced initialisers are evaluated left to right, so the id is built from tool before tool is
  // moved from. Swapping these two would leave the id without its name.
  return PermissionRule{"id-" + tool, std::move(tool), std::move(pattern), ""};
}

// A null argument leaves its key out instead of writing a JSON null, so call(nullptr) is a request
// with nothing but its id.
json call(json title, json raw_input = nullptr, json meta = nullptr, json kind = nullptr) {
  json c = {{"toolCallId", "c1"}};
  if (!title.is_null()) c["title"] = std::move(title);
  if (!raw_input.is_null()) c["rawInput"] = std::move(raw_input);
  if (!meta.is_null()) c["_meta"] = std::move(meta);
  if (!kind.is_null()) c["kind"] = std::move(kind);
  return c;
}

// This is the metadata in which the agent names the tool it really runs, independent of the title.
json exact(const std::string& name) { return {{"claudeCode", {{"toolName", name}}}}; }

// The name comes from the title as a pointer because a request may have none. A missing, blank or
// non-string title all give the fallback name "tool".
TEST(PermissionRules, RuleToolNameIsTheLowerCasedFirstWordOfTheTitle) {
  const json read = "  Read /tmp/a.txt";
  const json blank = "   ";
  const json number = 5;
  // Lower-casing depends on context here: a sigma at the end of a word becomes "ς". Mapping each
  // letter alone would give "σασ".
  const json greek = "ΣΑΣ x";
  EXPECT_EQ(rule_tool_name(&read), "read");
  EXPECT_EQ(rule_tool_name(&blank), "tool");
  EXPECT_EQ(rule_tool_name(&number), "tool");
  EXPECT_EQ(rule_tool_name(nullptr), "tool");
  EXPECT_EQ(rule_tool_name(&greek), "σας");
}

TEST(PermissionRules, MatchTable) {
  struct Case {
    const char* name;
    PermissionRules rules;
    json tool_call;
    bool approved;
  };
  // A drive-letter path with backslashes counts as absolute; relative paths are refused further
  // down even for the pattern "*".
  const json env_path = {{"file_path", "C:\\work\\app\\.env"}};
  // The flag after the rules is the global allow, which approves before any other check, even a
  // spoofed title. Rules are tried in order until one approves. The tool name is lower-cased but
  // the rule's is not, so a rule "Read" finds no match. "/home/u/project/../.ssh/authorized_keys"
  // fits its glob as text and is refused because of the "..". The NUL case passes the length 6
  // explicitly, since a string built from the literal alone would end at the NUL.
  const std::vector<Case> cases = {
      {"global allow, no rules", {{}, true}, call("Anything at all"), true},
      {"global allow ignores a spoofed title", {{}, true}, call("Read x", nullptr, exact("Bash")), true},
      {"no rules", {{}, false}, call("Read /a"), false},
      {"read rule, title Read", {{rule("read")}, false}, call("Read /a"), true},
      {"upper-case rule never matches", {{rule("Read")}, false}, call("Read /a"), false},
      {"mcp__ matches every MCP tool", {{rule("mcp__")}, false}, call("mcp__srv__tool x"), true},
      {"mcp_ with one underscore is not MCP", {{rule("mcp__")}, false}, call("mcp_srv x"), false},
      {"no title is the tool 'tool'", {{rule("tool")}, false}, call(nullptr), true},
      {"no title, other rule", {{rule("read")}, false}, call(nullptr), false},
      {"pattern on a Windows .env path", {{rule("write", "*.env")}, false},
       call("Write", env_path), true},
      {"pattern without file_path", {{rule("write", "*.env")}, false}, call("Write", json::object()),
       false},
      {"pattern with a number as file_path", {{rule("write", "*.env")}, false},
       call("Write", {{"file_path", 3}}), false},
      {"? stands for exactly one character", {{rule("edit", "/p/src/?.ts")}, false},
       call("Edit", {{"file_path", "/p/src/a.ts"}}), true},
      {"? with two characters", {{rule("edit", "/p/src/?.ts")}, false},
       call("Edit", {{"file_path", "/p/src/ab.ts"}}), false},
      {"anchored: not below another folder", {{rule("edit", "/p/src/?.ts")}, false},
       call("Edit", {{"file_path", "/x/p/src/a.ts"}}), false},
      {"+ ( ) . are literal", {{rule("edit", "/p/a+(b).c")}, false},
       call("Edit", {{"file_path", "/p/a+(b).c"}}), true},
      {"+ ( ) . are not operators", {{rule("edit", "/p/a+(b).c")}, false},
       call("Edit", {{"file_path", "/p/aa(b)xc"}}), false},
      {"first rule misses, second has no pattern",
       {{rule("read", "/nowhere/*"), rule("read")}, false}, call("Read", {{"file_path", "/a"}}), true},
      // The tool's identity decides, not the title the agent wrote.
      {"exact name agrees with the title", {{rule("read")}, false},
       call("Read /a", nullptr, exact("Read")), true},
      {"title spoofs another tool", {{rule("read")}, false},
       call("Read the docs then rm -rf /", nullptr, exact("Bash")), false},
      {"known tool with a contradicting kind", {{rule("read")}, false},
       call("Read x", nullptr, nullptr, "execute"), false},
      {"known tool with its own kind", {{rule("read")}, false}, call("Read x", nullptr, nullptr, "read"),
       true},
      // A pattern never approves a path that can leave the folder it names.
      {"'..' escapes a folder pattern", {{rule("write", "/home/u/project/*")}, false},
       call("Write", {{"file_path", "/home/u/project/../.ssh/authorized_keys"}}), false},
      {"'.' component", {{rule("write", "/home/u/project/*")}, false},
       call("Write", {{"file_path", "/home/u/project/./a"}}), false},
      {"relative path", {{rule("write", "*")}, false}, call("Write", {{"file_path", "src/a"}}), false},
      {"NUL in the path", {{rule("write", "/p/*")}, false},
       call("Write", {{"file_path", std::string("/p/a\0b", 6)}}), false},
      {"plain absolute path inside the folder", {{rule("write", "/home/u/project/*")}, false},
       call("Write", {{"file_path", "/home/u/project/a/b.txt"}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_permission_rule(c.rules, rule_subject(c.tool_call)), c.approved) << c.name;
    // A synced set matches with its patterns compiled once: the same answers.
    PermissionRules compiled = c.rules;
    compiled.compile();
    // The compiled list runs parallel to the rules, with one slot for each, including rules that
    // have no pattern.
    ASSERT_EQ(compiled.compiled.size(), compiled.rules.size()) << c.name;
    EXPECT_EQ(match_permission_rule(compiled, rule_subject(c.tool_call)), c.approved) << c.name << " (compiled)";
  }
}

TEST(PermissionRules, APatternThatDoesNotCompileMatchesNothingAndTheNextRuleIsTried) {
  // RE2's default program size limit refuses this expression.
  const std::string huge(300000, '?');
  // The second rule is for the same tool and has a usable pattern, so an approval can only come
  // from going on past the first.
  PermissionRules rules{{rule("write", huge), rule("write", "/p/*")}, false};
  rules.compile();
  ASSERT_EQ(rules.compiled.size(), 2u);
  // A failed pattern leaves a null in its slot instead of being removed, which keeps the later
  // slots aligned with their rules.
  EXPECT_EQ(rules.compiled[0], nullptr);
  EXPECT_NE(rules.compiled[1], nullptr);
  EXPECT_TRUE(match_permission_rule(rules, rule_subject(call("Write", {{"file_path", "/p/a"}}))));
  // The failed pattern must not be taken for a rule without a pattern, which would approve any
  // path of this tool.
  EXPECT_FALSE(match_permission_rule(rules, rule_subject(call("Write", {{"file_path", "/q/" + std::string(10, 'a')}}))));
  // The direct match, which compiles on the spot, has the same outcome: no match and no error.
  EXPECT_FALSE(glob_matches(huge, "/p/a"));
}

TEST(PermissionRules, GlobDoesNotCrossLineBreaks) {
  EXPECT_TRUE(glob_matches("/a/*", "/a/bc"));
  // A line break in a file name stops "*" and "?" alike, so a pattern cannot approve a path that
  // the user would see spread over two lines.
  EXPECT_FALSE(glob_matches("/a/*", "/a/b\nc"));
  EXPECT_FALSE(glob_matches("/a/?", "/a/\n"));
  // "é" takes two bytes in UTF-8, so a match on bytes would need two question marks.
  EXPECT_TRUE(glob_matches("/a/?", "/a/é")) << "one character, not one byte";
}

TEST(PermissionRules, RuleRecordsOfTheWindow) {
  // A null pattern reads as no pattern, and the unknown key "x" is ignored instead of failing the
  // record.
  auto ok = read_json<PermissionRule>(
      json{{"id", "r1"}, {"toolName", "read"}, {"pattern", nullptr}, {"createdAt", ""}, {"x", 1}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, (PermissionRule{"r1", "read", std::nullopt, ""}));
  auto missing = read_json<PermissionRule>(json{{"id", "r1"}, {"toolName", "read"}});
  EXPECT_FALSE(missing.ok()) << "createdAt is required";
}

TEST(PermissionRules, RuleSetIsReplacedAsAWhole) {
  PermissionRuleSet set;
  // A set that has not been filled yet approves nothing, so calls are not let through before the
  // rules arrive.
  EXPECT_FALSE(set.matches(rule_subject(call("Read"))));
  set.replace({{rule("read")}, false});
  EXPECT_TRUE(set.matches(rule_subject(call("Read"))));
  // Replacing with an empty set withdraws the earlier approval; nothing is merged with the
  // previous rules.
  set.replace({{}, false});
  EXPECT_FALSE(set.matches(rule_subject(call("Read"))));
}

TEST(QuestionRequests, RecognisedByMarkerOrExactTitle) {
  struct Case {
    json tool_call;
    bool question;
  };
  // The marker must be the integer 1. A plain JSON comparison would accept 1.0 as equal to 1, so
  // the number's type is checked too. With the marker any title will do; without it the title must
  // match exactly, including case. A call that is not an object is simply no question.
  const std::vector<Case> cases = {
      {{{"title", "AskUserQuestion"}}, true},
      {{{"title", "askuserquestion"}}, false},
      {{{"title", "AskUserQuestion now"}}, false},
      {{{"title", "Anything"}, {"_meta", {{"corvaneQuestion", 1}}}}, true},
      {{{"title", "x"}, {"_meta", {{"corvaneQuestion", 1.0}}}}, false},
      {{{"title", "x"}, {"_meta", {{"corvaneQuestion", "1"}}}}, false},
      {{{"title", "x"}, {"_meta", {{"corvaneQuestion", true}}}}, false},
      {{{"title", "x"}, {"_meta", {{"corvaneQuestion", 2}}}}, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_question_request(c.tool_call), c.question) << c.tool_call.dump();
}

TEST(QuestionRequests, Outcomes) {
  // Answers travel only with the option id "answer", spelled exactly so. An empty set of answers
  // is still written as {}, which keeps it apart from no answers at all; "Answer" drops them.
  EXPECT_EQ(dump_compact(question_permission_outcome("answer", QuestionAnswers{{"Continue?", "yes"}})),
            R"({"outcome":{"outcome":"selected","optionId":"answer"},"_meta":{"corvaneQuestionAnswers":{"Continue?":"yes"}}})");
  EXPECT_EQ(dump_compact(question_permission_outcome("answer", QuestionAnswers{})),
            R"({"outcome":{"outcome":"selected","optionId":"answer"},"_meta":{"corvaneQuestionAnswers":{}}})");
  EXPECT_EQ(dump_compact(question_permission_outcome("Answer", QuestionAnswers{{"q", "a"}})),
            R"({"outcome":{"outcome":"selected","optionId":"Answer"}})");
  EXPECT_EQ(dump_compact(question_permission_outcome("answer", std::nullopt)),
            R"({"outcome":{"outcome":"selected","optionId":"answer"}})");
  EXPECT_EQ(dump_compact(question_permission_outcome("reject", std::nullopt)),
            R"({"outcome":{"outcome":"selected","optionId":"reject"}})");
  // The command has read the answers already; they are taken as the JSON object it checked.
  struct Answered {
    const char* option;
    json answers;
    const char* response;
  };
  // The stored object sorts its keys, so "q" then "p" comes out as "p" then "q". Answers that are
  // not an object of strings are left out as a whole, while the chosen option is still sent.
  const std::vector<Answered> answered = {
      {"answer", json{{"q", "a"}, {"p", "b"}},
       R"({"outcome":{"outcome":"selected","optionId":"answer"},"_meta":{"corvaneQuestionAnswers":{"p":"b","q":"a"}}})"},
      {"answer", json::object(),
       R"({"outcome":{"outcome":"selected","optionId":"answer"},"_meta":{"corvaneQuestionAnswers":{}}})"},
      {"reject", json{{"q", "a"}}, R"({"outcome":{"outcome":"selected","optionId":"reject"}})"},
      {"answer", json{{"q", 1}}, R"({"outcome":{"outcome":"selected","optionId":"answer"}})"},
      {"answer", json::array({"a"}), R"({"outcome":{"outcome":"selected","optionId":"answer"}})"},
  };
  for (const auto& a : answered)
    EXPECT_EQ(dump_compact(question_answer_outcome(a.option, &a.answers)), a.response) << a.answers.dump();
  // A null pointer stands for a command that carried no answers and gives the same response as an
  // unusable set.
  EXPECT_EQ(dump_compact(question_answer_outcome("answer", nullptr)),
            R"({"outcome":{"outcome":"selected","optionId":"answer"}})");
  // The end reason is added only for a question; an ordinary permission request that times out is
  // reported as plainly cancelled.
  EXPECT_EQ(dump_compact(timeout_outcome(true)),
            R"({"outcome":{"outcome":"cancelled"},"_meta":{"corvaneQuestionEndReason":"timeout"}})");
  EXPECT_EQ(dump_compact(timeout_outcome(false)), R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(PermissionRequests, TheToolCallIsMovedOutOfTheRequestAndShownInTheAcpKeyOrder) {
  // One MiB of text appears twice in the request, as the new text and in the raw input, which is
  // why the call is moved out instead of copied.
  const std::string big(1 << 20, 'x');  // a whole file's content
  const json wire = {
      {"sessionId", "s"},
      {"toolCall",
       {{"toolCallId", "c1"},
        {"title", "Write a"},
        {"kind", "edit"},
        {"status", "pending"},
        {"content", json::array({{{"type", "diff"}, {"path", "/a"}, {"oldText", "x"}, {"newText", big}}})},
        {"rawInput", {{"file_path", "/a"}, {"content", big}}},
        {"_meta", {{"claudeCode", {{"toolName", "Write"}}}, {"corvaneQuestion", 1}}}}},
      {"options", json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}})}};
  auto request = acp::protocol::RequestPermissionRequest::read_json(wire);
  ASSERT_TRUE(request.ok()) << request.error().text();
  // Taking the call empties the request's fields, so whatever is still needed from them has to be
  // read from this result afterwards.
  const json call = take_tool_call_json(*request);
  EXPECT_EQ(call["rawInput"]["content"], big);
  EXPECT_EQ(call["content"][0]["newText"], big);
  EXPECT_TRUE(is_question_request(call));
  // The path used for matching the rules comes from the taken call, so the move must bring
  // rawInput along intact.
  EXPECT_EQ(rule_subject(call).file_path, "/a");
  // Taken, not copied: the request no longer holds the contents.
  ASSERT_TRUE(request->tool_call.raw_input.has_value());
  // The optional still has a value, but a moved-from JSON value is null: the field is present and
  // empty.
  EXPECT_TRUE(request->tool_call.raw_input->is_null());
  EXPECT_FALSE(request->tool_call_raw["content"].is_array());
  // The plain JSON type sorts its keys, so a fixed order needs the ordered type; "_meta" would
  // otherwise come first.
  const nlohmann::ordered_json shown = ordered_tool_call(call);
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"toolCallId", "kind", "status", "title", "content", "rawInput", "_meta"}));
  // Converting back to the sorting type removes the order from the comparison, which shows that no
  // key or value was lost or changed.
  EXPECT_EQ(json(shown), call);
}

}  // namespace permission_rules_test
}  // namespace corvane::services::permissions
