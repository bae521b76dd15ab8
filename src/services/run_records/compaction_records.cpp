/*
 * Decodes compaction events and stored records from JSON and folds the events of one operation
 * into a single CompactionOperation. An operation begins in from_observation, which copies the
 * identity and passes its first observation through apply_observation, the same path later ones
 * take. That path orders observations by source_sequence and raises the revision for each one it
 * takes. A fence closes the record: status and installation are settled then, and later events can
 * only mark an anomaly. Failures come back as Result errors, and the checks in both mutating
 * methods come before their first write, so a refused change leaves the record as it was.
 */
#include "services/run_records/compaction_records.h"

#include <limits>
#include <utility>

#include "core/json_strict.h"
#include "core/time_util.h"
#include "services/run_records/run_row.h"

namespace corvane::services::compaction {
namespace {

using Kind = CompactionEventKind::Kind;

// The order must match the enumerators of Kind, because read_json casts the index found here
// straight to Kind.
constexpr std::array<std::string_view, 7> kKindNames{
    "started", "succeeded", "failed", "interrupted", "unverified", "boundary", "fence"};

// Wraps the text as a JSON string so that plain text and JSON members go through one reader and
// accept the same names.
template <class E>
Result<E> enum_from_text(std::string_view text) {
  return JsonEnumString<E>::read(nlohmann::json(std::string(text)));
}

// The fields each kind carries, in positional order.
std::size_t field_count(Kind kind) {
  // Must agree with the fields read in read_event_fields and in the array branch of read_json: a
  // wrong count there refuses valid arrays or leaves a field without its position.
  switch (kind) {
    case Kind::failed:
    case Kind::fence:
      return 1;
    case Kind::boundary:
      return 2;
    default:
      return 0;
  }
}

Status read_event_fields(JsonObjectReader& r, Kind kind, CompactionEventKind& out) {
  switch (kind) {
    case Kind::failed:
      out.reason = r.optional<std::string>("reason");
      break;
    case Kind::boundary:
      out.before_tokens = r.optional<std::uint64_t>("before_tokens");
      out.after_tokens = r.optional<std::uint64_t>("after_tokens");
      break;
    case Kind::fence:
      out.verified_skip = r.required<bool>("verified_skip");
      break;
    default:
      // Kinds without fields finish without deny_unknown, so further keys beside "kind" are not
      // refused here, unlike for the kinds that carry fields.
      return r.finish();
  }
  r.deny_unknown();
  return r.finish();
}

Error revision_overflow() { return Error::bare(kRevisionOverflow); }

// The largest revision that can still be raised and stored.
bool revision_full(std::uint64_t revision) { return revision >= run_store::kMaxStoredRevision; }

}  // namespace

std::string_view compaction_text(CompactionMode v) { return json_enum_name(v); }
std::string_view compaction_text(CompactionStatus v) { return json_enum_name(v); }
std::string_view compaction_text(CompactionInstallation v) { return json_enum_name(v); }
Result<CompactionMode> compaction_mode_from_text(std::string_view text) {
  return enum_from_text<CompactionMode>(text);
}
Result<CompactionStatus> compaction_status_from_text(std::string_view text) {
  return enum_from_text<CompactionStatus>(text);
}
Result<CompactionInstallation> compaction_installation_from_text(std::string_view text) {
  return enum_from_text<CompactionInstallation>(text);
}

// ---- events and notifications ----------------------------------------------------------------

Result<CompactionEventKind> CompactionEventKind::read_json(const nlohmann::json& v) {
  CompactionEventKind out;
  if (v.is_array()) {
    // Checked first because v[0] on an empty const array is undefined behaviour.
    if (v.empty()) return json_invalid_length(0, "an event kind and its fields");
    if (!v[0].is_string()) return json_invalid_type(v[0], "a string");
    auto index = read_variant(v[0], kKindNames);
    if (!index) return std::move(index).error();
    out.kind = static_cast<Kind>(*index);
    const std::size_t fields = field_count(out.kind);
    // The name takes one place, so ["started"] has length 1 and ["boundary", 1200, null] length 3;
    // a boundary with only one count is refused.
    if (v.size() != fields + 1) return json_invalid_length(v.size(), "an event kind and its fields");
    nlohmann::json rest = nlohmann::json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    if (fields == 0) return out;
    // The fields alone, positionally: every one must be there (null still means none).
    JsonObjectReader r(rest, "CompactionEventKind", JsonRecordForm::object_or_array);
    switch (out.kind) {
      case Kind::failed:
        out.reason = r.required<std::optional<std::string>>("reason");
        break;
      case Kind::boundary:
        out.before_tokens = r.required<std::optional<std::uint64_t>>("before_tokens");
        out.after_tokens = r.required<std::optional<std::uint64_t>>("after_tokens");
        break;
      default:
        // Only fence can arrive here: the kinds without fields have already returned and the other
        // two have their own cases.
        out.verified_skip = r.required<bool>("verified_skip");
        break;
    }
    return r.finish(std::move(out));
  }
  if (!v.is_object()) return json_invalid_type(v, "a map or a sequence");
  auto kind = v.find("kind");
  if (kind == v.end()) return json_missing_field("kind");
  if (!kind->is_string()) return json_invalid_type(*kind, "a string");
  auto index = read_variant(*kind, kKindNames);
  if (!index) return std::move(index).error();
  out.kind = static_cast<Kind>(*index);
  JsonObjectReader r(v, "CompactionEventKind");
  // Declares the key already read above, so that it counts as known when read_event_fields refuses
  // unknown ones.
  r.declare("kind", true);
  if (Status s = read_event_fields(r, out.kind, out); !s) return std::move(s).error();
  return out;
}

Result<CompactionNotification> CompactionNotification::read_json(const nlohmann::json& v) {
  // In the array form only the last value, continues, may be left out and is then false. The
  // anomaly keeps its place even when there is none, which makes 8 the shortest length.
  if (v.is_array() && (v.size() < 8 || v.size() > 9)) {
    return json_invalid_length(v.size(), "a notification of 8 or 9 values");
  }
  JsonObjectReader r(v, "CompactionNotification", JsonRecordForm::object_or_array);
  CompactionNotification out;
  out.v = r.required<std::uint8_t>("v");
  out.operation_id = r.required<std::string>("operationId");
  out.generation = r.required<std::uint64_t>("generation");
  if (const nlohmann::json* mode = r.declare("mode", true)) {
    // Read here so that the reader's order of errors stays the members' order.
    if (auto m = JsonEnumString<CompactionMode>::read(*mode)) {
      out.mode = *m;
    } else {
      return std::move(m).error();
    }
  }
  out.source_sequence = r.required<std::uint64_t>("sourceSequence");
  out.observed_at = r.required<std::string>("observedAt");
  out.event = r.required<CompactionEventKind>("event");
  out.anomaly = r.optional<std::string>("anomaly");
  out.continues = r.defaulted<bool>("continues", false);
  r.deny_unknown();
  return r.finish(std::move(out));
}

// ---- the operation ---------------------------------------------------------------------------

Result<CompactionOperation> CompactionOperation::read_json(const nlohmann::json& v) {
  return read_json_record<CompactionOperation>(v);
}

Result<CompactionOperation> CompactionOperation::from_json_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::move(value).error();
  return read_json(*value);
}

