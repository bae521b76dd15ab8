/*
 * Decides whether older data is offered for import and renders that answer as JSON. Candidates are
 * inspected in the order they were collected, and the first one holding data supplies the summary
 * and fingerprint; a stored decision then settles whether to prompt. The asynchronous entry point
 * evaluates once to learn the fingerprint, looks up a decision for it in the database, and
 * evaluates again with the row it found. Inspection errors pass through the masking before they
 * reach a status.
 */
#include "services/legacy_import/legacy_status.h"

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/text.h"
#include "services/db/account_store.h"
#include "services/db/database.h"

namespace corvane::services::legacy_import {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode white space, as the masking splits words at it.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto u = decode_utf8(s, i);
  // A decode that reports length 0 counts as one byte, so the loop in split_words moves forward on
  // every turn and ends.
  len = u.length == 0 ? 1 : u.length;
  switch (u.cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return u.cp >= 0x2000 && u.cp <= 0x200A;
  }
}

// Runs of white space yield no empty words, and leading or trailing space is dropped: " a  b "
// gives "a" and "b".
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (is_space_at(s, i, len)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected in it.
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// No row stays no row, which lets the caller go on to its next lookup; a row with an unknown
// decision text still counts as found, as pending.
std::optional<LegacySyncStateRow> to_row(std::optional<LegacySyncRow> r) {
  if (!r) return std::nullopt;
  return LegacySyncStateRow{std::move(r->source_fingerprint), parse_legacy_decision(r->decision),
                            std::move(r->last_error)};
}

}  // namespace

LegacySyncDecision parse_legacy_decision(std::string_view text) {
  if (text == "completed") return LegacySyncDecision::completed;
  if (text == "skipped") return LegacySyncDecision::skipped;
  if (text == "failed") return LegacySyncDecision::failed;
  return LegacySyncDecision::pending;
}

std::string_view legacy_decision_text(LegacySyncDecision d) {
  switch (d) {
    case LegacySyncDecision::completed: return "completed";
    case LegacySyncDecision::skipped: return "skipped";
    case LegacySyncDecision::failed: return "failed";
    case LegacySyncDecision::pending: break;
  }
  return "pending";
}

std::string LegacySyncStatus::to_json_text() const {
  nlohmann::ordered_json j;
  j["available"] = available;
  j["prompt"] = prompt;
  j["synced"] = synced;
  j["sourceFingerprint"] = source_fingerprint;
  // The summary text is parsed into ordered_json so that its members keep their order; the default
  // json type would sort them by name.
  j["summary"] = nlohmann::ordered_json::parse(legacy_summary_json(summary));
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  // The replace handler turns invalid UTF-8, which a file's error text may carry, into U+FFFD; the
  // default handler would throw here.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A failed inspection is remembered but does not end the search. If the first candidate fails and
// the second has data, the result holds the second as source together with the first one's error.
// A readable candidate without data leaves last_error untouched.
LegacyOffer find_legacy_offer(const LegacySourceScope& scope) {
  LegacyOffer out;
  for (auto& candidate : collect_legacy_sources(scope.roots, scope.current_database)) {
    auto inspected = inspect_legacy_source(candidate);
    if (!inspected) {
      out.last_error = mask_legacy_secrets(inspected.error().text());
      continue;
    }
    if (!inspected->summary.has_data()) continue;
    out.source = LegacyOfferedSource{std::move(candidate), std::move(*inspected)};
    return out;
  }
  return out;
}

std::optional<LegacyOfferedSource> find_offered_legacy_source(const LegacySourceScope& scope) {
  return find_legacy_offer(scope).source;
}

LegacySyncStatus evaluate_legacy_sources(const LegacySourceScope& scope,
                                         const std::optional<LegacySyncStateRow>& row) {
  LegacySyncStatus out;
  auto offer = find_legacy_offer(scope);
  if (!offer.source) {
    // The error is reported only when no source is offered; with a source, an earlier candidate's
    // failure stays out of the status.
    out.error = std::move(offer.last_error);
    return out;
  }
  out.source_fingerprint = std::move(offer.source->inspection.fingerprint);
  out.summary = offer.source->inspection.summary;
  out.available = true;
  // A failed import is prompted for again, like an undecided one. A skipped source gives prompt
  // and synced both false while available stays true.
  out.prompt = !row || row->decision == LegacySyncDecision::pending ||
               row->decision == LegacySyncDecision::failed;
  out.synced = row && row->decision == LegacySyncDecision::completed;
  return out;
}

std::string mask_legacy_secrets(std::string_view input) {
  std::string text(input);
  for (std::string_view key : {"Authorization", "PAT", "password", "token", "secret"}) {
    // The text is split again for each key, because a replacement made for an earlier key can
    // itself contain a space.
    const std::string lkey = lower_ascii(key);
    auto words = split_words(text);
    bool mask_next = false;
    for (auto& w : words) {
      if (mask_next) {
        w = "[REDACTED]";
        mask_next = false;
        continue;
      }
      const std::string lw = lower_ascii(w);
      if (lw.starts_with(lkey + "=")) {
        // The key's own spelling is written back, whatever case the input used: "TOKEN=abc"
        // becomes "token=[REDACTED]".
        w = std::string(key) + "=[REDACTED]";
      } else if (lw.starts_with(lkey + ":")) {
        w = std::string(key) + ": [REDACTED]";
      } else if (key == "Authorization" && lw == "bearer") {
        w = "[REDACTED]";
        mask_next = true;
      }
    }
    text.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) text += ' ';
      text += words[i];
    }
  }
  return text;
}

Task<Result<LegacySyncStatus>> build_legacy_sync_status(Runtime& runtime, Database& db,
                                                        LegacySourceScope scope) {
  // Reading the legacy files may take long: both passes run on the blocking pool.
  auto first_pass = [scope]() -> Result<LegacySyncStatus> {
    return evaluate_legacy_sources(scope, std::nullopt);
  };
  auto first = co_await runtime.blocking(std::move(first_pass));
  if (!first) co_return std::move(first).error();
  std::optional<LegacySyncStateRow> row;
  // An empty fingerprint means the first pass offered nothing, so the database is not asked.
  // Otherwise each lookup runs only if the one before gave no row: this fingerprint's decision,
  // then the latest decision, then the check for older sessions.
  if (!first->source_fingerprint.empty()) {
    auto own = co_await db.get_legacy_sync_state(first->source_fingerprint);
    if (!own) co_return std::move(own).error();
    row = to_row(std::move(*own));
    if (!row) {
      auto latest = co_await db.latest_legacy_sync_decision();
      if (!latest) co_return std::move(latest).error();
      row = to_row(std::move(*latest));
    }
    if (!row) {
      auto older = co_await db.has_sessions_before_device_identity();
      if (!older) co_return std::move(older).error();
      if (*older) {
        row = LegacySyncStateRow{first->source_fingerprint, LegacySyncDecision::completed, std::nullopt};
        // The offer is closed either way; a failed save only means the rule applies again.
        auto saved = co_await db.save_legacy_sync_decision(first->source_fingerprint, "completed",
                                                           std::nullopt);
        (void)saved;
      }
    }
  }
  auto second_pass = [scope = std::move(scope), row = std::move(row)]() -> Result<LegacySyncStatus> {
    return evaluate_legacy_sources(scope, row);
  };
  co_return co_await runtime.blocking(std::move(second_pass));
}

}  // namespace corvane::services::legacy_import
