// The queue's own request forms: the input as the window hands it over, and the checks a draft
// passes before the queue stores it. The stored inputs, the queue snapshot and the draft itself
// are records below the stores (services/run_records/input_records.h); this header brings them
// along, so a queue caller includes one header.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/run_records/input_records.h"

namespace corvane::services {

// The input as the window hands it over (chat_queue_enqueue, chat_queue_resume_configuration).
struct QueueRequest {
  std::string session_id;
  std::string input_id;
  std::string project_path;
  std::string content;
  std::optional<nlohmann::json> blocks;  // none: absent or null
  std::string endpoint_id;
  std::string model_id;
  bool auto_model = false;

  // Unknown keys ignored; a missing, repeated or ill-typed key refuses the whole request
  // ("struct QueueRequest").
  static constexpr auto json_fields() {
    return json_record<QueueRequest>("QueueRequest",
                                     json_field("sessionId", &QueueRequest::session_id),
                                     json_field("inputId", &QueueRequest::input_id),
                                     json_field("projectPath", &QueueRequest::project_path),
                                     json_field("content", &QueueRequest::content),
                                     json_field("blocks", &QueueRequest::blocks),
                                     json_field("endpointId", &QueueRequest::endpoint_id),
                                     json_field("modelId", &QueueRequest::model_id),
                                     json_field("auto", &QueueRequest::auto_model));
  }
  static Result<QueueRequest> read_json(const nlohmann::json& v) { return read_json_record<QueueRequest>(v); }
};

// The checks of a draft before it is stored, in this order: a first word "/compact"
// ("COMPACTION_ENTRY_REQUIRED: 请使用原生压缩维护入口"), an input id that is no UUID
// ("QUEUE_INPUT_ID_INVALID"), no text and no blocks ("QUEUE_INPUT_EMPTY"), an empty endpoint,
// model or fingerprint ("QUEUE_CONFIG_REQUIRED"), blocks that are not an array of objects
// ("QUEUE_BLOCKS_INVALID"), then the prompt check of the message it would become.
Status validate_queue_draft(const QueueDraft& draft);

}  // namespace corvane::services
