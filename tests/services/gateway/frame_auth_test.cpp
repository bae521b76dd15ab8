// The paired device's signature on request frames: the shared golden vectors, and what is
// refused.
#include <gtest/gtest.h>

#include "core/source_dir.h"
#include "services/gateway/frame_auth.h"
#include "support/test_util.h"

namespace corvane::services::gateway {
namespace {

using nlohmann::json;

json golden() {
  return json::parse(corvane::test::read_file(corvane::source_dir() + "/tests/fixtures/gateway/frame-auth.json"));
}

TEST(GatewayFrameAuth, GoldenVectors) {
  const json g = golden();
  const std::string secret = g["secret"].get<std::string>();
  for (const auto& v : g["vectors"]) {
    auto text = signed_text(v["type"].get<std::string>(), v["id"].get<std::string>(), v["ts"].get<std::int64_t>(),
                            v["nonce"].get<std::string>(), v["payload"]);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, v["signed"].get<std::string>());
    auto mac = frame_mac(secret, v["type"].get<std::string>(), v["id"].get<std::string>(), v["ts"].get<std::int64_t>(),
                         v["nonce"].get<std::string>(), v["payload"]);
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(*mac, v["mac"].get<std::string>());
  }
}

json signed_frame(const std::string& secret, std::int64_t ts, const std::string& nonce, json payload) {
  json f = {{"type", "metadata.query"}, {"id", "q1"}, {"timestamp", ts}, {"payload", payload}};
  f["auth"] = {{"ts", ts}, {"nonce", nonce}, {"mac", frame_mac(secret, "metadata.query", "q1", ts, nonce, payload).value_or("")}};
  return f;
}

TEST(GatewayFrameAuth, OnlyAFreshFrameSignedWithThePairingSecretPasses) {
  const std::string secret = golden()["secret"].get<std::string>();
  const std::string other = "BBECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::int64_t now = 1'700'000'000'000;
  const json payload = {{"query", "projects"}, {"params", nullptr}};
  FrameAuthenticator auth;
  const json good = signed_frame(secret, now, "nonce-000000000001", payload);

  json unsigned_frame = good;
  unsigned_frame.erase("auth");
  json tampered = good;
  tampered["payload"]["query"] = "sessions";
  // No mac can be made over a float: whatever the device sent, the payload is refused.
  json float_params = signed_frame(secret, now, "nonce-000000000009", {{"query", "chat_history"}, {"params", {{"limit", 1.5}}}});
  float_params["auth"]["mac"] = std::string(64, '0');
  json bad_nonce = signed_frame(secret, now, "short", payload);
  json upper_mac = good;
  std::string mac = upper_mac["auth"]["mac"].get<std::string>();
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_mac["auth"]["mac"] = mac;
  struct Case {
    const char* name;
    json frame;
    std::optional<std::string> secret;
    std::int64_t now;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"not paired", good, std::nullopt, now, "no device is paired"},
      {"unsigned", unsigned_frame, secret, now, "frame is not signed"},
      {"wrong key", signed_frame(other, now, "nonce-000000000002", payload), secret, now, "frame signature does not match"},
      {"tampered payload", tampered, secret, now, "frame signature does not match"},
      {"float in params", float_params, secret, now, "payload holds a number that is not an integer"},
      {"stale", signed_frame(secret, now - 5 * 60 * 1000 - 1, "nonce-000000000003", payload), secret, now,
       "frame time is outside the allowed window"},
      {"from the future", signed_frame(secret, now + 5 * 60 * 1000 + 1, "nonce-000000000004", payload), secret, now,
       "frame time is outside the allowed window"},
      {"short nonce", bad_nonce, secret, now, "frame nonce is malformed"},
      {"upper-case mac", upper_mac, secret, now, "frame signature is malformed"},
      {"at the window's edge", signed_frame(secret, now - 5 * 60 * 1000, "nonce-000000000005", payload), secret, now, ""},
      {"good", good, secret, now, ""},
      {"replayed", good, secret, now + 1000, "frame nonce was used before"},
      {"replayed after ten minutes", good, secret, now + 10 * 60 * 1000 + 1, "frame time is outside the allowed window"},
  };
  for (const auto& c : cases) {
    Status st = auth.check(c.frame, c.secret, c.now);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.name;
  }
  // A nonce is forgotten only once its ten minutes are over.
  const json later = signed_frame(secret, now + 10 * 60 * 1000 + 1, "nonce-000000000001", payload);
  EXPECT_TRUE(auth.check(later, secret, now + 10 * 60 * 1000 + 1).ok());
}

TEST(GatewayFrameAuth, AFullNonceCacheRefusesRatherThanForgets) {
  const std::string secret = golden()["secret"].get<std::string>();
  const std::int64_t now = 1'700'000'000'000;
  FrameAuthenticator auth(2);
  const json payload = {{"query", "projects"}};
  EXPECT_TRUE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa1", payload), secret, now).ok());
  EXPECT_TRUE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa2", payload), secret, now).ok());
  Status full = auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa3", payload), secret, now);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "too many signed frames in the last minutes");
  EXPECT_FALSE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa1", payload), secret, now).ok()) << "still remembered";
}

}  // namespace
}  // namespace corvane::services::gateway
