/*
 * Pins down base64 encoding and decoding, in the padded and the URL-safe unpadded form, and UUID
 * parsing, printing and generation. Most of it is tables of input and exact result, error messages
 * with their positions included, so a reworded message fails here too. Random bytes then tie the
 * encoders to their decoders, and fresh UUIDs are printed, parsed back and compared.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace corvane {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  // The last case covers the two symbols outside letters and digits: the bits of fb ff bf split
  // into 62, 63, 62, 63, which gives +/+/.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // Messages give the character's code and its zero-based offset. "Zh==" fails because h is 33,
  // binary 100001, and its low four bits fall outside the one decoded byte; g, 100000, leaves them
  // zero. Accepting both would let two texts stand for the same bytes. A length of 4n + 1 is
  // refused because a lone symbol carries six bits, less than a byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Z g=", "Invalid symbol 32, offset 1."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9vYg=a", "Invalid symbol 61, offset 6."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

TEST(Base64, UrlSafeFormHasNoPadding) {
  // The 16 bits of fb ff are filled up with two zero bits to 62, 63 and 60, hence three symbols.
  EXPECT_EQ(base64url_encode_nopad("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode_nopad("f"), "Zg");
  EXPECT_EQ(*base64url_decode_nopad("-_8"), "\xfb\xff");
  // Padding is an error in this form, not something to skip, and + belongs to the other alphabet.
  EXPECT_EQ(base64url_decode_nopad("-_8=").error().message, "Invalid padding");
  EXPECT_EQ(base64url_decode_nopad("Zg==").error().message, "Invalid padding");
  EXPECT_EQ(base64url_decode_nopad("+/8").error().message, "Invalid symbol 43, offset 0.");
  EXPECT_EQ(base64url_decode_nopad("Zh").error().message, "Invalid last symbol 104, offset 1.");
}

TEST(Base64, RoundTripsEveryLength) {
  // Lengths 0 to 69 go through the three remainders modulo 3, so whole and partial final groups
  // are both met.
  for (std::size_t n = 0; n < 70; ++n) {
    const std::string bytes = random_bytes(n);
    EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(*base64url_decode_nopad(base64url_encode_nopad(bytes)), bytes);
  }
}

TEST(Uuid, ParsesTheFourForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error().message;
    EXPECT_EQ(u->to_string(), canonical);
    // The version is the first digit of the third group, 426f.
    EXPECT_EQ(u->version(), 4);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, ExplainsWhatIsWrong) {
  const std::string prefix =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // Character positions count from 1 and include an opening brace, so the x moves from 8 to 9.
  // Group numbers count from 0, which makes "10b" group 1. The two-byte é is quoted whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504x-10b1-426f-9247-bb680e5fe0c8", prefix + "`x` at 8"},
      {"{67e5504x-10b1-426f-9247-bb680e5fe0c8}", prefix + "`x` at 9"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9", prefix + "`\xC3\xA9` at 36"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c80",
       "invalid group length in group 4: expected 12, found 13"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", prefix + "` ` at 1"},
  };
  for (const auto& [text, error] : cases) {
    auto r = Uuid::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

TEST(Uuid, NewV4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    // The top two bits must be 10, so the fourth group starts with 8, 9, a or b.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string s = u.to_string();
    EXPECT_EQ(*Uuid::parse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  // 32 hex digits and four hyphens.
  EXPECT_EQ(new_uuid_v4().size(), 36u);
}

}  // namespace
}  // namespace corvane
