/*
 * Builds the exact text a frame's MAC covers and checks that MAC on arriving frames. frame_mac and
 * FrameAuthenticator::check both go through signed_text, so the two sides agree on the bytes.
 * check tests shape and time first, then under mu_ verifies the MAC with a cached key, and touches
 * the nonce record last.
 */
#include "services/gateway/frame_auth.h"

#include "core/base64.h"
#include "core/hash.h"
#include "core/json_strict.h"

namespace corvane::services::gateway {
namespace {

// Walks objects and arrays to any depth. The test is on the stored type, so 1.0 is refused
// although its value is whole.
bool integers_only(const nlohmann::json& v) {
  if (v.is_number_float()) return false;
  if (v.is_object() || v.is_array())
    for (const auto& child : v)
      if (!integers_only(child)) return false;
  return true;
}

bool is_base64url(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::string> canonical_payload(const nlohmann::json& payload) {
  if (!integers_only(payload)) return Error::plain("payload holds a number that is not an integer");
  // The value type keeps its keys in ascending byte order and writes strings with the short
  // escapes and \u00xx for the other control characters: that is the canonical form.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// With type "chat.message", id "7", ts 1000, nonce N and payload {}, the text is
// chat.message\n7\n1000\nN\n{}, with no newline at the end.
Result<std::string> signed_text(std::string_view type, std::string_view id, std::int64_t ts,
                                std::string_view nonce, const nlohmann::json& payload) {
  auto canonical = canonical_payload(payload);
  if (!canonical) return std::move(canonical).error();
  std::string text;
  text.append(type).append("\n").append(id).append("\n").append(std::to_string(ts)).append("\n");
  text.append(nonce).append("\n").append(*canonical);
  return text;
}

Result<std::string> frame_mac(std::string_view secret, std::string_view type, std::string_view id,
                              std::int64_t ts, std::string_view nonce, const nlohmann::json& payload) {
  auto key = base64url_decode_nopad(secret);
  if (!key) return Error::plain("pairing secret does not decode");
  auto text = signed_text(type, id, ts, nonce, payload);
  if (!text) return std::move(text).error();
  return hmac_sha256_hex(*key, *text);
}

Status FrameAuthenticator::check(const nlohmann::json& raw, const std::optional<PairingSecret>& pairing,
                                 std::int64_t now_ms) {
  if (!pairing) return Error::plain("no device is paired");
  // Expiry counts only until the pairing is proven; afterwards expires_at_ms is ignored.
  if (!pairing->proven_at_ms && now_ms >= pairing->expires_at_ms) return Error::plain("pairing code has expired");
  const std::string* secret = &pairing->secret;
  if (!raw.is_object()) return Error::plain("frame is not an object");
  auto auth = raw.find("auth");
  if (auth == raw.end() || !auth->is_object()) return Error::plain("frame is not signed");
  auto ts = get_i64(auth->value("ts", nlohmann::json()));
  auto nonce = auth->find("nonce");
  auto mac = auth->find("mac");
  if (!ts || nonce == auth->end() || !nonce->is_string() || mac == auth->end() || !mac->is_string())
    return Error::plain("frame signature is incomplete");
  const std::string& nonce_text = nonce->get_ref<const std::string&>();
  const std::string& mac_text = mac->get_ref<const std::string&>();
  if (nonce_text.size() < 16 || nonce_text.size() > 64 || !is_base64url(nonce_text))
    return Error::plain("frame nonce is malformed");
  if (mac_text.size() != 64 || !is_lower_hex(mac_text)) return Error::plain("frame signature is malformed");
  const std::int64_t skew = kSkew.count();
  // Both ends are allowed: at now_ms 1000000, stamps from 700000 to 1300000 pass. Offsetting
  // now_ms rather than subtracting the sender's ts keeps an extreme ts from overflowing.
  if (*ts > now_ms + skew || *ts < now_ms - skew) return Error::plain("frame time is outside the allowed window");

  auto text_member = [&raw](const char* key) -> std::string_view {
    auto it = raw.find(key);
    return it != raw.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
  };
  // An absent payload is signed as null, and an absent or non-string type or id as empty text.
  static const nlohmann::json kNoPayload;
  auto payload = raw.find("payload");
  auto text = signed_text(text_member("type"), text_member("id"), *ts, nonce_text,
                          payload == raw.end() ? kNoPayload : *payload);
  if (!text) return std::move(text).error();

  // The lock covers the keyed MAC as well: its context is this object's.
  std::lock_guard lock(mu_);
  const std::string owner = sha256(*secret);
  // key_owner_ is separate from owner_ because the key is replaced before the MAC is verified,
  // while the nonces may be dropped only after it. A failed decode leaves the earlier key and its
  // digest as a matching pair.
  if (!key_ || owner != key_owner_) {
    auto key = base64url_decode_nopad(*secret);
    if (!key) return Error::plain("pairing secret does not decode");
    key_.emplace(*key);
    key_owner_ = owner;
  }
  if (!constant_time_equals(to_hex(key_->mac(*text)), mac_text)) return Error::plain("frame signature does not match");

  if (owner != owner_) {
    owner_ = owner;
    seen_.clear();
    order_.clear();
  }
  const std::int64_t life = kNonceLife.count();
  // Entries are appended with the now_ms of their call, so while that does not run backwards the
  // oldest stand in front. One recorded at 0 goes at 600000.
  while (!order_.empty() && order_.front().first <= now_ms - life) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (seen_.count(nonce_text)) return Error::plain("frame nonce was used before");
  // Tested after the reuse check, so a repeated nonce is reported as such even when the cache is
  // full. The default 4096 allows about 6.8 frames a second over ten minutes.
  if (seen_.size() >= capacity_) return Error::plain("too many signed frames in the last minutes");
  seen_.insert(nonce_text);
  order_.emplace_back(now_ms, nonce_text);
  return {};
}

}  // namespace corvane::services::gateway
