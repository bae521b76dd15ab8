// An expert session's hand-off read back: whether its sources are still there (reported as
// data, so the hand-off stays readable when they are gone), and the draft that carries a
// finished expert reply or result file back to the source session's composer. Nothing is
// written on any path.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"

namespace corvane::services::artifacts {
struct ArtifactServices;
}

namespace corvane::services::experts {

struct ExpertHandoffInspection {
  ExpertHandoffReference reference;
  bool source_available = true;
  std::optional<bool> source_message_available;
  std::optional<bool> source_artifact_available;
  std::optional<std::string> unavailable_reason;

  static constexpr auto json_fields() {
    using T = ExpertHandoffInspection;
    return json_record<T>("ExpertHandoffInspection", json_field("reference", &T::reference),
                          json_field("sourceAvailable", &T::source_available),
                          json_field("sourceMessageAvailable", &T::source_message_available,
                                     json_null_when_absent),
                          json_field("sourceArtifactAvailable", &T::source_artifact_available,
                                     json_null_when_absent),
                          json_field("unavailableReason", &T::unavailable_reason,
                                     json_null_when_absent));
  }
};

struct ExpertHandoffReturn {
  ExpertHandoffReference reference;
  Session source_session;
  std::string draft_text;

  static constexpr auto json_fields() {
    using T = ExpertHandoffReturn;
    return json_record<T>("ExpertHandoffReturn", json_field("reference", &T::reference),
                          json_field("sourceSession", &T::source_session),
                          json_field("draftText", &T::draft_text));
  }
};

struct HandoffReturnRequest {
  std::string expert_session_id;
  std::string handoff_id;
  std::optional<std::string> result_message_id;
  std::optional<std::string> result_artifact_id;
};

Task<Result<ExpertHandoffInspection>> inspect_handoff(const artifacts::ArtifactServices& s,
                                                      std::string expert_session_id,
                                                      std::string handoff_id);

Task<Result<ExpertHandoffReturn>> resolve_handoff_return(const artifacts::ArtifactServices& s,
                                                         HandoffReturnRequest request);

}  // namespace corvane::services::experts
