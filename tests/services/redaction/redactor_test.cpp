#include "services/redaction/redactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/regex_util.h"
#include "support/secret_forms.h"

namespace corvane::services {
namespace {

using nlohmann::json;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The rules of the text redactor, one or more cases each, plus secrets in unusual places.
const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"no match passes unchanged", "plain words, nothing hidden: 42 % done",
       "plain words, nothing hidden: 42 % done"},
      {"json object rewritten sorted", R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {"json after text", R"(got {"z":true,"y":null} back)", R"(got {"y":null,"z":true} back)"},
      {"private key with json object", R"(prompt: {"role":"user","content":"hi"})",
       "prompt: [PRIVATE_CONTENT_OMITTED]"},
      {"private key with json keeps diagnostic summary",
       R"(payload={"kind":"tool","text":"secret words"} tail)", R"(payload={"kind":"tool"} tail)"},
      {"private plain value up to suffix", "stdout=some text; status=500",
       "stdout=[PRIVATE_CONTENT_OMITTED]; status=500"},
      {"private json string loses quotes", R"(input: "hello there" after)",
       "input: [PRIVATE_CONTENT_OMITTED] after"},
      {"private unterminated quote to line end", "input: 'abc def\nnext line",
       "input: [PRIVATE_CONTENT_OMITTED]\nnext line"},
      {"private unterminated quote to end", "content=\"abc", "content=[PRIVATE_CONTENT_OMITTED]"},
      {"private apostrophe value", "body='x y z' rest", "body=[PRIVATE_CONTENT_OMITTED] rest"},
      {"private value crosses line to suffix", "input: abc\nretry status: 503",
       "input: [PRIVATE_CONTENT_OMITTED] status: 503"},
      {"private value stops at line end", "input: abc\nretry 503",
       "input: [PRIVATE_CONTENT_OMITTED]\nretry 503"},
      {"private bracket value unparsed", "messages: [oops, 'x'] done",
       "messages: [PRIVATE_CONTENT_OMITTED] done"},
      {"system prompt spelled with dash", "system-prompt = you are a bot",
       "system-prompt = [PRIVATE_CONTENT_OMITTED]"},
      {"error json object redacts token", R"(error: {"message":"boom","token":"abc"})",
       R"(error: {"message":"boom","token":"[REDACTED]"})"},
      {"error context keeps content", R"(Error {"content":"disk full"})",
       R"(Error {"content":"disk full"})"},
      {"no error context drops content", R"(note {"content":"private words"})", "note {}"},
      {"lone brace stays", "a { b", "a { b"},
      {"brace without json stays", "x {not json} y", "x {not json} y"},
      {"url auth query", "GET /x?key=abc&sig=&v=1", "GET /x?key=[REDACTED]&sig=[REDACTED]&v=1"},
      {"cookie to suffix", "Cookie: a=1; b=2; request_id=42", "Cookie: [REDACTED]; request_id=42"},
      {"cookie quoted", R"(set-cookie="sid=abc; Path=/")", R"(set-cookie="[REDACTED]")"},
      {"authorization bearer", "Authorization: Bearer abcdefgh12345",
       "Authorization: Bearer [REDACTED]"},
      {"authorization basic", "authorization=Basic dXNlcjpwYXNz",
       "authorization=Basic [REDACTED]"},
      {"password in apostrophes", "password='x'", "password='[REDACTED]'"},
      {"api key dashes", "X-API-KEY: k-123, next", "X-API-KEY: [REDACTED], next"},
      {"json quoted key", R"(call with "token": "abc" ok)", R"(call with "token": "[REDACTED]" ok)"},
      {"bearer 7 chars stays", "sent Bearer abcdefg", "sent Bearer abcdefg"},
      {"bearer 8 chars replaced", "sent Bearer abcdefgh", "sent Bearer [REDACTED]"},
      {"url credentials", "clone https://user:pw@host/x.git now",
       "clone https://[REDACTED]@host/x.git now"},
      {"url without query unchanged", "see https://example.com/a/b.", "see https://example.com/a/b."},
      {"url in parentheses", "(https://h/x?a=1&b=2)", "(https://h/x?a=1&b=2)"},
      {"url query scrubbed, fragment kept", "at https://h/p?X-Amz-Signature=abc&ok=1#frag",
       "at https://h/p?X-Amz-Signature=[REDACTED]&ok=1#frag"},
      {"url percent-encoded name", "at https://h/p?%74oken=abc&x=1",
       "at https://h/p?%74oken=[REDACTED]&x=1"},
      {"url sensitive access_token", "https://h/cb?state=s&access_token=zzz",
       "https://h/cb?state=s&access_token=[REDACTED]"},
      // Unicode: \s and \b are Unicode-aware.
      {"fullwidth colon before token", "错误：token=abc123 之后", "错误：token=[REDACTED] 之后"},
      {"ideographic space after separator", "token:\u3000abc", "token:\u3000[REDACTED]"},
      {"letter before keyword is no boundary", "éBearer abcdefghij", "éBearer abcdefghij"},
      {"cjk before keyword is no boundary", "口令password=abc", "口令password=abc"},
      {"cjk value", "令牌 token: secret值 尾", "令牌 token: [REDACTED] 尾"},
      {"secret inside json string", R"({"note":"use password=hunter2 here"})",
       R"({"note":"use password=[REDACTED] here"})"},
      {"secret in url user info and query", "proxy http://u:p@h:8080/?auth=zz",
       "proxy http://[REDACTED]@h:8080/?auth=[REDACTED]"},
      {"markers stay", "token=[REDACTED] and input: [PRIVATE_CONTENT_OMITTED]",
       "token=[REDACTED] and input: [PRIVATE_CONTENT_OMITTED]"},
      // Each rule is skipped when a text lacks what its expression needs (a separator, a brace,
      // "://", the word bearer or basic); these hold exactly that much and no more.
      {"bearer in any case without separator", "sent BeArEr abcdefgh12", "sent BeArEr [REDACTED]"},
      {"bearer at the very end", "x bearer abcdefgh", "x bearer [REDACTED]"},
      {"only an equals sign", "token=abc", "token=[REDACTED]"},
      {"only a colon", "password:abc", "password:[REDACTED]"},
      {"only a brace", R"({"token":"t"})", R"({"token":"[REDACTED]"})"},
      {"only a scheme", "at ftp://u@h", "at ftp://[REDACTED]@h"},
      {"nothing any rule needs", "streaming chunk 42 of the reply at all", "streaming chunk 42 of the reply at all"},
  };
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<TextCase>& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += is_ascii_alnum(ch) ? ch : '_';
  return n;
}

