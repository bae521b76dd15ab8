/*
 * Checks an archive against its integrity text, whose prefix picks the algorithm. A sha512- text
 * is decoded to raw bytes and compared with the raw digest; other text is taken as SHA-256 hex and
 * compared as text. Both paths hash the opened file through the same streaming helper.
 */
#include "services/sidecar/integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "core/hash.h"
#include "platform/unique_fd.h"

namespace corvane::sidecar {
namespace {

// Streams the open file through a digest; the raw digest.
Result<std::string> digest_fd(int fd, Digest::Algorithm algorithm) {
  Digest digest(algorithm);
  std::array<char, kChecksumBlockSize> block{};
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; repeating it loses nothing.
      if (errno == EINTR) continue;
      return fail_plain(std::strerror(errno));
    }
    if (n == 0) break;
    // Only the n bytes just read count, since the rest of the block may hold older data: after a
    // full 8192-byte read, a final one of 1808 bytes leaves 6384 stale.
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

}  // namespace

Result<std::string> decode_sri_sha512(std::string_view integrity) {
  constexpr std::string_view kPrefix = "sha512-";
  if (!integrity.starts_with(kPrefix)) return fail_plain("integrity text is not sha512-");
  return base64_decode(integrity.substr(kPrefix.size()));
}

Result<bool> verify_package_checksum(const std::filesystem::path& archive,
                                     std::string_view integrity) {
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return fail_plain("Failed to open " + archive.string() + ": " + std::strerror(errno));

  if (integrity.starts_with("sha512-")) {
    auto expected = decode_sri_sha512(integrity);
    if (!expected) return std::move(expected).error();
    auto actual = digest_fd(fd.get(), Digest::Algorithm::sha512);
    if (!actual) return std::move(actual).error();
    return expected->size() == 64 && *expected == *actual;
  }

  std::string_view expected = integrity;
  if (expected.starts_with("sha256:")) expected.remove_prefix(7);
  auto actual = digest_fd(fd.get(), Digest::Algorithm::sha256);
  if (!actual) return std::move(actual).error();
  return to_hex(*actual) == expected;
}

}  // namespace corvane::sidecar
