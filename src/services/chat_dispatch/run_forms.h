// Small JSON forms around managed runs that the run store does not define itself:
//   tool_value_text            the text form of a tool call's raw input or output for the window
//   OperationTrace             the compaction handler's light reading of a "corvaneTrace" object
// Readers follow the strict reader's rules (services/run_records/run_records.h for the owner
// members' own forms). Pure; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/run_records/run_records.h"

namespace corvane::services::chat_dispatch {

// Absent stays absent; null is the empty text; a string is its content unquoted; anything else
// is its compact JSON text with every object's members in name order.
std::optional<std::string> tool_value_text(const std::optional<nlohmann::json>& value);

// {v, turnId, turnNo, stepNo?}; every other key of the object is ignored, so an unreadable
// semantic elsewhere in it does not matter here.
struct OperationTrace {
  std::uint8_t v = 0;
  std::string turn_id;
  std::int64_t turn_no = 0;
  std::optional<std::int64_t> step_no;

  static constexpr auto json_fields() {
    return json_record<OperationTrace>("OperationTrace", json_field("v", &OperationTrace::v),
                                       json_field("turnId", &OperationTrace::turn_id),
                                       json_field("turnNo", &OperationTrace::turn_no),
                                       json_field("stepNo", &OperationTrace::step_no));
  }
  // What its user takes: version 1, a turn id, a positive turn number.
  bool accepted() const { return v == 1 && !turn_id.empty() && turn_no > 0; }
};

}  // namespace corvane::services::chat_dispatch
