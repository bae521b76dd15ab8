/*
 * Computes SHA-2 digests, HMAC-SHA256 tags, random bytes and hex text. One-shot digests go through
 * digest() with a handle fetched once per process, and the hex and base64 forms only re-encode
 * those raw bytes. HmacSha256 and Digest each own an OpenSSL context that is set up in the
 * constructor, reused for message after message and freed in the destructor. A failed set-up
 * leaves a null context, which later calls answer with an empty string instead of an error.
 */
#include "core/hash.h"

#include <cstdint>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium/randombytes.h>

#include "core/base64.h"

namespace corvane {
namespace {

// OpenSSL looks an algorithm up by name on every use of the built-in handles; fetched once,
// the lookup and its lock are paid once per process (the handles are never freed).
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Without a fetched handle the built-in one still works, at the price of a lookup on each use.
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return fetched ? fetched : EVP_sha512();
  }();
  return md;
}
EVP_MAC* hmac_algorithm() {
  // There is no built-in handle to fall back on, so this may stay null; the HmacSha256 constructor
  // checks for that.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
std::string sha512(std::string_view data) { return digest(sha512_md(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// 16 hex characters hold the first 8 bytes of the digest, so 64 of its 256 bits.
std::string path_fingerprint(std::string_view text) { return sha256_hex(text).substr(0, 16); }
std::string sha512_hex(std::string_view data) { return to_hex(sha512(data)); }
std::string sha512_sri(std::string_view data) { return "sha512-" + base64_encode(sha512(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) { return HmacSha256(key).mac(data); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}

HmacSha256::HmacSha256(std::string_view key) {
  EVP_MAC* mac = hmac_algorithm();
  ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx_) return;
  // A writable array because OpenSSL's parameter constructor takes a non-const pointer; the size 0
  // passed with it makes OpenSSL measure the string.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // The MAC wants a key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  // Keys the context once; mac() relies on this key being kept. On failure the pointer is cleared
  // after the free, so the destructor does not free it twice.
  if (EVP_MAC_CTX_set_params(ctx_, params) != 1 || EVP_MAC_init(ctx_, k, key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  // Self-assignment would otherwise free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

std::string HmacSha256::mac(std::string_view data) {
  // Null after a failed set-up or after being moved from.
  if (!ctx_) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // A null key starts again from the key the context was made with.
  const bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
                  EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx_, out, &len, sizeof out) == 1;
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it never reaches the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // OpenSSL's generator fails only when it cannot be seeded; libsodium's reads the kernel
  // generator directly and does not fail.
  if (n > static_cast<std::size_t>(INT32_MAX) || RAND_bytes(p, static_cast<int>(n)) != 1)
    randombytes_buf(p, n);
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside the table. Byte 0xA7 gives index 10, 'a',
  // then index 7, '7'.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

struct Digest::Impl {
  // Kept so that finish() can start the context again with the same algorithm.
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
};

Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->md = algorithm == Algorithm::sha256 ? sha256_md() : sha512_md();
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx) EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(std::string_view data) {
  if (impl_->ctx) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Digest::finish() {
  if (!impl_->ctx) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace corvane
