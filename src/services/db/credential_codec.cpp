/*
 * Turns secrets into prefixed Base64 text and back, under a key kept in a file. open_key_file
 * loads the key, or creates it first, and passes it to with_key, which builds the codec that
 * encode and decode work through. Writing uses the v2 form; reading picks the scheme by prefix.
 */
#include "services/db/credential_codec.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/text.h"

namespace corvane::services {

namespace {

// The static initialises once, even with several threads calling. sodium_init returns 1 when the
// library was already initialised, so any value from 0 up is success.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The key repeats along the input: with a 3-byte key, byte 4 is combined with key byte 1. Applying
// the same key twice restores the input, so encode_v1 and decode share this. The early return also
// keeps the modulo from dividing by zero.
std::string xor_with_key(std::string_view bytes, std::string_view key) {
  std::string out(bytes);
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               static_cast<unsigned char>(key[i % key.size()]));
  return out;
}

// The checks use the open descriptor, not the path, so they describe the same file the key is then
// read from. The caller keeps ownership of fd and closes it.
Result<CredentialCodec::Key> read_key(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return Error::plain("Failed to read credential key: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return Error::plain("Credential key file is not a regular file: " + path.string());
  if (st.st_uid != geteuid())
    return Error::plain("Credential key file belongs to another user: " + path.string());
  if (st.st_size != static_cast<off_t>(sizeof(CredentialCodec::Key)))
    return Error::plain("Credential key file has the wrong size: " + path.string());
  // Mode 0644 gives 044 under this mask and is tightened; 0600 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
    return Error::plain("Failed to restrict credential key file: " + os_error_text(errno));
  CredentialCodec::Key key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from where it stopped and
  // retries after a signal. End of file before 32 bytes is an error.
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::plain("Failed to read credential key: short read");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Writes a new key to a private temporary file and links it into place, so a concurrent
// reader never sees a partial key and two processes starting together agree on one key.
Status create_key_file(const std::filesystem::path& path) {
  CredentialCodec::Key key{};
  randombytes_buf(key.data(), key.size());
  std::string tmp = path.string() + fmt::format(".tmp-{}", ::getpid());
  // O_EXCL makes an existing file of this name an error, so the key is not written into a file
  // someone else made.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::plain("Failed to create credential key: " + os_error_text(errno));
  // The data is flushed before the file gets its final name. A partial write counts as a failure.
  bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Saved at once because close() and unlink() may overwrite errno.
  int write_errno = errno;
  ::close(fd);
  sodium_memzero(key.data(), key.size());
  if (!written) {
    ::unlink(tmp.c_str());
    return Error::plain("Failed to write credential key: " + os_error_text(write_errno));
  }
  // link() fails with EEXIST where a rename would replace the existing key, and texts written
  // under that key would stop decoding. Losing this race is therefore success: the caller opens
  // the file again and reads the winner's key.
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST)
    return Error::plain("Failed to create credential key: " + os_error_text(link_errno));
  return {};
}

}  // namespace

Result<std::shared_ptr<const CredentialCodec>> CredentialCodec::open_key_file(
    const std::filesystem::path& key_file, std::string_view legacy_key) {
  if (!sodium_ready()) return Error::plain("libsodium could not be initialised");
  // The first round may find no file and create one; the second reads whichever key is in place by
  // then. Only ENOENT leads to creation, so a symbolic link or a permission problem is reported
  // and no new key is made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto key = read_key(fd, key_file);
      ::close(fd);
      if (!key) return std::move(key).error();
      auto codec = with_key(*key, legacy_key);
      // The codec holds its own copy by now, so this temporary one is wiped.
      sodium_memzero(key->data(), key->size());
      return codec;
    }
    if (errno != ENOENT)
      return Error::plain("Failed to open credential key file: " + os_error_text(errno));
    if (auto s = create_key_file(key_file); !s) return std::move(s).error();
  }
  return Error::plain("Failed to open credential key file: " + key_file.string());
}

std::shared_ptr<const CredentialCodec> CredentialCodec::with_key(const Key& key,
                                                                 std::string_view legacy_key) {
  (void)sodium_ready();
  return std::shared_ptr<const CredentialCodec>(new CredentialCodec(key, legacy_key));
}

// The bytes are nonce, tag, then ciphertext: a 10-byte secret gives 24 + 16 + 10 = 50 bytes before
// Base64. The nonce is new on each call and must not repeat under one key, so equal secrets give
// different texts; compare decoded values instead.
std::string CredentialCodec::encode(std::string_view secret) const {
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nonce,
                        key_.data());
  return std::string(kCredentialPrefixV2) + base64_encode(sealed);
}

std::optional<std::string> CredentialCodec::decode(std::string_view stored) const {
  if (stored.starts_with(kCredentialPrefixV1)) {
    auto bytes = base64_decode(stored.substr(kCredentialPrefixV1.size()));
    if (!bytes) return std::nullopt;
    std::string plain = xor_with_key(*bytes, legacy_key_);
    if (!is_valid_utf8(plain)) return std::nullopt;
    return plain;
  }
  if (stored.starts_with(kCredentialPrefixV2)) {
    auto sealed = base64_decode(stored.substr(kCredentialPrefixV2.size()));
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // This must come before the subtraction below, which would wrap around for fewer than 40
    // bytes. Exactly 40 bytes is an empty secret.
    if (!sealed || sealed->size() < overhead) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed->data());
    std::string plain(sealed->size() - overhead, '\0');
    // The length passed covers tag and ciphertext, 26 bytes in the 50-byte case. The call fails if
    // the tag does not match, as with a key from another installation.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            sealed->size() - crypto_secretbox_NONCEBYTES, nonce, key_.data()) != 0)
      return std::nullopt;
    if (!is_valid_utf8(plain)) return std::nullopt;
    return plain;
  }
  return std::nullopt;
}

std::string CredentialCodec::encode_v1(std::string_view secret, std::string_view legacy_key) {
  return std::string(kCredentialPrefixV1) + base64_encode(xor_with_key(secret, legacy_key));
}

// Looks at the prefix alone, so decode may still return nullopt for a text accepted here.
bool is_stored_credential(std::string_view text) {
  return text.starts_with(kCredentialPrefixV1) || text.starts_with(kCredentialPrefixV2);
}

std::string mask_secret(std::string_view secret) {
  static constexpr std::string_view kBullets = "••••••••";
  std::size_t chars = char_count(secret);
  if (chars < 16) return std::string(kBullets);
  std::string_view head = truncate_chars(secret, 4);
  // The start of the last four characters.
  std::size_t cut = secret.size();
  // Each step moves back one byte and then down to the start of that character. If a 20-byte
  // secret ends in a 2-byte character, cut goes from 20 to 19 and then to 18. With at least 16
  // characters, head and tail cannot overlap and at least 8 characters stay hidden.
  for (int k = 0; k < 4; ++k) cut = floor_char_boundary(secret, cut - 1);
  std::string out(head);
  out += kBullets;
  out += secret.substr(cut);
  return out;
}

}  // namespace corvane::services
