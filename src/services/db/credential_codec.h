// The text form in which secrets (endpoint API keys, the TFS token, Lumidex tokens, imported
// secrets, the sign-in token) are kept in the database and in settings.
//
// New values are written as "cvenc:v2:" followed by standard padded Base64 of a random 24-byte
// nonce and the libsodium secretbox (XSalsa20-Poly1305) of the secret's bytes, under a random
// 32-byte key that belongs to this installation. The key lives in a file of its own in the app
// data folder, mode 0600, created once. Texts of the older form "cvenc:v1:" (the secret's bytes
// combined by exclusive or with a fixed 30-character key, then Base64) are still read, so rows
// written by earlier releases and imported values keep working; nothing writes that form.
//
// decode() reports every failure (unknown prefix, non-canonical Base64, a box that does not
// open under this installation's key, bytes that are not UTF-8) the same way, as nullopt, and
// never says why: callers decide what an unreadable credential means. A v2 text is bound to
// the installation that wrote it.
//
// A CredentialCodec is immutable once made: thread-safe, shared by reference counting.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services {

inline constexpr std::string_view kCredentialPrefixV1 = "cvenc:v1:";
inline constexpr std::string_view kCredentialPrefixV2 = "cvenc:v2:";
// The file, inside the app data folder, that holds this installation's credential key.
inline constexpr const char* kCredentialKeyFileName = "credential.key";
// The fixed key of the v1 form. Used only to read v1 texts; it must never change, or texts
// written by earlier releases no longer decode.
inline constexpr std::string_view kLegacyCredentialKey = "Cv!9rQ#t2Lx@7mPz$W4kNd8&bH1yFs";

class CredentialCodec {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // Reads the key file, creating it (0600, a fresh random key) when it does not exist. A file
  // of the wrong size, a link, or one not owned by this user is an error; looser permissions
  // are tightened to 0600.
  static Result<std::shared_ptr<const CredentialCodec>> open_key_file(
      const std::filesystem::path& key_file, std::string_view legacy_key = kLegacyCredentialKey);
  static std::shared_ptr<const CredentialCodec> with_key(
      const Key& key, std::string_view legacy_key = kLegacyCredentialKey);

  // "cvenc:v2:" + Base64(nonce || box). Never fails.
  std::string encode(std::string_view secret) const;
  // The secret of a v1 or v2 text, or nullopt.
  std::optional<std::string> decode(std::string_view stored) const;

  // The v1 form of a secret under `legacy_key` (what earlier releases wrote). For fixtures.
  static std::string encode_v1(std::string_view secret,
                               std::string_view legacy_key = kLegacyCredentialKey);

 private:
  CredentialCodec(const Key& key, std::string_view legacy_key)
      : key_(key), legacy_key_(legacy_key) {}
  Key key_;
  std::string legacy_key_;
};

// True when the text carries one of the two prefixes (a value already in stored form).
bool is_stored_credential(std::string_view text);

// The display form of a secret: below 16 characters (Unicode scalar values) eight bullets
// ("••••••••") only; otherwise the first four characters, the eight bullets and the last four.
std::string mask_secret(std::string_view secret);

}  // namespace corvane::services
