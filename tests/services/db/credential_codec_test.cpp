#include "services/db/credential_codec.h"

#include <sys/stat.h>

#include "services/db/db_test_util.h"

namespace corvane::services::test {
namespace {

TEST(CredentialCodec, RoundTripsBothFormsAcrossKeyLengths) {
  auto codec = test_codec();
  const std::string secrets[] = {"",
                                 "a",
                                 std::string(29, 'k'),
                                 std::string(30, 'k'),
                                 std::string(31, 'k'),
                                 "sk-ant-中文密钥-🔑",
                                 std::string("nul\0inside", 10)};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    std::string v2 = codec->encode(secret);
    EXPECT_TRUE(v2.starts_with("cvenc:v2:"));
    EXPECT_EQ(codec->decode(v2), secret);
    std::string v1 = CredentialCodec::encode_v1(secret);
    EXPECT_TRUE(v1.starts_with("cvenc:v1:"));
    EXPECT_EQ(codec->decode(v1), secret);
  }
  EXPECT_EQ(CredentialCodec::encode_v1(""), "cvenc:v1:");
  EXPECT_EQ(codec->decode("cvenc:v1:"), "");
  // A fresh nonce every time: the same secret never gives the same text twice.
  EXPECT_NE(codec->encode("same"), codec->encode("same"));
}

TEST(CredentialCodec, RefusesEveryMalformedText) {
  auto codec = test_codec();
  const std::string good_v1 = CredentialCodec::encode_v1("secret-val");
  std::string good_v2 = codec->encode("secret-value");
  std::string tampered = good_v2;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // A v1 text that unscrambles to the lone byte 0xff, which is not UTF-8.
  const std::string not_utf8 = CredentialCodec::encode_v1(std::string(
      1, static_cast<char>(0xff ^ static_cast<unsigned char>(kLegacyCredentialKey[0]))));
  const std::string cases[] = {
      "",
      "plain-secret-stored-before-the-scheme",
      "cvenc:v1",
      "CVENC:v1:" + good_v1.substr(9),
      "cvenc:v3:" + good_v1.substr(9),
      good_v1.substr(0, good_v1.size() - 1),  // padding cut
      good_v1 + "=",                          // surplus padding
      "cvenc:v1: " + good_v1.substr(9),       // white space
      "cvenc:v1:c2VjcmV0!!!",                 // outside the alphabet
      "cvenc:v1:QR==",                        // stray trailing bits
      tampered,                               // box does not open
      "cvenc:v2:" + good_v2.substr(9, 20),    // truncated box
      CredentialCodec::with_key(CredentialCodec::Key{})->encode("other installation"),
      not_utf8,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codec->decode(text), std::nullopt);
  }
}

TEST(CredentialCodec, IsStoredCredentialKnowsBothPrefixes) {
  EXPECT_TRUE(is_stored_credential("cvenc:v1:abc="));
  EXPECT_TRUE(is_stored_credential("cvenc:v2:abc="));
  EXPECT_FALSE(is_stored_credential("sk-live"));
  EXPECT_FALSE(is_stored_credential("cvenc:v3:"));
}

TEST(CredentialCodec, MaskShowsOnlyBulletsBelowSixteenCharacters) {
  const std::string bullets = "••••••••";
  struct Case {
    std::string secret, masked;
  } cases[] = {
      {"", bullets},
      {"short", bullets},
      {std::string(15, 'x'), bullets},
      {"abcdefghijklmnop", "abcd" + bullets + "mnop"},
      {"密钥一二三四五六七八九十甲乙丙丁", "密钥一二" + bullets + "甲乙丙丁"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret(c.secret), c.masked) << c.secret;
}

TEST(CredentialCodec, KeyFileIsCreatedPrivateAndReusedAcrossOpens) {
  TempDir dir;
  const auto file = dir.path() / kCredentialKeyFileName;
  auto first = CredentialCodec::open_key_file(file);
  ASSERT_TRUE(first.ok()) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::string stored = (*first)->encode("persisted");
  auto second = CredentialCodec::open_key_file(file);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->decode(stored), "persisted");

  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(CredentialCodec::open_key_file(file).ok());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "looser permissions are tightened";

  std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_FALSE(CredentialCodec::open_key_file(file).ok());

  const auto link = dir.path() / "linked.key";
  std::filesystem::create_symlink(file, link);
  EXPECT_FALSE(CredentialCodec::open_key_file(link).ok()) << "a link is never followed";
}

}  // namespace
}  // namespace corvane::services::test