Result<CompactionOperation> CompactionOperation::from_observation(
    const CompactionObservation& observation) {
  // An automatic compaction may open a record only with started or boundary. This is tested before
  // the identity, so an automatic succeeded with an empty operation_id reports kUncorrelatedCode.
  if (observation.mode == CompactionMode::automatic && observation.event.kind != Kind::started &&
      observation.event.kind != Kind::boundary) {
    return Error(kUncorrelatedCode, kUncorrelated);
  }
  // run_id is not among the required parts; it is only copied, and later observations must then
  // carry the same value.
  if (observation.operation_id.empty() || observation.session_id.empty() ||
      observation.instance_id.empty() || observation.observed_at.empty() ||
      observation.generation == 0 || observation.source_sequence == 0) {
    return Error(kInvalidCode, kIdentityIncomplete);
  }
  CompactionOperation record;
  record.operation_id = observation.operation_id;
  record.session_id = observation.session_id;
  record.instance_id = observation.instance_id;
  record.run_id = observation.run_id;
  record.generation = observation.generation;
  record.mode = observation.mode;
  record.observed_at = observation.observed_at;
  // The identity has to be copied before this call, since apply_observation compares those fields
  // and would answer with kStaleCode.
  auto applied = record.apply_observation(observation);
  if (!applied) return std::move(applied).error();
  return record;
}

