// The paired device's proof on every request frame. The relay is outside this installation's
// control, so a request counts only when it is signed with the pairing secret that the QR code
// gave the device:
//
//   "auth": {"ts": epoch ms, "nonce": 16-64 base64url characters, "mac": 64 lower-case hex}
//   mac = HMAC-SHA256(secret bytes, type "\n" id "\n" ts "\n" nonce "\n" canonical(payload))
//
// The canonical payload is compact JSON with object keys in ascending byte order at every level,
// strings with JSON's short escapes and \u00xx for other control characters, and integers only
// (a payload holding any other number is refused). A frame is refused when no device holds a
// secret that is still good (none made, or its pair token expired before any device proved it
// held it), when unsigned, signed with another key, stamped more than 5 minutes away from now,
// or when its nonce was seen in the last 10 minutes.
//
// Nonces are remembered per secret, and only those of verified frames: a new secret starts
// with none, and nobody but the holder of a secret can fill its cache. A full cache refuses
// rather than forgets early, so a device that sends more than the cache holds in ten minutes
// only refuses itself.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "core/hash.h"
#include "services/gateway/gateway_secrets.h"

namespace corvane::services::gateway {

inline constexpr std::string_view kUnauthenticated = "GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效";

// The canonical text of a payload; an error when it holds a number that is no integer.
Result<std::string> canonical_payload(const nlohmann::json& payload);

// The text that is signed.
Result<std::string> signed_text(std::string_view type, std::string_view id, std::int64_t ts,
                                std::string_view nonce, const nlohmann::json& payload);

// The mac a device computes, for `secret` in its base64url form.
Result<std::string> frame_mac(std::string_view secret, std::string_view type, std::string_view id,
                              std::int64_t ts, std::string_view nonce, const nlohmann::json& payload);

class FrameAuthenticator {
 public:
  static constexpr std::chrono::milliseconds kSkew{std::chrono::minutes(5)};
  static constexpr std::chrono::milliseconds kNonceLife{std::chrono::minutes(10)};
  static constexpr std::size_t kNonceCapacity = 4096;

  explicit FrameAuthenticator(std::size_t capacity = kNonceCapacity) : capacity_(capacity) {}

  // Checks the raw frame object's "auth" against the stored pairing (none: not paired) at
  // `now_ms`. The error says why, for the diagnostic record; it never holds the mac, nonce or
  // secret.
  Status check(const nlohmann::json& raw_frame, const std::optional<PairingSecret>& pairing, std::int64_t now_ms);

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::string owner_;  // digest of the secret whose nonces these are
  std::unordered_set<std::string> seen_;
  // The current secret's key, made ready once for every frame it signs, and its digest.
  std::optional<HmacSha256> key_;
  std::string key_owner_;
  std::deque<std::pair<std::int64_t, std::string>> order_;  // arrival time, nonce
};

}  // namespace corvane::services::gateway
