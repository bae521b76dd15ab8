// The paired device's signature on request frames: the shared golden vectors, and what is
// refused.
#include <gtest/gtest.h>

#include "core/source_dir.h"
#include "services/gateway/frame_auth.h"
#include "support/test_util.h"

namespace corvane::services::gateway {
namespace {

using nlohmann::json;

// Signs request frames with a known secret and checks the answers of a FrameAuthenticator, after
// comparing the signed text and the mac with stored vectors. golden() supplies the secret the
// tests share, signed_frame builds a frame whose mac covers its type, id, time, nonce and payload,
// and check() gets that frame, the pairing and a clock value chosen by the test. An authenticator
// remembers the nonces it accepted, so the order of checks on one object is part of what is
// tested.
json golden() {
  return json::parse(corvane::test::read_file(corvane::source_dir() + "/tests/fixtures/gateway/frame-auth.json"));
}

TEST(GatewayFrameAuth, GoldenVectors) {
  const json g = golden();
  const std::string secret = g["secret"].get<std::string>();
  for (const auto& v : g["vectors"]) {
    // The text to be signed is compared before the mac, so a difference in how the fields are
    // joined or the payload is written shows up apart from a difference in the keyed hash.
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

// A pairing already proven by its device (its code's expiry no longer counts).
PairingSecret paired(std::string secret) { return PairingSecret{std::move(secret), 0, 0, 1}; }

json signed_frame(const std::string& secret, std::int64_t ts, const std::string& nonce, json payload) {
  json f = {{"type", "metadata.query"}, {"id", "q1"}, {"timestamp", ts}, {"payload", payload}};
  // The same `ts` goes into `timestamp` and `auth.ts`, and the mac is made over the very payload
  // that is sent. When frame_mac fails, as it does for a float, value_or leaves an empty mac and
  // the caller has to put one in.
  f["auth"] = {{"ts", ts}, {"nonce", nonce}, {"mac", frame_mac(secret, "metadata.query", "q1", ts, nonce, payload).value_or("")}};
  return f;
}

TEST(GatewayFrameAuth, OnlyAFreshFrameSignedWithThePairingSecretPasses) {
  const std::string secret = golden()["secret"].get<std::string>();
  const std::string other = "BBRLPgJRSjvXJCtNNP9WWiBZCyWRZYTUPOmmDnspYm5";
  const std::int64_t now = 1'700'000'000'000;
  const json payload = {{"query", "projects"}, {"params", nullptr}};
  FrameAuthenticator auth;
  // Several rows below reuse or alter this one frame, so they share its nonce, nonce-000000000001.
  const json good = signed_frame(secret, now, "nonce-000000000001", payload);

  json unsigned_frame = good;
  unsigned_frame.erase("auth");
  json tampered = good;
  // Changed after signing: the mac still belongs to the query "projects".
  tampered["payload"]["query"] = "sessions";
  // No mac can be made over a float: whatever the device sent, the payload is refused.
  json float_params = signed_frame(secret, now, "nonce-000000000009", {{"query", "chat_history"}, {"params", {{"limit", 1.5}}}});
  // Replaces the empty mac from signed_frame with 64 characters, so that the row is refused for
  // its payload and not for the form of its mac.
  float_params["auth"]["mac"] = std::string(64, '0');
  // The mac over this frame is correct, so the length of the nonce is the one thing left to
  // refuse.
  json bad_nonce = signed_frame(secret, now, "short", payload);
  json upper_mac = good;
  std::string mac = upper_mac["auth"]["mac"].get<std::string>();
  // toupper takes an int that must fit an unsigned char, hence the cast. The mac keeps its numeric
  // value and changes its letters, which is enough to be refused as malformed.
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_mac["auth"]["mac"] = mac;
  struct Case {
    const char* name;
    json frame;
    std::optional<PairingSecret> pairing;
    // The time at which the frame is checked, separate from the time it was signed, so one frame
    // can be checked again when it is older.
    std::int64_t now;
    const char* error;  // empty: accepted
  };
  const PairingSecret fresh{secret, now - 1000, now + 1000, std::nullopt};
  // The third value is the expiry and equals the time of the check: a code is already expired in
  // the millisecond its expiry names.
  const PairingSecret expired{secret, now - 301'000, now, std::nullopt};
  // Made 86,400 s ago with an expiry 300 s later, and proven 200 s after it was made. The proof
  // came 100 s before the expiry, so the pairing outlives its code.
  const PairingSecret proven_long_ago{secret, now - 86'400'000, now - 86'100'000, now - 86'200'000};
  const std::optional<PairingSecret> p = paired(secret);
  const Case cases[] = {
      {"not paired", good, std::nullopt, now, "no device is paired"},
      {"code expired before any device used it", signed_frame(secret, now, "nonce-00000000000e", payload), expired, now,
       "pairing code has expired"},
      {"stored without an expiry", signed_frame(secret, now, "nonce-00000000000f", payload), PairingSecret{secret, now, 0, std::nullopt},
       now, "pairing code has expired"},
      {"code still good", signed_frame(secret, now, "nonce-00000000000g", payload), fresh, now, ""},
      {"proven before its code expired", signed_frame(secret, now, "nonce-00000000000h", payload), proven_long_ago, now, ""},
      {"unsigned", unsigned_frame, p, now, "frame is not signed"},
      {"wrong key", signed_frame(other, now, "nonce-000000000002", payload), p, now, "frame signature does not match"},
      {"tampered payload", tampered, p, now, "frame signature does not match"},
      {"float in params", float_params, p, now, "payload holds a number that is not an integer"},
      {"stale", signed_frame(secret, now - 5 * 60 * 1000 - 1, "nonce-000000000003", payload), p, now,
       "frame time is outside the allowed window"},
      {"from the future", signed_frame(secret, now + 5 * 60 * 1000 + 1, "nonce-000000000004", payload), p, now,
       "frame time is outside the allowed window"},
      {"short nonce", bad_nonce, p, now, "frame nonce is malformed"},
      {"upper-case mac", upper_mac, p, now, "frame signature is malformed"},
      {"at the window's edge", signed_frame(secret, now - 5 * 60 * 1000, "nonce-000000000005", payload), p, now, ""},
      {"good", good, p, now, ""},
      {"replayed", good, p, now + 1000, "frame nonce was used before"},
      {"replayed after ten minutes", good, p, now + 10 * 60 * 1000 + 1, "frame time is outside the allowed window"},
  };
  // The rows run in order against one authenticator. "good" passes although "not paired",
  // "tampered payload" and "upper-case mac" used its nonce earlier, so a refused frame leaves no
  // nonce behind; "replayed" then needs the nonce that "good" stored. Moving these rows changes
  // their results.
  for (const auto& c : cases) {
    Status st = auth.check(c.frame, c.pairing, c.now);
    // Success is turned into an empty text, so one comparison covers both the decision and the
    // message.
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.name;
  }
  // A nonce is forgotten only once its ten minutes are over.
  const json later = signed_frame(secret, now + 10 * 60 * 1000 + 1, "nonce-000000000001", payload);
  // The nonce was stored at `now`. This check comes 600,001 ms later with a new timestamp and mac,
  // so the reused nonce is the one thing that could still refuse it.
  EXPECT_TRUE(auth.check(later, p, now + 10 * 60 * 1000 + 1).ok());
}

TEST(GatewayFrameAuth, AFullNonceCacheRefusesRatherThanForgets) {
  const std::optional<PairingSecret> p = paired(golden()["secret"].get<std::string>());
  const std::string& secret = p->secret;
  const std::int64_t now = 1'700'000'000'000;
  // Room for two nonces. The frames share one time, so when the third arrives no stored nonce is
  // old enough to be dropped.
  FrameAuthenticator auth(2);
  const json payload = {{"query", "projects"}};
  EXPECT_TRUE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa1", payload), p, now).ok());
  EXPECT_TRUE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa2", payload), p, now).ok());
  Status full = auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa3", payload), p, now);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "too many signed frames in the last minutes");
  // Dropping the oldest nonce to make room would let this first frame through a second time while
  // its timestamp is still inside the window.
  EXPECT_FALSE(auth.check(signed_frame(secret, now, "nonce-aaaaaaaaaaaa1", payload), p, now).ok()) << "still remembered";
}

// A device that fills the whole cache refuses only itself: frames that fail their check take
// no room, and the device paired next starts with an empty cache.
TEST(GatewayFrameAuth, ADeviceThatFillsTheNonceCacheLeavesTheNextPairedDeviceWorking) {
  const std::optional<PairingSecret> first = paired(golden()["secret"].get<std::string>());
  const std::optional<PairingSecret> second = paired("BBRLPgJRSjvXJCtNNP9WWiBZCyWRZYTUPOmmDnspYm5");
  const std::int64_t now = 1'700'000'000'000;
  const json payload = {{"query", "projects"}};
  // Gives a different nonce for each sender and index, such as first-nonce-00000007. The zero
  // padding keeps small indexes from producing a nonce that is too short.
  auto nonce = [](const char* who, std::size_t i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", i);
    return std::string(who) + "-nonce-" + digits;
  };
  FrameAuthenticator auth;
  // Forged frames (signed with a key nobody was given) before, among and after the device's.
  for (std::size_t i = 0; i < 100; ++i)
    EXPECT_FALSE(auth.check(signed_frame(second->secret, now, nonce("forged", i), payload), first, now).ok());
  // Fills the cache to its exact capacity. Had the 100 forged frames taken room, the last 100 of
  // these would be refused.
  for (std::size_t i = 0; i < FrameAuthenticator::kNonceCapacity; ++i)
    ASSERT_TRUE(auth.check(signed_frame(first->secret, now, nonce("first", i), payload), first, now).ok()) << i;
  // Correctly signed with a further nonce at the same time, so the full cache is what refuses it;
  // the message tells this apart from a replay or a wrong key.
  Status over = auth.check(signed_frame(first->secret, now, nonce("first", 4096), payload), first, now);
  EXPECT_EQ(over ? "" : over.error().text(), "too many signed frames in the last minutes");

  // Re-paired: the new device is heard at once, replays of the old one's frames are not.
  EXPECT_TRUE(auth.check(signed_frame(second->secret, now + 1, nonce("second", 0), payload), second, now + 1).ok());
  // The old frame carries a mac made with the first secret, so it fails against the second one
  // even though the old device's nonces no longer count.
  EXPECT_FALSE(auth.check(signed_frame(first->secret, now, nonce("first", 7), payload), second, now + 1).ok());
  // Emptying the cache for the new device does not switch off replay checks: the nonce accepted at
  // now + 1 is refused one millisecond later.
  Status replay = auth.check(signed_frame(second->secret, now + 1, nonce("second", 0), payload), second, now + 2);
  EXPECT_EQ(replay ? "" : replay.error().text(), "frame nonce was used before");
}

}  // namespace
}  // namespace corvane::services::gateway