// Returns true when the observation was taken and false when it was old or repeated and changed
// nothing.
Result<bool> CompactionOperation::apply_observation(const CompactionObservation& observation) {
  if (observation.operation_id != operation_id || observation.session_id != session_id ||
      observation.instance_id != instance_id || observation.run_id != run_id ||
      observation.generation != generation || observation.mode != mode) {
    return Error(kStaleCode, kStaleIdentity);
  }
  // With 5 stored, 5 and 3 are ignored while 9 is taken; gaps are not reported. Standing before
  // the revision check, this lets a repeat on a full record still return false instead of an
  // overflow.
  if (observation.source_sequence <= source_sequence) return false;
  if (revision_full(revision)) return revision_overflow();

  const CompactionEventKind& event = observation.event;
  if (fenced) {
    // A repeated fence is no anomaly; anything else after the fence is.
    if (event.kind != Kind::fence) protocol_anomaly = true;
  } else {
    // The first outcome wins. A repeat of it is harmless, but failed after succeeded keeps
    // succeeded and marks the anomaly.
    auto outcome = [&](CompactionStatus x) {
      if (status == CompactionStatus::running || status == CompactionStatus::unknown) {
        status = x;
      } else if (status != x) {
        protocol_anomaly = true;
      }
    };
    switch (event.kind) {
      case Kind::started:
        // A late started neither reopens a finished operation nor replaces the first start time.
        if (status == CompactionStatus::unknown && !started_at) {
          status = CompactionStatus::running;
          started_at = observation.observed_at;
        }
        break;
      case Kind::succeeded:
        outcome(CompactionStatus::succeeded);
        break;
      case Kind::failed:
        if (!failure_reason) failure_reason = event.reason;
        outcome(CompactionStatus::failed);
        break;
      case Kind::interrupted:
        if (status != CompactionStatus::succeeded && status != CompactionStatus::failed) {
          status = CompactionStatus::interrupted;
        }
        fenced = true;
        break;
      case Kind::unverified:
        protocol_anomaly = true;
        // An installation already seen through a boundary is not taken back. In the other order a
        // later boundary still turns unverified into installed, though the anomaly stays.
        if (installation != CompactionInstallation::installed) {
          installation = CompactionInstallation::unverified;
        }
        break;
      case Kind::boundary:
        installation = CompactionInstallation::installed;
        if (!before_tokens) before_tokens = event.before_tokens;
        if (!after_tokens) after_tokens = event.after_tokens;
        break;
      case Kind::fence:
        fenced = true;
        break;
    }
    // Runs only for the event that closes the record, as interrupted or fence has just set the
    // flag. A succeeded operation still pending becomes skipped if its fence has verified_skip and
    // no anomaly was marked; a running one becomes unknown and its pending installation
    // unverified.
    if (fenced) {
      if (status == CompactionStatus::running) status = CompactionStatus::unknown;
      if (installation == CompactionInstallation::pending) {
        const bool skip = event.kind == Kind::fence && event.verified_skip &&
                          status == CompactionStatus::succeeded && !protocol_anomaly;
        installation = skip ? CompactionInstallation::skipped : CompactionInstallation::unverified;
      }
    }
  }
  source_sequence = observation.source_sequence;
  observed_at = observation.observed_at;
  revision += 1;
  return true;
}

// Closes the record without an observation: running and pending at revision 4 become interrupted
// and unverified at 5, while succeeded or failed stays. A second call returns false.
// source_sequence is untouched, so a late event with a higher number is still taken, but beyond
// sequence, time and revision it can only mark the anomaly.
Result<bool> CompactionOperation::fence_interrupted(std::chrono::system_clock::time_point now) {
  if (fenced) return false;
  if (revision_full(revision)) return revision_overflow();
  revision += 1;
  if (status == CompactionStatus::running || status == CompactionStatus::interrupted ||
      status == CompactionStatus::unknown) {
    status = CompactionStatus::interrupted;
  }
  fenced = true;
  if (installation == CompactionInstallation::pending) {
    installation = CompactionInstallation::unverified;
  }
  observed_at = format_rfc3339(now);
  return true;
}

// ---- the maintenance record ------------------------------------------------------------------

Result<CompactionMaintenance> CompactionMaintenance::read_json(const nlohmann::json& v) {
  return read_json_record<CompactionMaintenance>(v);
}

// Text the strict parser refuses returns that parser's error before any member is looked at.
Result<CompactionMaintenance> CompactionMaintenance::from_json_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::move(value).error();
  return read_json(*value);
}

}  // namespace corvane::services::compaction
