// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without.
//
// Decoding is strict and canonical, so that one byte string has exactly one accepted text:
// no white space or other stray bytes, padding exactly as the encoder writes it (required for
// the standard form, refused for the URL-safe form), and unused bits of the last symbol zero.
// Error texts name the problem and the byte offset:
//   "Invalid symbol 61, offset 2."  (the byte value in decimal)
//   "Invalid input length: 5"       (one symbol in the last group)
//   "Invalid last symbol 66, offset 2."  (stray bits)
//   "Invalid padding"
// Pure functions; thread-safe; never throw.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode_nopad(std::string_view bytes);
Result<std::string> base64url_decode_nopad(std::string_view text);

}  // namespace corvane
