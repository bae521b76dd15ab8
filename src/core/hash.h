// Digests, message authentication and random bytes (OpenSSL).
//
// Inputs and outputs are byte strings in std::string; "_hex" results are lower-case hex.
// sha512_sri gives the Subresource Integrity form "sha512-<standard base64 with padding>"
// that package lock files carry. All functions are thread-safe and never throw; digests of
// in-memory data cannot fail. random_bytes reads the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace corvane {

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha512(std::string_view data);  // 64 raw bytes
std::string sha256_hex(std::string_view data);
std::string sha512_hex(std::string_view data);
std::string sha512_sri(std::string_view data);
// The first 16 characters of sha256_hex(text): a short, stable reference that stands for a
// path or another identity wherever the identity itself must not be written out.
std::string path_fingerprint(std::string_view text);

std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// One key made ready for many HMAC-SHA256 tags: the key's pads are computed once, not per
// message. Not thread-safe (one object per thread or behind a lock); an object whose
// set-up failed gives empty tags.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  std::string mac(std::string_view data);  // 32 raw bytes

 private:
  ::evp_mac_ctx_st* ctx_ = nullptr;
};

// Compares in time that depends on the lengths only (for secrets and tags).
bool constant_time_equals(std::string_view a, std::string_view b);

std::string random_bytes(std::size_t n);

std::string to_hex(std::string_view bytes);

// Incremental digest of data that arrives in pieces (files, downloads).
class Digest {
 public:
  enum class Algorithm { sha256, sha512 };
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view data);
  // The raw digest; the object is reset for another use.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
