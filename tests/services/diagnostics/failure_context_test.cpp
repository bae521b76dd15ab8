// The failure context of failed tool results and the bound that keeps it storable.
#include "services/diagnostics/failure_context.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_write.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace failure_context_test {

using nlohmann::json;

std::string lines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

TEST(FailureContext, TextContexts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> context;
  };
  const Case cases[] = {
      {"filtered lines", "error: connect refused\n    at open (net.js:1)\nnothing here\n",
       json{{"message", "error: connect refused\n    at open (net.js:1)"}, {"diagnostic_lines_omitted", 0}}},
      {"sixteen lines", lines(20, "error 0001"),
       json{{"message", lines(16, "error 0001").substr(0, 16 * 11 - 1)}, {"diagnostic_lines_omitted", 4}}},
      {"missing file", "  File does not exist. /home/u/secret/path.txt\n",
       json{{"message", "File does not exist."}, {"diagnostic_lines_omitted", 0}}},
      {"bracket but no JSON", "[not json", std::nullopt},
      {"JSON but no object", " [1, 2]", std::nullopt},
      {"JSON object", "\n {\"errorCode\": \"E1\", \"message\": \"bad\", \"other\": 1}",
       json{{"errorCode", "E1"}, {"message", "bad"}}},
      {"no line passes", "all good\nfine", std::nullopt},
      {"100 000 deep", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error_context(c.text), c.context) << c.name;
}

TEST(FailureContext, AFirstLongLineIsCutAndEndsTheTaking) {
  const std::string text = "error " + std::string(4994, 'x') + "\nerror again\n";
  const auto c = text_error_context(text);
  ASSERT_TRUE(c.has_value());
  const std::string message = (*c)["message"].get<std::string>();
  EXPECT_EQ(message, "error " + std::string(1010, 'x') + " [TRUNCATED] " + std::string(1016, 'x'));
  EXPECT_EQ((*c)["diagnostic_lines_omitted"], 2);
}

TEST(FailureContext, ALongTextIsReadAsItsHeadAndTail) {
  const std::string text = "error: first\n" + lines(100000, "ordinary output line") + "error: middle\n" +
                           lines(100000, "ordinary output line") + "failed: last\n";
  const auto c = text_error_context(text);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)["message"], "error: first\nfailed: last");
  EXPECT_EQ((*c)["diagnostic_lines_omitted"], 1);
}

TEST(FailureContext, ToolErrorContexts) {
  struct Case {
    const char* name;
    json value;
    std::optional<json> context;
  };
  const Case cases[] = {
      {"codes and cause",
       {{"errorCode", "UPSTREAM"}, {"httpStatus", 502}, {"cause", {{"code", "ECONNRESET"}, {"note", "x"}}}, {"data", 1}},
       json{{"errorCode", "UPSTREAM"}, {"httpStatus", 502}, {"cause", {{"code", "ECONNRESET"}}}}},
      {"content replaces details",
       {{"details", "plain"}, {"content", json::array({{{"type", "text"}, {"text", "request failed: 500"}}})}},
       json{{"details", json::array({{{"message", "request failed: 500"}, {"diagnostic_lines_omitted", 0}}})}}},
      {"unrecognised cause", {{"cause", {{"note", "x"}}}}, std::nullopt},
      {"array of numbers", {{"details", json::array({1, 2})}}, json{{"details", json::array()}}},
      {"array elements are read", {{"errors", 1}, {"error", json::array({"timeout waiting", R"({"code":"E2"})", 3})}},
       json{{"error", json::array({{{"message", "timeout waiting"}, {"diagnostic_lines_omitted", 0}}, {{"code", "E2"}}})}}},
      {"stderr", {{"stderr", "warn: slow\nok\n"}}, json{{"stderr", {{"message", "warn: slow"}, {"diagnostic_lines_omitted", 0}}}}},
      {"a string under a key is not parsed", {{"message", R"({"code":"E3"})"}}, json{{"message", R"({"code":"E3"})"}}},
      {"not an object", json::array({{{"code", "E"}}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_error_context(c.value), c.context) << c.name;
}

TEST(FailureContext, PlantedSecretsAreRedacted) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string secrets[] = {"sk-ant-api03-" + std::string(40, 'Q') + "-AbC9",
                                 "ghp_0123456789abcdefABCDEF0123456789abcd", jwt, "abcDEF123ghiJKL456",
                                 "dXNlcjpodW50ZXIy"};
  const std::string text = "error: key " + secrets[0] + " token " + secrets[1] + " jwt " + jwt +
                           "\nfailed with Authorization: Bearer " + secrets[3] +
                           "\nerror: header Basic " + secrets[4];
  const json value = {{"message", text},
                      {"requestId", secrets[1]},
                      {"stderr", text},
                      {"content", json::array({{{"text", text}}})},
                      {"cause", {{"reason", text}}}};
  const auto c = tool_error_context(value);
  ASSERT_TRUE(c.has_value());
  const std::string all = dump_compact(*c);
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " in " << all;
}

// The bound of every stored error context.
TEST(TruncateDiagnosticContext, Bounds) {
  const json exact = {{"message", std::string(2200 - 14, 'm')}};
  ASSERT_EQ(dump_compact(exact).size(), 2200u);
  EXPECT_EQ(truncate_diagnostic_context(exact), exact);

  const json over = {{"message", std::string(2201 - 14, 'm')}};
  const json bounded = truncate_diagnostic_context(over);
  EXPECT_EQ(bounded["diagnosticContextTruncated"], true);
  EXPECT_EQ(bounded["diagnosticOriginalBytes"], 2201);
  EXPECT_EQ(bounded["message"].get<std::string>().size(), 525u);

  const json text = truncate_diagnostic_context(json(std::string(3000, 't')));
  EXPECT_TRUE(dump_compact(text).starts_with(
      R"({"diagnosticContextTruncated":true,"diagnosticOriginalBytes":3002,"message":")"));

  // Identifiers and codes stay whole, also as array elements under their key.
  const std::string id(3000, 'r');
  for (const char* key : {"requestId", "errorCode", "code", "type"}) {
    const json v = {{key, id}, {"message", std::string(600, 'x')}};
    EXPECT_EQ(truncate_diagnostic_context(v)[key], id) << key;
  }
  const json listed = truncate_diagnostic_context({{"requestId", {id, std::string(3000, 's')}}});
  EXPECT_EQ(listed["requestId"][0], id);
  EXPECT_EQ(listed["requestId"][1], std::string(3000, 's'));
  // Only the "id" ending ignores letter case.
  for (const char* key : {"Code", "Type"}) {
    const json v = {{key, id}};
    EXPECT_LT(truncate_diagnostic_context(v)[key].get<std::string>().size(), id.size()) << key;
  }
  // A cut never splits a character.
  const json cjk = truncate_diagnostic_context({{"message", [] {
                                                  std::string s;
                                                  for (int i = 0; i < 1000; ++i) s += "\xe7\x95\x8c";
                                                  return s;
                                                }()}});
  const std::string cut = cjk["message"].get<std::string>();
  EXPECT_EQ(cut.size(), 255u + 13u + 255u);
}

}  // namespace failure_context_test
}  // namespace corvane::services
