// The two secrets of remote access, kept in the settings table in the credential form.
//
// - The relay key: 32 random bytes made when remote access is first turned on; the desktop
//   proves itself to the relay with it ("Authorization: Bearer" on the upgrade and the HTTP
//   calls).
// - The pairing secret: 32 random bytes made with each pair token (one paired device at a
//   time); the paired device signs every request frame with it. It is good for the pair
//   token's lifetime only, until a device proves it holds it with its first verified frame:
//   from then on the device is paired. Deleted by unpairing and by turning remote access off.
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
  // When its pair token expires; a secret stored without one counts as expired.
  std::int64_t expires_at_ms = 0;
  // The first verified frame signed with it: the device is paired from then on.
  std::optional<std::int64_t> proven_at_ms;
};
// A fresh secret replacing any earlier one, good until `expires_in_s` seconds from now unless a
// device proves it first.
Task<Result<PairingSecret>> create_pairing_secret(std::shared_ptr<Database> db, std::uint64_t expires_in_s);
Task<Result<std::optional<PairingSecret>>> load_pairing_secret(std::shared_ptr<Database> db);
// Marks `secret` as proven at `at_ms`; nothing when another secret has replaced it meanwhile.
// True when this call made the mark.
Task<Result<bool>> mark_pairing_proven(std::shared_ptr<Database> db, std::string secret, std::int64_t at_ms);
Task<Status> forget_pairing_secret(std::shared_ptr<Database> db);

}  // namespace corvane::services::gateway
