// The server's side of a WebSocket for loopback tests: the upgrade answer, frames as a server
// writes them (never masked), and the opcodes of the frames a client wrote.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"

namespace corvane::test {

inline std::string websocket_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The 101 answer to an upgrade request carrying `key` (its Sec-WebSocket-Key).
inline std::string websocket_upgrade_answer(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept(key) + "\r\n\r\n";
}

// A server frame (never masked).
inline std::string ws_frame(unsigned char opcode, std::string_view data) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (data.size() < 126) {
    out += static_cast<char>(data.size());
  } else if (data.size() < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(data.size() >> 8);
    out += static_cast<char>(data.size() & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(data.size()) >> (8 * i)) & 0xff);
  }
  out += data;
  return out;
}
inline std::string ws_text(std::string_view data) { return ws_frame(0x1, data); }

// The opcodes of the complete frames in `bytes`, as a client wrote them (masked or not).
inline std::vector<int> ws_opcodes(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    std::size_t at = 2;
    std::uint64_t len = b1 & 0x7f;
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (bytes.size() < at + ext) break;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[at + i]);
      at += ext;
    }
    if (b1 & 0x80) at += 4;
    if (bytes.size() < at + len) break;
    out.push_back(b0 & 0x0f);
    bytes.remove_prefix(at + len);
  }
  return out;
}

}  // namespace corvane::test
