// The signature check of update packages: signatures of the test's own key in both forms, every
// kind of tampering, and a signature made by the minisign program itself.
#include "services/updater/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/base64.h"
#include "services/db/db_test_util.h"
#include "support/update_signing.h"

namespace corvane::services::updater {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test has its own folder and signing key.
class Minisign : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    // Binary mode keeps the bytes exact, and the temporary stream closes at the end of the
    // statement, so the file is complete when its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The parse result is dereferenced unchecked, so the signer's configured key has to be well
  // formed.
  MinisignPublicKey key() { return *parse_minisign_public_key(signer_.configured_pubkey()); }

  // The signature text with byte `at` of line `line` (0-based) of its decoded base64 flipped.
  static std::string flip_in_line(const std::string& sig, int line, std::size_t at) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Only text ended by a newline becomes a line; the loop at the end puts each newline back.
    for (std::size_t nl; (nl = sig.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(sig.substr(from, nl - from));
    if (line == 2) {
      lines[2][lines[2].size() - 1] ^= 1;
    } else {
      // Flipping the decoded byte and encoding again keeps the base64 valid, so the refusal has to
      // come from the signature check. The line must decode and `at` must lie within it.
      std::string raw = *base64_decode(lines[line]);
      raw[at] ^= 1;
      lines[line] = base64_encode(raw);
    }
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }

  services::test::TempDir dir_;
  corvane::test::UpdateSigningKey signer_;
};

TEST_F(Minisign, GoodSignaturesAndEveryTampering) {
  const std::string bytes(300000, 'p');
  const fs::path file = write("package.tar.gz", bytes);
  // The flag selects the form: true gives the prehashed ED, false the legacy Ed.
  const std::string ed = signer_.sign(bytes, true);
  const std::string legacy = signer_.sign(bytes, false);
  EXPECT_TRUE(verify_minisign_file(key(), ed, file)) << "ED";
  EXPECT_TRUE(verify_minisign_file(key(), legacy, file)) << "Ed";

  corvane::test::UpdateSigningKey other;
  std::string other_id = ed;
  {
    // The key id is changed on a copy, because key() and the later sign calls still need signer_
    // with its own id.
    auto k = signer_;
    k.key_id = other.key_id;
    other_id = k.sign(bytes, true);  // the right key, signed under another key id
  }
  std::string flipped_bytes = bytes;
  // The length stays the same, so a size comparison alone could not tell this file from the signed
  // one.
  flipped_bytes[1234] ^= 1;
  const fs::path tampered = write("tampered.tar.gz", flipped_bytes);
  struct Case {
    std::string name;
    std::string signature;
    fs::path file;
  };
  // Each entry departs from a good signature or file in one way. For the missing line, rfind
  // starts before the final newline, so the cut removes the whole last line, the global signature.
  const std::vector<Case> refused = {
      {"a flipped byte in the file (ED)", ed, tampered},
      {"a flipped byte in the file (Ed)", legacy, tampered},
      {"a flipped byte in the signature", flip_in_line(ed, 1, 20), file},
      {"a flipped byte in the trusted comment", flip_in_line(ed, 2, 0), file},
      {"a flipped byte in the global signature", flip_in_line(ed, 3, 5), file},
      {"another key id", other_id, file},
      {"another key", other.sign(bytes, true), file},
      {"another algorithm", signer_.sign(bytes, true, "t", "EX"), file},
      {"an extra line", ed + "untrusted comment: more\n", file},
      {"a missing line", ed.substr(0, ed.rfind('\n', ed.size() - 2) + 1), file},
      {"non-canonical base64", [&] {
         // The last symbol of the global signature carries stray bits.
         std::string s = ed;
         const auto end = s.size() - 2;  // before "==\n"
         s[end - 1] = s[end - 1] == 'A' ? 'B' : (s[end - 1] == 'Q' ? 'R' : s[end - 1] + 1);
         return s;
       }(), file},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_minisign_file(key(), c.signature, c.file)) << c.name;
  // The streaming check refuses a signature of another key before any byte is read.
  EXPECT_FALSE(MinisignVerifier::start(key(), *parse_minisign_signature(other_id)));
  EXPECT_FALSE(parse_minisign_public_key("not base64"));
}

TEST_F(Minisign, ASignatureOfTheMinisignProgramVerifies) {
  const fs::path file = write("package.tar.gz", std::string(70000, 'q') + "end");
  const auto pub = dir_.path() / "key.pub", sec = dir_.path() / "key.sec";
  // -W makes a key without a password, so neither this command nor the signing below stops at a
  // prompt.
  const std::string gen = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "minisign is installed by scripts/setup";
  // An empty option adds only a space to the command and gives the default prehashed form; -l asks
  // for the legacy one.
  for (const char* legacy : {"", "-l"}) {
    const std::string sign = "minisign -S " + std::string(legacy) + " -s '" + sec.string() + "' -m '" + file.string() +
                             "' -t 'file:package.tar.gz' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    // The parser takes the whole public key file, comment line included, as one base64 string.
    auto k = parse_minisign_public_key(base64_encode(services::test::read_file(pub)));
    ASSERT_TRUE(k) << k.error().text();
    const std::string sig = services::test::read_file(file.string() + ".minisig");
    EXPECT_TRUE(verify_minisign_file(*k, sig, file)) << (*legacy ? "legacy" : "prehashed");
    // The added byte must break the signature just accepted. It stays in the file, so the second
    // round signs 70004 bytes afresh instead of 70003.
    std::ofstream(file, std::ios::app) << "x";
    EXPECT_FALSE(verify_minisign_file(*k, sig, file));
  }
}

}  // namespace
}  // namespace corvane::services::updater
