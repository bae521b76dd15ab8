// The signature check of update packages: minisign signatures against the one configured
// public key, with libsodium's Ed25519 and BLAKE2b.
//
// The public key is given as base64 of its two-line text ("untrusted comment: ...", then base64
// of "Ed" + 8-byte key id + 32-byte key); a signature as base64 of its four-line text
// ("untrusted comment: ...", base64 of algorithm + key id + 64-byte signature, "trusted comment:
// ...", base64 of the 64-byte global signature). Both algorithms are known: "ED" signs the
// BLAKE2b-512 digest of the file (hashed here while it streams), "Ed" the file itself (read back
// once, mapped). The global signature covers the signature and the trusted comment. Every
// base64 text must be canonical; another line count, another key id or another algorithm is a
// refusal, as is any signature that does not verify. There is no way to skip the check.
//
// Pure apart from the file read; thread-compatible (one verifier per download).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// From the configured text (base64 of the key file).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// From the signature file's text (already base64-decoded from the update answer).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks one file as it streams by: feed every chunk to update(), then finish() with the file
// the chunks were written to.
class MinisignVerifier {
 public:
  // Fails at once for a signature of another key.
  static Result<MinisignVerifier> start(const MinisignPublicKey& key, MinisignSignature signature);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  // Whether update() needs the chunks ("ED"); an "Ed" check reads the file at finish().
  bool hashes_chunks() const;
  void update(std::string_view chunk);
  // The file (for "Ed", read back here), then the global signature.
  Status finish(const std::filesystem::path& file);

 private:
  MinisignVerifier();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Both steps over a file at rest (tests, tools).
Status verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text,
                            const std::filesystem::path& file);

}  // namespace corvane::services::updater
