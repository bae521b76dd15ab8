// Pairing a remote device: the relay's pair-token call and the check of its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services::gateway {

struct PairToken {
  std::string token;
  std::uint64_t expires_in = 0;
};

// The relay's answer body: {"code", "message"?, "data"?: {"token", "expires_in"}}. Errors:
// "Failed to parse pair-token response (<Syntax|Eof|Data>, line L, column C)",
// "Missing data in pair token response", "Pair token request failed: <message|unknown error>".
Result<PairToken> parse_pair_token_response(std::string_view body);

// The pairing URL: base + "pair?token=" + the token percent-encoded, + "#secret=" + secret.
std::string pair_url(std::string_view http_base, std::string_view token, std::string_view secret);

// {"token", "expiresIn", "pairUrl"}.
nlohmann::ordered_json pair_token_reply(const PairToken& token, std::string url);

struct PairTokenRequest {
  std::string http_base;  // checked, ends in "/"
  std::string device_id;
  std::string relay_key;
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
};

// POST <base>api/v1/devices/pair-token and the check of its answer; at most two diagnostic
// records ("pair_token_http", then "pair_token_read" or "pair_token_parse"), one
// ("pair_token_send") when no answer came.
Task<Result<PairToken>> request_pair_token(HttpClient& http, PairTokenRequest request);

// DELETE <base>api/v1/bindings/<id>; its outcome is of no interest to anyone.
Task<void> delete_remote_binding(HttpClient& http, std::string http_base, std::string binding_id,
                                 std::string relay_key, std::chrono::milliseconds limit);

}  // namespace corvane::services::gateway
