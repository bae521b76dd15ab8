// A minisign key of a test's own and signatures made with it, in the forms the updater is
// configured with and receives: the public key as base64 of its key file, a signature as the
// four lines of a .minisig file. No key is ever stored.
#pragma once

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace corvane::test {

struct UpdateSigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  UpdateSigningKey() {
    (void)sodium_init();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // base64 of "untrusted comment: ...\n" + base64("Ed" + key id + key) + "\n".
  std::string configured_pubkey() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return base64_encode("untrusted comment: minisign public key test\n" + base64_encode(raw) + "\n");
  }

  std::string raw_sign(std::string_view message) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The .minisig text for `bytes`: "ED" signs their BLAKE2b-512 digest, "Ed" the bytes.
  std::string sign(std::string_view bytes, bool prehashed = true, std::string trusted = "timestamp:1 file:corvane.tar.gz",
                   std::string_view algorithm = {}) const {
    std::string message(bytes);
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string sig = raw_sign(message);
    std::string line = algorithm.empty() ? std::string(prehashed ? "ED" : "Ed") : std::string(algorithm);
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line += sig;
    const std::string global = raw_sign(sig + trusted);
    return "untrusted comment: signature from test key\n" + base64_encode(line) + "\ntrusted comment: " + trusted +
           "\n" + base64_encode(global) + "\n";
  }
};

}  // namespace corvane::test
