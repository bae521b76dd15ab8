// What the window's error report keeps: the identifier members of its context, the error text
// redacted and bounded, or, for a resource identity error, a fixed text with hashed references.
#include <gtest/gtest.h>

#include <string>

#include "core/hash.h"
#include "core/text.h"
#include "services/diagnostics/operation_records.h"

namespace corvane::services {
namespace {

using nlohmann::json;

constexpr const char* kConflict = "RUNTIME_RESOURCE_MAPPING_CONFLICT";
constexpr const char* kInvalid = "RUNTIME_RESOURCE_INVALID_ID";

std::string fixed_text(const std::string& code) {
  return code + ": resource identity check rejected; readable UI detail omitted from diagnostic copy";
}

TEST(FrontendError, ContextKeepsOnlyListedTextAndNumberMembers) {
  struct Case {
    const char* name;
    json context;
    json kept;  // the context members expected in the fields
  };
  const Case cases[] = {
      {"listed text and number kept, boolean and unlisted dropped",
       {{"sessionId", "s-1"}, {"id", 7}, {"runId", true}, {"prompt", "secret words"}},
       {{"sessionId", "s-1"}, {"id", 7}}},
      {"null, object and array members dropped",
       {{"call_id", nullptr}, {"turnId", json::object()}, {"legId", json::array({1})},
        {"instance_id", 3.5}},
       {{"instance_id", 3.5}}},
      {"null context", nullptr, json::object()},
      {"text context", "session_id=s1", json::object()},
      {"array context", json::array({{{"sessionId", "s"}}}), json::object()},
  };
  for (const auto& c : cases) {
    json fields = frontend_error_fields("chat_send", "boom", c.context, std::nullopt);
    EXPECT_EQ(fields["source"], "frontend") << c.name;
    EXPECT_EQ(fields["phase"], "chat_send") << c.name;
    EXPECT_EQ(fields["error"], "boom") << c.name;
    for (const char* own : {"source", "phase", "error"}) fields.erase(own);
    EXPECT_EQ(fields, c.kept) << c.name;
  }
}

TEST(FrontendError, EveryListedKeyIsKept) {
  json context = json::object();
  for (std::string_view key : kFrontendContextKeys) context[std::string(key)] = "v";
  json fields = frontend_error_fields("p", "e", context, std::nullopt);
  EXPECT_EQ(fields.size(), kFrontendContextKeys.size() + 3);
}

TEST(FrontendError, ResourceIdentityErrors) {
  const std::string path = "/home/u/.corvane/skills/my-skill";
  struct Case {
    const char* name;
    std::string error;
    const char* code;  // nullptr: not a resource identity error
  };
  const Case cases[] = {
      {"mapping conflict with a path", std::string(kConflict) + ": skill " + path + " maps twice",
       kConflict},
      {"both codes: the invalid id wins", std::string(kConflict) + ": a; " + kInvalid + ": b",
       kInvalid},
      {"the code at the very end without a colon", std::string("x ") + kInvalid, nullptr},
      {"invalid id without a colon, conflict without one either",
       std::string(kInvalid) + " and " + kConflict + " " + path, nullptr},
      {"a colon after a later occurrence counts", std::string(kInvalid) + " then " + kInvalid + ":",
       kInvalid},
  };
  for (const auto& c : cases) {
    const json context = {{"skillId", path}, {"id", 42}, {"sessionId", "s-1"}};
    json fields = frontend_error_fields("skill_save", c.error, context, std::nullopt);
    if (!c.code) {
      EXPECT_EQ(fields["skillId"], path) << c.name;
      EXPECT_EQ(fields["id"], 42) << c.name;
      EXPECT_FALSE(fields.contains("uiErrorRef")) << c.name;
      continue;
    }
    EXPECT_EQ(fields["error"], fixed_text(c.code)) << c.name;
    EXPECT_EQ(fields["skillId"], "resource-ref:" + path_fingerprint(path)) << c.name;
    EXPECT_EQ(fields["id"], "resource-ref:" + path_fingerprint("42")) << c.name;
    EXPECT_EQ(fields["sessionId"], "s-1") << c.name << ": not a resource identity key";
    EXPECT_EQ(fields["uiErrorRef"], path_fingerprint(c.error)) << c.name;
    EXPECT_EQ(fields.dump().find(path), std::string::npos) << c.name;
  }
  const std::string ref = path_fingerprint(path);
  EXPECT_EQ(ref.size(), 16u);
  EXPECT_EQ(ref.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FrontendError, ElapsedIsKeptOnlyWhenFiniteAndNotNegative) {
  struct Case {
    std::optional<double> elapsed;
    json expected;  // null: no elapsedMs
  };
  const Case cases[] = {{0.0, 0.0},
                        {12.5, 12.5},
                        {std::nullopt, nullptr},
                        {-1.0, nullptr},
                        {std::numeric_limits<double>::infinity(), nullptr},
                        {std::numeric_limits<double>::quiet_NaN(), nullptr}};
  for (const auto& c : cases) {
    json fields = frontend_error_fields("p", "e", nullptr, c.elapsed);
    if (c.expected.is_null()) {
      EXPECT_FALSE(fields.contains("elapsedMs")) << fields.dump();
    } else {
      ASSERT_TRUE(fields.contains("elapsedMs"));
      EXPECT_TRUE(fields["elapsedMs"].is_number_float());
      EXPECT_EQ(fields["elapsedMs"], c.expected);
    }
  }
}

TEST(FrontendError, ErrorTextIsRedacted) {
  const std::string bearer = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  json fields = frontend_error_fields(
      "endpoint_test", "request failed: Authorization: " + bearer + " api_key=sk-live-1234567890abcdef",
      nullptr, std::nullopt);
  const std::string error = fields["error"].get<std::string>();
  EXPECT_EQ(error.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << error;
  EXPECT_EQ(error.find("sk-live-1234567890abcdef"), std::string::npos) << error;
  EXPECT_NE(error.find("request failed"), std::string::npos) << error;
}

TEST(FrontendError, LongTextKeepsItsHeadAndTailOnCharBoundaries) {
  // "界" is three bytes: a cut in the middle of one would leave invalid UTF-8.
  std::string text = "HEAD";
  while (text.size() < 1024 * 1024) text += "界";
  text += "TAIL";
  json fields = frontend_error_fields("p", text, nullptr, std::nullopt);
  const std::string error = fields["error"].get<std::string>();
  EXPECT_LE(error.size(), kFrontendErrorMaxBytes + kTruncatedMarker.size());
  EXPECT_GE(error.size(), kFrontendErrorMaxBytes - 6);
  EXPECT_TRUE(error.starts_with("HEAD")) << error.substr(0, 16);
  EXPECT_TRUE(error.ends_with("TAIL"));
  EXPECT_NE(error.find(kTruncatedMarker), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(error));

  // At the bound exactly, nothing is cut.
  const std::string whole(kFrontendErrorMaxBytes, 'a');
  EXPECT_EQ(frontend_error_fields("p", whole, nullptr, std::nullopt)["error"], whole);

  // A resource identity error past the bound still fingerprints the whole text.
  const std::string big = std::string(kInvalid) + ": " + text;
  json ref = frontend_error_fields("p", big, nullptr, std::nullopt);
  EXPECT_EQ(ref["uiErrorRef"], path_fingerprint(big));
}

}  // namespace
}  // namespace corvane::services
