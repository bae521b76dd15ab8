/*
 * Finds the agent's failure report inside a `_meta` and turns it into what the client shows.
 * session_failure_of produces the record; retry_notice_of reads a warning's English title into
 * numbers, while failure_text puts a code in front of the title. No state is kept, and a title or
 * report that does not fit gives an empty result, not an error.
 */
#include "acp/protocol/session_failure.h"

#include <algorithm>
#include <charconv>

namespace corvane::acp::protocol {

using nlohmann::json;

namespace {

// The pointer points into the caller's JSON and holds only as long as that does. A member that is
// not an object counts as absent, so a chain of lookups stops there.
const json* object_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Reads an unsigned decimal at the front of `text`, and drops it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t n = 0;
  // from_chars takes no sign or leading space, and a number too large for 64 bits sets `ec`;
  // `text` is then left as it was. "12 of 20." gives 12 and leaves " of 20.".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return n;
}

bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

std::string_view code_of(const SessionFailure& f) {
  if (f.category == "service") return kModelServiceFailed;
  if (f.category == "limit") {
    // The order decides when both actions are offered: "retry" wins over "new_session".
    if (f.offers("retry")) return kModelRateLimited;
    if (f.offers("new_session")) return kModelLimitReached;
    return kModelQuotaExhausted;
  }
  if (f.category == "connection") return kModelConnectionLost;
  if (f.category == "access") return kModelAccessRequired;
  if (f.category == "request") return kModelRequestRefused;
  return kAgentTurnFailed;
}

}  // namespace

bool SessionFailure::offers(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

std::optional<SessionFailure> session_failure_of(const Meta& meta) {
  if (!meta) return std::nullopt;
  const json* jetbrains = object_member(*meta, "jetbrains");
  const json* air = jetbrains ? object_member(*jetbrains, "air") : nullptr;
  const json* failure = air ? object_member(*air, "sessionFailure") : nullptr;
  if (!failure) return std::nullopt;
  auto read = read_json<SessionFailure>(*failure);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<RetryNotice> retry_notice_of(const SessionFailure& failure) {
  if (failure.is_error()) return std::nullopt;
  std::string_view text = failure.title;
  RetryNotice n;
  if (take(text, "Reconnecting to Claude, attempt ")) {
    n.reconnecting = true;
  } else if (!take(text, "Retrying Claude, attempt ")) {
    return std::nullopt;
  }
  auto attempt = take_number(text);
  if (!attempt || !take(text, " of ")) return std::nullopt;
  auto max = take_number(text);
  if (!max || !take(text, ".")) return std::nullopt;
  // Since attempt <= max, bounding max alone covers both casts below. "attempt 3 of 2" is no
  // notice.
  if (*attempt < 1 || *attempt > *max || *max > UINT32_MAX) return std::nullopt;
  n.attempt = static_cast<std::uint32_t>(*attempt);
  n.max_retries = static_cast<std::uint32_t>(*max);
  if (take(text, " No response after ")) {
    auto waited = take_number(text);
    if (!waited || !take(text, "s; waiting up to ")) return std::nullopt;
    auto wait = take_number(text);
    if (!wait || !take(text, "s.")) return std::nullopt;
    if (*waited > UINT64_MAX / 1000 || *wait > UINT64_MAX / 1000) return std::nullopt;
    n.waited_ms = *waited * 1000;
    n.wait_ms = *wait * 1000;
  }
  // Any leftover text means a different wording, so no half-understood notice is returned.
  if (!text.empty()) return std::nullopt;
  return n;
}

std::string failure_text(const SessionFailure& failure) {
  std::string out(code_of(failure));
  out += ": ";
  out += failure.title;
  return out;
}

}  // namespace corvane::acp::protocol
