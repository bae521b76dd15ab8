#include "services/gateway/gateway_secrets.h"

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

}  // namespace

Task<Result<std::optional<std::string>>> load_relay_key(std::shared_ptr<Database> db) {
  co_return co_await load_secret(db, std::string(kRelaySecretKey));
}

Task<Result<std::string>> ensure_relay_key(std::shared_ptr<Database> db) {
  auto existing = co_await load_secret(db, std::string(kRelaySecretKey));
  if (!existing) co_return std::move(existing).error();
  if (*existing) co_return std::move(**existing);
  std::string key = fresh_secret();
  Status saved = co_await db->set_setting(std::string(kRelaySecretKey), db->credentials().encode(key));
  if (!saved) co_return std::move(saved).error();
  co_return key;
}

Task<Result<PairingSecret>> create_pairing_secret(std::shared_ptr<Database> db) {
  PairingSecret s{fresh_secret(), now_epoch_ms()};
  Status saved = co_await db->set_setting(std::string(kPairingSecretKey), db->credentials().encode(s.secret));
  if (!saved) co_return std::move(saved).error();
  saved = co_await db->set_setting(std::string(kPairedAtKey), std::to_string(s.created_at_ms));
  if (!saved) co_return std::move(saved).error();
  co_return s;
}

Task<Result<std::optional<PairingSecret>>> load_pairing_secret(std::shared_ptr<Database> db) {
  auto secret = co_await load_secret(db, std::string(kPairingSecretKey));
  if (!secret) co_return std::move(secret).error();
  if (!*secret) co_return std::optional<PairingSecret>();
  auto at = co_await db->get_setting(std::string(kPairedAtKey));
  if (!at) co_return std::move(at).error();
  std::int64_t created = 0;
  if (*at) {
    try {
      created = std::stoll(**at);
    } catch (...) {
      created = 0;
    }
  }
  co_return std::optional<PairingSecret>(PairingSecret{std::move(**secret), created});
}

Task<Status> forget_pairing_secret(std::shared_ptr<Database> db) {
  auto removed = co_await db->delete_settings({std::string(kPairingSecretKey), std::string(kPairedAtKey)});
  if (!removed) co_return std::move(removed).error();
  co_return Status{};
}

}  // namespace corvane::services::gateway
