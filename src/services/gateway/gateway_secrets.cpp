/*
 * Keeps the relay key and the pairing secret in the settings, encoding them on the way in and
 * decoding them on the way out. A database failure travels back as an error, while a secret that
 * is absent or cannot be decoded comes back as none. A pairing secret is spread over four
 * settings, and loading gathers them into one PairingSecret. Marking a secret as proven starts
 * from that same load, so it compares against what is stored at that moment.
 */
#include "services/gateway/gateway_secrets.h"

#include <algorithm>
#include <limits>

#include "core/base64.h"
#include "core/hash.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_settings.h"

namespace corvane::services::gateway {
namespace {

Task<Result<std::optional<std::string>>> load_secret(std::shared_ptr<Database> db, std::string key) {
  auto stored = co_await db->get_setting(std::move(key));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<std::string>();
  auto plain = db->credentials().decode(**stored);
  // A value that no longer decodes (another installation's key file) counts as none.
  co_return plain;
}

std::string fresh_secret() { return base64url_encode_nopad(random_bytes(32)); }

// A stored time in epoch milliseconds; none when absent or not a number.
Task<Result<std::optional<std::int64_t>>> stored_ms(std::shared_ptr<Database> db, std::string_view key) {
  // The view is kept in the coroutine, so its text must outlive the task; the callers pass
  // constants, which do.
  auto at = co_await db->get_setting(std::string(key));
  if (!at) co_return std::move(at).error();
  if (!*at) co_return std::optional<std::int64_t>();
  try {
    std::size_t used = 0;
    const std::int64_t v = std::stoll(**at, &used);
    // The whole text must be a number: for "12abc" stoll reads 12 but uses 2 of 5 characters, so
    // the answer is none. Empty or out-of-range text throws and also ends as none.
    if (used == (*at)->size()) co_return std::optional<std::int64_t>(v);
  } catch (...) {
  }
  co_return std::optional<std::int64_t>();
}

}  // namespace

Task<Result<std::optional<std::string>>> load_relay_key(std::shared_ptr<Database> db) {
  co_return co_await load_secret(db, std::string(kRelaySecretKey));
}

Task<Result<std::string>> ensure_relay_key(std::shared_ptr<Database> db) {
  auto existing = co_await load_secret(db, std::string(kRelaySecretKey));
  // A failed read must stop here: taken for a missing key, it would put a fresh key over one that
  // is still good.
  if (!existing) co_return std::move(existing).error();
  if (*existing) co_return std::move(**existing);
  std::string key = fresh_secret();
  Status saved = co_await db->set_setting(std::string(kRelaySecretKey), db->credentials().encode(key));
  if (!saved) co_return std::move(saved).error();
  co_return key;
}

Task<Result<PairingSecret>> create_pairing_secret(std::shared_ptr<Database> db, std::uint64_t expires_in_s) {
  PairingSecret s{fresh_secret(), now_epoch_ms()};
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  // Capping the seconds first keeps the product within 64 signed bits, and the next step compares
  // by subtraction so that the sum cannot overflow either. With 300 seconds and a creation time of
  // 1000000, the expiry is 1300000; a huge lifetime ends at the largest value.
  const auto life_ms = static_cast<std::int64_t>(std::min(expires_in_s, kLongest) * 1000);
  s.expires_at_ms = life_ms > std::numeric_limits<std::int64_t>::max() - s.created_at_ms
                        ? std::numeric_limits<std::int64_t>::max()
                        : s.created_at_ms + life_ms;
  // The old device's proof goes first: the new secret is never seen as proven.
  auto removed = co_await db->delete_settings({std::string(kPairingProvenAtKey)});
  if (!removed) co_return std::move(removed).error();
  Status saved = co_await db->set_setting(std::string(kPairingSecretKey), db->credentials().encode(s.secret));
  if (!saved) co_return std::move(saved).error();
  saved = co_await db->set_setting(std::string(kPairedAtKey), std::to_string(s.created_at_ms));
  if (!saved) co_return std::move(saved).error();
  saved = co_await db->set_setting(std::string(kPairingExpiresAtKey), std::to_string(s.expires_at_ms));
  if (!saved) co_return std::move(saved).error();
  co_return s;
}

Task<Result<std::optional<PairingSecret>>> load_pairing_secret(std::shared_ptr<Database> db) {
  auto secret = co_await load_secret(db, std::string(kPairingSecretKey));
  if (!secret) co_return std::move(secret).error();
  if (!*secret) co_return std::optional<PairingSecret>();
  PairingSecret s{std::move(**secret)};
  // Pairs each setting with the field it fills; a time that is absent or not a number becomes 0.
  for (auto [key, field] : {std::pair{kPairedAtKey, &s.created_at_ms}, std::pair{kPairingExpiresAtKey, &s.expires_at_ms}}) {
    auto stored = co_await stored_ms(db, key);
    if (!stored) co_return std::move(stored).error();
    *field = stored->value_or(0);
  }
  auto proven = co_await stored_ms(db, kPairingProvenAtKey);
  if (!proven) co_return std::move(proven).error();
  // Stays optional instead of falling back to 0, because its mere presence means proven.
  s.proven_at_ms = *proven;
  co_return std::optional<PairingSecret>(std::move(s));
}

Task<Result<bool>> mark_pairing_proven(std::shared_ptr<Database> db, std::string secret, std::int64_t at_ms) {
  auto current = co_await load_pairing_secret(db);
  if (!current) co_return std::move(current).error();
  // An existing mark is kept: after a proof at 5000, a second call with 9000 answers false and
  // 5000 stays.
  if (!*current || (*current)->secret != secret || (*current)->proven_at_ms) co_return false;
  Status saved = co_await db->set_setting(std::string(kPairingProvenAtKey), std::to_string(at_ms));
  if (!saved) co_return std::move(saved).error();
  co_return true;
}

Task<Status> forget_pairing_secret(std::shared_ptr<Database> db) {
  // Times and proof go together with the secret, so none is left to be read with a later one.
  auto removed = co_await db->delete_settings({std::string(kPairingSecretKey), std::string(kPairedAtKey),
                                               std::string(kPairingExpiresAtKey), std::string(kPairingProvenAtKey)});
  if (!removed) co_return std::move(removed).error();
  co_return Status{};
}

}  // namespace corvane::services::gateway
