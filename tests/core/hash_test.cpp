/*
 * Checks the SHA-2, HMAC and fingerprint helpers against fixed digests, and the variants against
 * each other: hex against raw, streamed against one-shot, keyed object against free function. The
 * stateful types, Digest and HmacSha256, are used more than once in a test to show that nothing of
 * an earlier message remains. Comparison and random bytes are checked by their results.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(Hash, DigestsMatchKnownVectors) {
  struct Case {
    std::string data;
    std::string sha256, sha512;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
       "877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
       "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.data), c.sha256);
    EXPECT_EQ(sha512_hex(c.data), c.sha512);
    // The raw digest has 32 bytes, half the length of its hex form.
    EXPECT_EQ(sha256(c.data).size(), 32u);
    EXPECT_EQ(to_hex(sha512(c.data)), c.sha512);
  }
}

TEST(Hash, PathFingerprintIsTheDigestsFirstSixteenHexCharacters) {
  // Sixteen hex characters are the first eight bytes of the SHA-256 digest.
  EXPECT_EQ(path_fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(path_fingerprint(""), "e3b0c44298fc1c14");
  // UTF-8 bytes as they are: "é" precomposed and decomposed are different references.
  EXPECT_NE(path_fingerprint("/tmp/\xC3\xA9"), path_fingerprint("/tmp/e\xCC\x81"));
}

TEST(Hash, Sha512IntegrityForm) {
  // The part after the dash is padded base64 of the raw digest, not of its hex text: the leading
  // bytes cf 83 e1 become z4Ph.
  EXPECT_EQ(sha512_sri(""),
            "sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoG"
            "lODJ6+SfaPg==");
  EXPECT_EQ(sha512_sri("hello"),
            "sha512-m3HSJL1i83hdltRq0+o9czGb+8KJDKra4t/3JRlnPKcjI8PZm6XBHXx6zG4UuMXaDEZjR1wuXDr"
            "e9G9zvN7AQw==");
}

TEST(Hash, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(100, 'k'), "data",  // a key longer than the block is hashed first
       "09380ee4b802da2363bc96e8e0d133ba275458ea8ddbc564f986fc12b31f8cb1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac);
    // A key made ready once gives every message's own tag, whatever came before it.
    HmacSha256 keyed(c.key);
    EXPECT_EQ(to_hex(keyed.mac(c.data)), c.mac);
    EXPECT_EQ(keyed.mac("another message"), hmac_sha256(c.key, "another message"));
    // The prepared key travels with the move; the source is not used again.
    HmacSha256 moved = std::move(keyed);
    EXPECT_EQ(to_hex(moved.mac(c.data)), c.mac);
  }
}

TEST(Hash, StreamingDigestEqualsOneShotAndResets) {
  Digest d(Digest::Algorithm::sha256);
  // 1000 bytes in pieces of 100 do not line up with SHA-256's 64-byte blocks, so a partial block
  // has to be carried from one update to the next.
  for (int i = 0; i < 10; ++i) d.update(std::string(100, 'a'));
  EXPECT_EQ(to_hex(d.finish()), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // If finish() kept its state, this would hash the earlier bytes followed by abc.
  d.update("abc");
  EXPECT_EQ(d.finish(), sha256("abc"));
  Digest e(Digest::Algorithm::sha512);
  e.update("ab");
  e.update("c");
  EXPECT_EQ(e.finish(), sha512("abc"));
}

TEST(Hash, ConstantTimeEquals) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last pair passes its length explicitly because a plain literal would end at the NUL. The
  // difference lies behind that NUL, so a C-string comparison would call the two equal.
  const std::vector<Case> cases = {
      {"", "", true},     {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a;
}

TEST(Hash, RandomBytesHaveTheLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane
