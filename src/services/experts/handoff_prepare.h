// Handing work from a task session to an expert: the sources read and checked, a new reference
// and the expert session's first prompt built. Nothing is stored; the window creates the expert
// session with the reference and saves the prompt with it, and both steps check it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/db/registry_records.h"

namespace corvane::services::artifacts {
struct ArtifactServices;
}

namespace corvane::services::experts {

inline constexpr std::string_view kDefaultHandoffSummary = "请分析交接内容并给出可带回的结论";
inline constexpr std::size_t kHandoffSourceTextMaxChars = 8000;

struct HandoffPrepareRequest {
  std::string source_session_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> source_artifact_id;
  std::string target_expert_id;
  std::string summary;
};

struct ExpertHandoffDraft {
  ExpertHandoffReference reference;
  std::string prompt;

  static constexpr auto json_fields() {
    return json_record<ExpertHandoffDraft>("ExpertHandoffDraft",
                                           json_field("reference", &ExpertHandoffDraft::reference),
                                           json_field("prompt", &ExpertHandoffDraft::prompt));
  }
};

// The first n characters; a longer text keeps n - 1 of them and ends with "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// The user's summary, else the artifact's title, else the first non-blank line of the source
// text, else the default; more than 400 characters is refused whichever it is.
Result<std::string> resolve_handoff_summary(std::string_view user_summary,
                                            const std::optional<std::string>& artifact_title,
                                            const std::optional<std::string>& source_text);

std::string build_handoff_prompt(const ExpertHandoffReference& ref,
                                 const std::optional<std::string>& source_text);

Task<Result<ExpertHandoffDraft>> prepare_handoff(const artifacts::ArtifactServices& s,
                                                 HandoffPrepareRequest request);

}  // namespace corvane::services::experts
