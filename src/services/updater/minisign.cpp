/*
 * Parses minisign keys and signatures and checks a package against them. The parsers check lengths
 * and algorithm marks before copying bytes into fixed arrays. A verifier made by start() then
 * takes the package's chunks in order through update(), and finish() decides: first the signature
 * over the package, then the one over the trusted comment. Only a success from finish() means that
 * the package is accepted; the earlier steps merely rule out input that cannot match.
 */
#include "services/updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/text.h"

namespace corvane::services::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Error refused(std::string_view why) { return Error::plain("update signature refused: " + std::string(why)); }

// The lines of a minisign text: each ends with "\n" (the last may lack it); "\r\n" is not used.
std::vector<std::string_view> text_lines(std::string_view text) {
  // A final newline adds no empty line, so "a\nb\n" gives two lines, but an empty line in the
  // middle counts. The views point into the given text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The static runs sodium_init once, even with several threads, and keeps its outcome. The library
// returns 1 when it was already started, hence the test for 0 or more.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured) {
  auto text = base64_decode(configured);
  if (!text) return refused("the public key is not base64");
  auto lines = text_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return refused("the public key is not a minisign key");
  auto raw = base64_decode(lines[1]);
  // 42 bytes are the 2 of the algorithm mark, 8 of key id and 32 of key; the copies below rely on
  // this length.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return refused("the public key is not a minisign key");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.size() != 4) return refused("the signature has another number of lines");
  if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return refused("the signature is malformed");
  auto sig = base64_decode(lines[1]);
  if (!sig) return refused("the signature is not canonical base64");
  // 2 + 8 + 64 bytes; the copies from offsets 2 and 10 would read past the end of a shorter text.
  if (sig->size() != 74) return refused("the signature has the wrong length");
  MinisignSignature s;
  // The two marks differ only in case, and that case decides whether the digest or the file itself
  // is verified.
  if (sig->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0)
    return refused("the signature uses another algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // The prefix is left out because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return refused("the global signature is not canonical base64");
  if (global->size() != 64) return refused("the global signature has the wrong length");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Holds the running hash on the heap, so moving a verifier moves only the pointer. A moved-from
// verifier has no Impl and must not be used.
struct MinisignVerifier::Impl {
  MinisignPublicKey key;
  MinisignSignature sig;
  crypto_generichash_state hash{};
};

MinisignVerifier::MinisignVerifier() : impl_(std::make_unique<Impl>()) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, MinisignSignature signature) {
  if (!sodium_ready()) return Error::plain("the signature library could not start");
  // The key id only tells which key was meant; it proves nothing until finish() has verified the
  // signatures.
  if (signature.key_id != key.key_id) return refused("the package was signed with another key");
  MinisignVerifier v;
  v.impl_->key = key;
  v.impl_->sig = std::move(signature);
  // An unkeyed hash of 64 bytes, the digest length that finish() asks for again.
  crypto_generichash_init(&v.impl_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

bool MinisignVerifier::hashes_chunks() const { return impl_->sig.prehashed; }

void MinisignVerifier::update(std::string_view chunk) {
  if (impl_->sig.prehashed)
    crypto_generichash_update(&impl_->hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

// Call it once, after the last chunk, because taking the digest ends the hash. With a prehashed
// signature the path is not opened; the digest stands for the chunks given to update().
Status MinisignVerifier::finish(const std::filesystem::path& file) {
  const auto& sig = impl_->sig;
  const auto& pk = impl_->key.key;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&impl_->hash, digest, sizeof digest);
    if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, pk.data()) != 0)
      return refused("the package does not match its signature");
  } else {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::plain("the package could not be read back: " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return refused("the package is not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is verified with a null pointer and size 0.
    // The mapping stays valid after the descriptor is closed.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && map == MAP_FAILED) return Error::plain("the package could not be read back");
    const int bad = crypto_sign_verify_detached(sig.signature.data(), static_cast<const unsigned char*>(map), size, pk.data());
    if (map) ::munmap(map, size);
    if (bad != 0) return refused("the package does not match its signature");
  }
  // The signed bytes are the 64 raw signature bytes followed directly by the comment; a comment of
  // 20 bytes gives 84. This ties the comment to this one signature.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), pk.data()) != 0)
    return refused("the trusted comment does not match its signature");
  return {};
}

Status verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text, const std::filesystem::path& file) {
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return std::move(sig).error();
  auto v = MinisignVerifier::start(key, std::move(*sig));
  if (!v) return std::move(v).error();
  // Reading here serves prehashed signatures only; for the others finish() maps the file itself.
  if (v->hashes_chunks()) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error::plain("the package could not be read back: " + os_error_text(errno));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      v->update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }
  return v->finish(file);
}

}  // namespace corvane::services::updater
