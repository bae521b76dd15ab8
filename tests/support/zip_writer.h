// Writes zip archives byte by byte for the archive tests: stored (uncompressed) entries whose
// name, flags, compression method and Unix mode are exactly what the test asks for, also the
// unsafe ones libarchive's own writer would never make (an encrypted flag without encryption,
// the Deflate64 method, a "./" name, a link mode) and damaged ones (a CRC-32 that fails).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::test {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint32_t unix_mode = 0100644;  // 0: made on a system without Unix modes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // stored
  bool bad_crc = false;      // both headers carry a CRC-32 the content does not have
};

inline std::uint32_t zip_crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::string out, cd;
  auto put = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = zip_crc32(e.content) ^ (e.bad_crc ? 0x5a5a5a5au : 0u);
    const auto size = static_cast<std::uint32_t>(e.content.size());
    const auto name_len = static_cast<std::uint16_t>(e.name.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, e.flags, 2);
    put(out, e.method, 2);
    put(out, 0, 4);  // time, date
    put(out, crc, 4);
    put(out, size, 4);
    put(out, size, 4);
    put(out, name_len, 2);
    put(out, 0, 2);
    out += e.name;
    out += e.content;

    put(cd, 0x02014b50, 4);
    put(cd, e.unix_mode ? (3u << 8) | 20u : 20u, 2);  // made by: Unix or MS-DOS
    put(cd, 20, 2);
    put(cd, e.flags, 2);
    put(cd, e.method, 2);
    put(cd, 0, 4);
    put(cd, crc, 4);
    put(cd, size, 4);
    put(cd, size, 4);
    put(cd, name_len, 2);
    put(cd, 0, 2);
    put(cd, 0, 2);
    put(cd, 0, 2);
    put(cd, 0, 2);
    const bool folder = !e.name.empty() && e.name.back() == '/';
    put(cd, (e.unix_mode << 16) | (folder ? 0x10u : 0u), 4);
    put(cd, offset, 4);
    cd += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(cd.size()), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace corvane::test
