// The two secrets of remote access, kept in the settings table in the credential form.
//
// - The relay key: 32 random bytes made when remote access is first turned on; the desktop
//   proves itself to the relay with it ("Authorization: Bearer" on the upgrade and the HTTP
//   calls).
// - The pairing secret: 32 random bytes made with each pair token (one paired device at a
//   time); the paired device signs every request frame with it. Deleted by unpairing and by
//   turning remote access off.
//
// Neither is ever logged, recorded, emitted or answered to the window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::gateway {

// base64url without padding of the relay key, made and stored when missing.
Task<Result<std::string>> ensure_relay_key(std::shared_ptr<Database> db);
// The stored relay key, or none.
Task<Result<std::optional<std::string>>> load_relay_key(std::shared_ptr<Database> db);

struct PairingSecret {
  std::string secret;  // base64url without padding of 32 random bytes
  std::int64_t created_at_ms = 0;
};
// A fresh secret replacing any earlier one.
Task<Result<PairingSecret>> create_pairing_secret(std::shared_ptr<Database> db);
Task<Result<std::optional<PairingSecret>>> load_pairing_secret(std::shared_ptr<Database> db);
Task<Status> forget_pairing_secret(std::shared_ptr<Database> db);

}  // namespace corvane::services::gateway