class TextRedactor : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRedactor, RedactsAsTheRulesSay) {
  const TextCase& c = GetParam();
  const std::string once = redact_diagnostic_text(c.input);
  EXPECT_EQ(once, c.expected) << c.name;
  EXPECT_EQ(redact_diagnostic_text(once), once) << "second pass changed " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRedactor, ::testing::ValuesIn(text_cases()),
                         case_name);

TEST(TextRedactor, AllPatternsCompile) {
  for (const char* p : {R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{8,})", R"([^\s\"'<>]+)"}) {
    Regex rx(p);
    EXPECT_TRUE(rx.ok()) << p;
  }
  // A pattern of each rule is exercised by the cases; a broken one would make them fail.
  EXPECT_TRUE(diagnostic_suffix_start("x; status=1").has_value());
}

TEST(TextRedactor, DiagnosticSuffixStart) {
  EXPECT_EQ(diagnostic_suffix_start("abc; status=500"), 3u);
  EXPECT_EQ(diagnostic_suffix_start("abc HTTP/1.1 503 x"), 3u);
  EXPECT_EQ(diagnostic_suffix_start("abc\u3000request_id: 7"), 3u);
  EXPECT_EQ(diagnostic_suffix_start("abc"), std::nullopt);
}

TEST(ScrubUrl, ReplacesOnlySensitiveQueryValues) {
  EXPECT_EQ(scrub_url("https://h/p"), "https://h/p");
  EXPECT_EQ(scrub_url("https://h/p?"), "https://h/p?");
  EXPECT_EQ(scrub_url("https://h/p?a=1&&pat=x#f?token=y"),
            "https://h/p?a=1&&pat=[REDACTED]#f?token=[REDACTED]");
  EXPECT_EQ(scrub_url("https://h/p?client+secret=x"), "https://h/p?client+secret=[REDACTED]");
  EXPECT_EQ(scrub_url("https://h/p?password"), "https://h/p?password=[REDACTED]");
}

TEST(ScrubUrl, ReplacesSecretsInFragmentsAndTokenShapedValues) {
  EXPECT_EQ(scrub_url("https://h/cb#access_token=abc&token_type=bearer&expires_in=3600"),
            "https://h/cb#access_token=[REDACTED]&token_type=bearer&expires_in=3600");
  EXPECT_EQ(scrub_url("https://h/#/login?code=x&id_token=y"),
            "https://h/#/login?code=x&id_token=[REDACTED]");
  EXPECT_EQ(scrub_url("https://h/doc#section-2"), "https://h/doc#section-2");
  EXPECT_EQ(scrub_url("https://h/doc#password"), "https://h/doc#password");
  EXPECT_EQ(scrub_url("https://h/x?state=ghp_0123456789abcdefABCDEF0123456789abcd&page=2"),
            "https://h/x?state=[REDACTED]&page=2");
  EXPECT_EQ(scrub_url("https://hooks.example.com/services/T0/B0/Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0Lm"),
            "https://hooks.example.com/services/T0/B0/[REDACTED]");
  EXPECT_EQ(scrub_url("https://github.com/o/r/commit/3f786850e387550fdab836ed7e6dc881de23001b"),
            "https://github.com/o/r/commit/3f786850e387550fdab836ed7e6dc881de23001b");
}

// Secrets that stand bare in a text (an agent's error line, a tool's output), and the long
// values that look like them but are not secrets and must come through unchanged.
const std::vector<TextCase>& bare_token_cases() {
  static const std::vector<TextCase> cases = {
      {"anthropic key", "error: invalid key sk-ant-api03-" + std::string(40, 'Q') + "-AbC9 (401)",
       "error: invalid key [REDACTED] (401)"},
      {"openai project key", "using sk-proj-AbCdEf0123456789_xyzXYZ-qq now",
       "using [REDACTED] now"},
      {"github classic token", "github token ghp_0123456789abcdefABCDEF0123456789abcd in remote",
       "github token [REDACTED] in remote"},
      {"github fine-grained token",
       "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEF0123",
       "[REDACTED]"},
      {"slack bot token", "slack: xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx.",
       "slack: [REDACTED]."},
      {"aws access key id", "key AKIAIOSFODNN7EXAMPLE rejected", "key [REDACTED] rejected"},
      {"aws secret assignment", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
      {"secret-named variables", "export GITHUB_TOKEN='a b' DB_PASSWORD=hunter2 RAILS_SECRET_KEY_BASE: x",
       "export GITHUB_TOKEN='[REDACTED]' DB_PASSWORD=[REDACTED] RAILS_SECRET_KEY_BASE: [REDACTED]"},
      // The names match case-insensitively as Unicode folds case: a long s is an "s", a Kelvin
      // sign a "k" (the quick checks before the expressions must let these through).
      {"secret word with a long s", "DB_\u017FECRET=hunter2 ok", "DB_\u017FECRET=[REDACTED] ok"},
      {"secret word with a kelvin sign", "export MY_TO\u212AEN=abc", "export MY_TO\u212AEN=[REDACTED]"},
      {"secret word after a hyphen", "db-Passwd: hunter2", "db-Passwd: [REDACTED]"},
      {"secret-named json member", R"({"AWS_SECRET_ACCESS_KEY":"wJalr/K7MDENG","region":"eu"})",
       R"({"AWS_SECRET_ACCESS_KEY":"[REDACTED]","region":"eu"})"},
      {"token inside json string", R"({"msg":"auth with ghp_0123456789abcdefABCDEF0123456789abcd"})",
       R"({"msg":"auth with [REDACTED]"})"},
      {"json web token",
       "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U end",
       "jwt [REDACTED] end"},
      {"pem private key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY----- done",
       "[REDACTED] done"},
      {"pem private key cut off", "key: -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq",
       "key: [REDACTED]"},
      {"random token of no known format", "value Zx9Qw3Er7Ty1Ui5Op2As8Df4Gh6Jk0LmNb here",
       "value [REDACTED] here"},
      {"random base64 with padding", "blob dGhpcyBpcyBhIHRlc3Qgb2YgYmFzZTY0IGVuY29kaW5nIDEy== ok",
       "blob [REDACTED] ok"},
      {"basic credential without a header name", "curl -H 'X-Auth: Basic dXNlcjpodW50ZXIy' failed",
       "curl -H 'X-Auth: Basic [REDACTED]' failed"},
      {"token in url fragment", "redirect https://h/cb#access_token=abc&state=1 ok",
       "redirect https://h/cb#access_token=[REDACTED]&state=1 ok"},
      // Not secrets.
      {"git sha", "commit 3f786850e387550fdab836ed7e6dc881de23001b merged",
       "commit 3f786850e387550fdab836ed7e6dc881de23001b merged"},
      {"sha256 hex", "sha256 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
       "sha256 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"uuid", "session 550e8400-e29b-41d4-a716-446655440000 ready",
       "session 550e8400-e29b-41d4-a716-446655440000 ready"},
      {"integrity digest",
       "sha512-9zM0W3Mq8Zt1yP0jfNYqzR1+XrX6hZ1y9Ss3xKQ8h3nK2mZ5f7GfJH0uXzH1Yc0tQe7Yp2e3R9xWq8VJ1s2A==",
       "sha512-9zM0W3Mq8Zt1yP0jfNYqzR1+XrX6hZ1y9Ss3xKQ8h3nK2mZ5f7GfJH0uXzH1Yc0tQe7Yp2e3R9xWq8VJ1s2A=="},
      {"paths", "/home/u/.cache/ccache/a3/4Fb9Qx2/node_modules/@anthropic-ai/x64-linux/Rg12.o",
       "/home/u/.cache/ccache/a3/4Fb9Qx2/node_modules/@anthropic-ai/x64-linux/Rg12.o"},
      {"model api ids", "msg_01XFDUDYJgAACzvnptvVoYEL toolu_01D7FLrfh4GYq7yT1ULFeyMVaB3x",
       "msg_01XFDUDYJgAACzvnptvVoYEL toolu_01D7FLrfh4GYq7yT1ULFeyMVaB3x"},
      {"names made of words", "TestRedactorKeepsHashesAndUuidsUnchanged1 x86_64-pc-linux-gnu-Build-2024-01-15",
       "TestRedactorKeepsHashesAndUuidsUnchanged1 x86_64-pc-linux-gnu-Build-2024-01-15"},
      {"token counts and settings", "max_tokens=4096 input_tokens: 12 CORVANE_ACP_READY_TIMEOUT_SECS=30",
       "max_tokens=4096 input_tokens: 12 CORVANE_ACP_READY_TIMEOUT_SECS=30"},
      {"prefixes inside words", "ASIA_PACIFIC_REGION task-manager-sk-SK disk-usage-report",
       "ASIA_PACIFIC_REGION task-manager-sk-SK disk-usage-report"},
  };
  return cases;
}

class BareTokens : public ::testing::TestWithParam<TextCase> {};

// The text redactor and the tool-result form apply the same rule (the agent's standard error
// goes through the text redactor itself).
TEST_P(BareTokens, AreRedactedByEveryFreeTextForm) {
  const TextCase& c = GetParam();
  const std::string once = redact_diagnostic_text(c.input);
  EXPECT_EQ(once, c.expected) << c.name;
  EXPECT_EQ(redact_diagnostic_text(once), once) << "second pass changed " << c.name;
  EXPECT_EQ(redact_result_text(c.input), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BareTokens, ::testing::ValuesIn(bare_token_cases()),
                         case_name);

// "Basic" before a word that is no base64 of "user:password" is English.
TEST(BareTokenWords, BasicBeforeAWordStays) {
  for (const char* text : {"a basic example", "Basic usage: run it", "basic dXNlcm5hbWU= alone"})
    EXPECT_EQ(redact_diagnostic_text(text), text);
}

// The trace's own layer removes the same bare keys from tool output it stores.
TEST(BareTokenWords, TraceTextsLoseBareKeys) {
  json v = {{"outputPreview", "key sk-ant-api03-" + std::string(40, 'Q') + " and ghp_0123456789abcdefABCDEF0123456789abcd"},
            {"output", {{"log", "Authorization: Basic dXNlcjpodW50ZXIy, jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"}}}};
  redact_trace_value(v);
  EXPECT_EQ(v["outputPreview"], "key [REDACTED] and [REDACTED]");
  EXPECT_EQ(v["output"]["log"], "Authorization: Basic [REDACTED], jwt [REDACTED]");
}

// ---- JSON ------------------------------------------------------------------------------------

TEST(JsonRedaction, NormalizedNamesAndSets) {
  EXPECT_EQ(normalized_key_name("X-Amz-Signature"), "xamzsignature");
  EXPECT_EQ(normalized_key_name("access_token"), "accesstoken");
  EXPECT_EQ(normalized_key_name("ключ.Key"), "key");
  EXPECT_TRUE(is_sensitive_key("claudecodeoauthtoken"));
  EXPECT_FALSE(is_sensitive_key("tokens"));
  EXPECT_TRUE(is_private_key("outputpreview"));
  EXPECT_FALSE(is_private_key("role"));
}

struct JsonCase {
  const char* name;
  const char* input;
  bool flag;
  const char* expected;
};

class RedactJsonValue : public ::testing::TestWithParam<JsonCase> {};
TEST_P(RedactJsonValue, Redacts) {
  const JsonCase& c = GetParam();
  EXPECT_EQ(dump_compact(redact_json_value(json::parse(c.input), c.flag)), c.expected) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactJsonValue,
    ::testing::Values(
        JsonCase{"worked example", R"({"sessionId":"s1","prompt":"hi","durationMs":5,"apiKey":"k"})",
                 false, R"({"apiKey":"[REDACTED]","durationMs":5,"sessionId":"s1"})"},
        JsonCase{"sensitive number and object", R"({"token":5,"secret":{"a":1}})", false,
                 R"({"secret":"[REDACTED]","token":"[REDACTED]"})"},
        JsonCase{"message text redacted", R"({"message":"Bearer abcdefghijk"})", false,
                 R"({"message":"Bearer [REDACTED]"})"},
        JsonCase{"plain id kept", R"({"requestId":"req-123","id":7})", false,
                 R"({"id":7,"requestId":"req-123"})"},
        // Identifier-looking names do not let credentials through.
        JsonCase{"id name with bearer", R"({"valid":"Bearer abcdefghijk"})", false,
                 R"({"valid":"Bearer [REDACTED]"})"},
        JsonCase{"secret stem before id", R"({"refreshTokenId":"opaque-value-123"})", false,
                 R"({"refreshTokenId":"[REDACTED]"})"},
        JsonCase{"token shaped id", R"({"keyId":"sk-abcdefghijklmnop"})", false,
                 R"({"keyId":"[REDACTED]"})"},
        JsonCase{"id with url credentials", R"({"sourceId":"https://u:p@h/x"})", false,
                 R"({"sourceId":"https://[REDACTED]@h/x"})"},
        JsonCase{"secret-named variables as member names",
                 R"({"AWS_SECRET_ACCESS_KEY":"a","db-pa\u017fsword":"b","GITHUB_TOKEN":"c","my_value":"d"})", false,
                 R"({"AWS_SECRET_ACCESS_KEY":"[REDACTED]","GITHUB_TOKEN":"[REDACTED]","db-paſsword":"[REDACTED]","my_value":"d"})"},
        JsonCase{"id with a bare bearer", R"({"traceId":"BEARER abc"})", false,
                 R"({"traceId":"BEARER [REDACTED]"})"},
        JsonCase{"id with a basic credential", R"({"traceId":"Basic dXNlcjpwYXNz"})", false,
                 R"({"traceId":"Basic [REDACTED]"})"},
        JsonCase{"id with a key after a letter", R"({"traceId":"xghp_abcdefghijkl"})", false,
                 R"({"traceId":"xghp_abcdefghijkl"})"},
        JsonCase{"id with a key after a symbol", R"({"traceId":"=ghp_abcdefghijkl"})", false,
                 R"({"traceId":"[REDACTED]"})"},
        JsonCase{"private without diagnostics disappears", R"({"messages":["a"],"prompt":"x","k":1})",
                 false, R"({"k":1})"},
        JsonCase{"error context keeps content", R"({"content":"boom token=abc"})", true,
                 R"({"content":"boom token=[REDACTED]"})"},
        JsonCase{"error context with role drops content", R"({"content":"hi","role":"user"})", true,
                 R"({"role":"user"})"},
        JsonCase{"error member sets context", R"({"errorInfo":{"text":"bad"}})", false,
                 R"({"errorInfo":{"text":"bad"}})"},
        JsonCase{"private object summarised", R"({"input":{"kind":"x","data":"y"}})", false,
                 R"({"input":{"kind":"x"}})"}));

TEST(JsonRedaction, StructuredSummaries) {
  const json in = json::parse(
      R"({"kind":"tool","extra":"x","count":3,"error":{"token":"t","code":"c"}})");
  EXPECT_EQ(dump_compact(redact_structured_json(in, false)),
            R"({"error":{"code":"c","token":"[REDACTED]"},"kind":"tool"})");
  EXPECT_EQ(dump_compact(redact_structured_json(in, true)),
            R"({"count":3,"error":{"code":"c","token":"[REDACTED]"},"kind":"tool"})");
  EXPECT_EQ(redact_structured_json(json("s"), true), json::object());
  EXPECT_EQ(redact_structured_json(json::array({1}), true), json::object());
  EXPECT_EQ(dump_compact(redact_structured_json(json::parse(R"({"context":"x"})"), false)),
            R"({"context":{}})");
  EXPECT_EQ(redact_structured_json(json::parse(R"({"foo":1})"), false), json::object());
  EXPECT_EQ(dump_compact(redact_structured_json(json::parse(R"({"foo":"s"})"), true)), "{}");
  EXPECT_EQ(dump_compact(redact_structured_json(json::parse(R"({"descriptor":{"x":1}})"), false)),
            "{}");
  EXPECT_EQ(dump_compact(redact_structured_json(
                json::parse(R"({"descriptor":{"tools":[],"systemPrompt":{"preset":"p","text":"t"}}})"),
                false)),
            R"({"descriptor":{"systemPrompt":{"preset":"p"},"tools":[]}})");
  EXPECT_EQ(dump_compact(redact_structured_json(
                json::parse(R"({"blocks":[{"type":"text","text":"hi","textBytes":2},3]})"), false)),
            R"({"blocks":[{"textBytes":2,"type":"text"}]})");
  EXPECT_EQ(dump_compact(redact_structured_json(
                json::parse(R"({"elapsedMs":4,"httpStatus":500,"timestampUtc":"t"})"), false)),
            R"({"elapsedMs":4,"httpStatus":500,"timestampUtc":"t"})");
}

TEST(JsonRedaction, SelectDiagnosticFields) {
  const json in = json::parse(R"({"a":{"x":1},"blockers":["b"],"list":[1],"sessionId":"s",
      "message":"password=x","unixProcessGroup":{"pgid":3,"other":1},"tokenId":"t","z":1})");
  const json out = select_diagnostic_fields(
      in, {"a", "blockers", "list", "sessionId", "message", "unixProcessGroup", "tokenId", "gone"});
  EXPECT_EQ(dump_compact(out),
            R"({"a":{"invalidType":"object"},"blockers":["b"],"list":{"invalidType":"array"},)"
            R"("message":"password=[REDACTED]","sessionId":"s","tokenId":"[REDACTED]",)"
            R"("unixProcessGroup":{"pgid":3}})");
  EXPECT_TRUE(select_diagnostic_fields(json(nullptr), {"a"}).is_null());
  EXPECT_EQ(select_diagnostic_fields(json(3), {"a"}), json::object());
}

TEST(JsonRedaction, TruncateDiagnosticContext) {
  const json small = {{"message", "short"}};
  EXPECT_EQ(truncate_diagnostic_context(small), small);
  const std::string big(5000, 'x');
  const std::string id(3000, 'i');
  const json out = truncate_diagnostic_context({{"message", big}, {"requestId", "r1"}, {"list", {big}}});
  EXPECT_TRUE(out["diagnosticContextTruncated"].get<bool>());
  EXPECT_GT(out["diagnosticOriginalBytes"].get<std::size_t>(), 10000u);
  EXPECT_LE(dump_compact(out).size(), 2200u);
  EXPECT_NE(out["message"].get<std::string>().find(" [TRUNCATED] "), std::string::npos);
  EXPECT_EQ(out["requestId"], "r1");
  // A bare value is wrapped; a text under an id key stays whole even when nothing fits.
  const json wrapped = truncate_diagnostic_context(json(big));
  EXPECT_TRUE(wrapped.contains("message"));
  const json whole = truncate_diagnostic_context({{"runId", id}});
  EXPECT_EQ(whole["runId"], id);
  // Multi-byte text is cut at character boundaries.
  std::string cjk;
  for (int i = 0; i < 2000; ++i) cjk += "汉";
  const json c = truncate_diagnostic_context({{"message", cjk}});
  EXPECT_TRUE(is_valid_utf8(c["message"].get<std::string>()));
}

// ---- special forms ---------------------------------------------------------------------------

TEST(SpecialForms, ResultText) {
  EXPECT_EQ(redact_result_text("sent Basic dXNlcjpwYXNz ok"), "sent Basic [REDACTED] ok");
  EXPECT_EQ(redact_result_text("sent Bearer abc"), "sent Bearer [REDACTED]");
  EXPECT_EQ(redacted_opener_error_text("cannot open https://h/?sig=1"),
            "cannot open https://h/?sig=[REDACTED]");
}

TEST(SpecialForms, ResourceLabel) {
  const std::string a = diagnostic_resource_label("skills/my-skill");
  EXPECT_EQ(a.size(), 73u);
  EXPECT_EQ(a.substr(0, 8), "[ID ref:");
  EXPECT_EQ(a, diagnostic_resource_label("skills/my-skill"));
  EXPECT_EQ(diagnostic_resource_label("C:\\x").size(), 73u);
  EXPECT_EQ(diagnostic_resource_label(std::string(100, 'a')), "\"" + std::string(80, 'a') + "\"");
  EXPECT_EQ(diagnostic_resource_label("a\"b"), "\"a\\\"b\"");
}

TEST(SpecialForms, ModelRouteErrorHint) {
  const std::string route = model_route_error_hint("Model NOT Found token=abc");
  EXPECT_EQ(route.rfind("MODEL_CONFIRMATION_FAILED: 模型或端点路由未确认", 0), 0u);
  EXPECT_NE(route.find(" 原生错误（已脱敏）：Model NOT Found token=[REDACTED]"), std::string::npos);
  EXPECT_EQ(route.find("abc"), std::string::npos);
  const std::string general = model_route_error_hint("timeout");
  EXPECT_NE(general.find("请根据原生错误核对端点"), std::string::npos);
}

TEST(SettingsRedaction, Table) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"apiKey", "v", "***"},
      {"apiKey", "", "[EMPTY]"},
      {"AUTH_HEADER", "x", "***"},
      {"keyboardLayout", "us", "***"},
      {"theme", "dark", "dark"},
      {"Theme", "dark", "dark"},
      {"Theme", "solar", "[SET]"},
      {"defaultModel", "claude-x", "claude-x"},
      {"defaultEndpointId", "e1", "[SET]"},
      {"isolatedCliHome", "true", "true"},
      {"other", "", "[EMPTY]"},
      {"device_reporting_status", "not json", "[INVALID_JSON]"},
      {"device_reporting_status", "[1]", "[INVALID_JSON]"},
      {"device_reporting_status", R"({"lastAttempt":{"trigger":"boot","x":1},"y":2})",
       R"({"lastAttempt":{"trigger":"boot"}})"},
      {"device_reporting_status", R"({"lastTransportSuccessAt":"t"})",
       R"({"lastAttempt":null,"lastTransportSuccessAt":"t"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(redact_setting_value(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

// ---- tricky inputs: must neither crash nor take long -----------------------------------------

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(TextRedactor, TrickyInputs) {
  struct Tricky {
    const char* name;
    std::string input;
  };
  std::string deep_json = repeat("[", 127) + repeat("]", 127);
  std::string too_deep = "{\"a\":" + repeat("[", 200) + "1" + repeat("]", 200) + "}";
  const std::vector<Tricky> inputs = {
      {"huge line", std::string(8 << 20, 'a')},
      {"huge line of words", repeat("token abc bearer xyz ", 200000)},
      {"many braces", std::string(1 << 20, '{')},
      {"many unterminated quotes", repeat("input: 'x ", 100000)},
      {"many unterminated brackets", repeat("input: [x ", 100000)},
      {"many double quotes", repeat("content=\"", 100000)},
      {"many assignments", repeat("password=x;", 100000)},
      {"many urls", repeat("https://u:p@h/?sig=1&a=2 ", 50000)},
      {"invalid utf8", std::string("token=\xff\xfe abc \xc3(") + std::string(1000, '\x80')},
      {"deep json parses", "x " + deep_json},
      {"too deep json stays text", too_deep},
      {"nested error objects", repeat("error {\"a\":", 127) + "1" + repeat("}", 127)},
      {"long word before url", std::string(1 << 20, 'x') + "://h/?key=1"},
      {"accented run before scheme", repeat("é", 200000) + "https://h/"},
  };
  for (const Tricky& t : inputs) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = redact_diagnostic_text(t.input);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(is_valid_utf8(out)) << t.name;
    EXPECT_LT(secs, 10.0) << t.name;  // linear work: far below; quadratic would take minutes
  }
  EXPECT_EQ(redact_diagnostic_text("x " + deep_json), "x " + deep_json);
  EXPECT_EQ(redact_diagnostic_text(std::string("a\xff")), "a\xEF\xBF\xBD");
}

// Truncated log lines that open a private list and never close it are ordinary in agent
// stderr. However many there are, a later private value that spans lines is omitted whole:
// its later lines never come out in clear.
TEST(TextRedactor, MultiLinePrivateValueAfterManyUnclosedOnes) {
  const std::string secret_value = "output: [first line\nSECRET_PROMPT second line]\n";
  const std::string filler = repeat("lorem ipsum dolor sit amet\n", 4000);  // about 100 kB
  std::string unclosed;
  for (int i = 1; i <= 12; ++i) unclosed += "input: [unclosed " + std::to_string(i) + "\n";
  // An escaped quote keeps every later bracket inside a quoted part for the earlier scans, so
  // each of these lines needs a scan of its own.
  const std::string hiding = repeat("input: [ \\\"\n", 12);
  const std::string omitted_line = "input: [PRIVATE_CONTENT_OMITTED]\n";
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;  // nothing: only the secret's absence is checked
  };
  const std::vector<Case> cases = {
      {"the value alone", secret_value + "after", "output: [PRIVATE_CONTENT_OMITTED]\nafter"},
      {"after twelve unclosed lines and 100 kB", unclosed + filler + secret_value + "after",
       repeat(omitted_line, 12) + filler + "output: [PRIVATE_CONTENT_OMITTED]\nafter"},
      {"after a few hiding lines the rest stays", repeat("input: [ \\\"\n", 3) + filler +
                                                     secret_value + "after",
       repeat(omitted_line, 3) + filler + "output: [PRIVATE_CONTENT_OMITTED]\nafter"},
      {"after twelve hiding lines and 100 kB", hiding + filler + secret_value + "after",
       std::nullopt},
      {"a list inside an unclosed one ends where it closes", "input: [a\nprompt: [x\ny]\nafter",
       "input: [PRIVATE_CONTENT_OMITTED]\nprompt: [PRIVATE_CONTENT_OMITTED]\nafter"},
      {"a list quoted for the unclosed one gets its own scan",
       "input: [ 'q\nprompt: [x\ny]' more\nafter",
       "input: [PRIVATE_CONTENT_OMITTED]\nprompt: [PRIVATE_CONTENT_OMITTED]' more\nafter"},
  };
  for (const Case& c : cases) {
    const std::string out = redact_diagnostic_text(c.input);
    EXPECT_EQ(out.find("SECRET_PROMPT"), std::string::npos) << c.name;
    EXPECT_EQ(out.find("second line"), std::string::npos) << c.name;
    if (c.expected) {
      // Compared whole, shown by its end: the inputs run to 100 kB.
      EXPECT_TRUE(out == *c.expected)
          << c.name << ": ..." << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    } else {
      // Past the scan budget the rest of the text goes with the value whose end is unknown.
      EXPECT_TRUE(out.starts_with(omitted_line)) << c.name;
      EXPECT_TRUE(out.ends_with("[PRIVATE_CONTENT_OMITTED]")) << c.name;
      EXPECT_EQ(out.find("after"), std::string::npos) << c.name;
    }
  }
}

TEST(JsonRedaction, DeepValuesDoNotCrash) {
  json v = "Bearer abcdefghijk";
  for (int i = 0; i < 100; ++i) v = i % 2 ? json{{"content", v}, {"role", "r"}} : json::array({v, 1});
  (void)redact_json_value(v, true);
  (void)redact_structured_json(v, true);
  // Far deeper than any parser here would produce: replaced, not descended into.
  json deep = "token=abc";
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const json cut = redact_json_value(deep, false);
  EXPECT_TRUE(cut.is_array());
  (void)redact_structured_json(deep, true);
  (void)truncate_diagnostic_context(deep);
  json big = json::object();
  for (int i = 0; i < 10000; ++i) big["k" + std::to_string(i)] = "token=" + std::to_string(i);
  const json out = redact_json_value(big, false);
  EXPECT_EQ(out["k7"], "token=[REDACTED]");
}

// The proof from a record's text that its redaction changes nothing, against the redaction
// itself: every string of the tables above and of the secret forms, as each kind of member and
// nested as records nest them. For strings, numbers, booleans and null the proof must agree
// both ways (a record kept when and only when the redaction gives it back); for arrays and
// objects it may only ever say kept when the redaction agrees.
TEST(StructuredJsonKept, AgreesWithTheRedactionOverTheTables) {
  std::vector<json> values = {nullptr, true, 0, -7, 1700000000000, "", "ok", "ready_wait"};
  for (const auto* table : {&text_cases(), &bare_token_cases()})
    for (const TextCase& c : *table) {
      values.push_back(c.input);
      values.push_back(c.expected);
    }
  for (const ::corvane::test::SecretForm& f : ::corvane::test::secret_forms()) values.push_back(f.text);
  const std::vector<json> containers = {json::array(), json::array({"a", 1}), json::object(),
                                        json{{"kind", "x"}}, json{{"token", "abc"}},
                                        json::array({"Bearer abcdefghijkl"})};
  // Diagnostic names, an error, identifiers, a secret id, other names, private and secret ones.
  const std::vector<std::string> names = {"event", "message", "errorDetail", "httpStatus", "elapsedMs",
                                          "requestId", "run_id", "refreshTokenId", "note", "count",
                                          "prompt", "apiKey", "AWS_SECRET_ACCESS_KEY", "blocks"};
  std::size_t kept_records = 0, records = 0;
  std::vector<CompactMember> members;
  auto compare = [&](const json& record, bool exact) {
    const std::string text = dump_compact(record);
    ASSERT_TRUE(read_compact_object(text, members)) << text;
    for (bool keep : {false, true}) {
      const bool kept = structured_json_kept(members, keep);
      const bool same = redact_structured_json(record, keep) == record;
      ++records;
      kept_records += kept;
      if (exact) EXPECT_EQ(kept, same) << text << " keep=" << keep;
      else if (kept) EXPECT_TRUE(same) << text << " keep=" << keep;
    }
  };
  for (const std::string& name : names) {
    for (const json& v : values) {
      const json member = {{name, v}};
      compare(json{{"event", "connection_diagnostic"}, {"kind", "stage"}, {name, v}}, true);
      compare(json{{"event", "x"}, {"fields", member}, {"context", {{"instance", 1}}}}, true);
      compare(json{{"context", member}, {"producer", {{"fields", member}}}}, true);
    }
    for (const json& v : containers) {
      compare(json{{"event", "x"}, {name, v}}, false);
      compare(json{{"fields", {{name, v}}}}, false);
    }
  }
  // Nested members that are no objects are rewritten as empty objects.
  compare(json{{"fields", "text"}}, true);
  compare(json{{"context", json::array()}}, true);
  // Both answers occur often, or the agreement above says little.
  EXPECT_GT(kept_records, records / 5);
  EXPECT_LT(kept_records, records - records / 5);
}

// What an outside server answered, as an error quotes it: short, and without the credentials
// it echoed, whatever its size.
TEST(SpecialForms, OutsideTextExcerpt) {
  const struct {
    const char* what;
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"blank", " \u3000\n ", ""},
      {"trimmed and whole up to the bound", "  " + repeat("错", 240) + "\n", repeat("错", 240)},
      {"cut by characters", repeat("错", 241), repeat("错", 240) + "..."},
      {"a credential echoed", R"({"error":"bad","token":"tok-echo-4711"})", R"({"error":"bad","token":"[REDACTED]"})"},
      {"a credential in words", "refused password=Hunter2x for u", "refused password=[REDACTED] for u"},
      {"the server's own words stay", R"({"message":"项目不存在","content":"x"})", R"({"message":"项目不存在","content":"x"})"},
      {"a credential past the head is never shown", repeat("a ", 9000) + "token=late-secret",
       repeat("a ", 120) + "..."},
      {"a megabyte", std::string(8u << 20, 'z'), std::string(240, 'z') + "..."},
      {"invalid UTF-8", "bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text_excerpt(c.text), c.excerpt) << c.what;
}

}  // namespace
}  // namespace corvane::services
