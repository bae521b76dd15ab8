/*
 * Turns what the worker receives from the agent, the window and its stored run into fixed answers
 * it can act on: error texts, prompt content, `_meta` objects and the meaning of a stop reason.
 * Loosely typed JSON is read through one lookup that gives null for a missing or mistyped member,
 * so such input ends in a default, a skipped block or a fixed error. The functions keep no state
 * between calls apart from the shared logger. The trace `_meta` is built first and the input's
 * part is then added to the same object.
 */
#include "acp/worker/support.h"

#include <spdlog/logger.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/logging.h"
#include "core/text.h"
#include "services/run_store/managed_run.h"

namespace corvane::acp::worker {

using nlohmann::json;
using nlohmann::ordered_json;
using services::run_store::RunTerminalReason;

namespace {

// Created on first use; C++ runs the initialiser once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::worker");
  return log;
}

// Compared with the case as written. A match forces a switch even when the same name is already
// the current model.
constexpr std::string_view kModelAliases[] = {"auto",  "opus",   "best",    "opusplan",
                                              "haiku", "sonnet", "default", "__auto__"};

// The pointer refers into `object` and holds only while that value lives unchanged. Null covers a
// non-object, a missing key and a value of another type alike.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The integer 1 however the reader stored it (a float 1.0 is not an integer).
bool is_one(const json& v) {
  // The JSON parser stores a plain 1 as unsigned, while a value built from a C++ int is signed, so
  // both forms must pass.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  return false;
}

}  // namespace

jsonrpc::RpcError worker_error(std::string text) {
  return jsonrpc::RpcError::internal(std::move(text));
}

std::optional<std::string> project_directory_unavailable(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  std::error_code ec;
  // The absolute test comes first, so a relative path is never resolved against the process's own
  // directory. With `ec` a failed lookup, such as a missing folder, gives false instead of
  // throwing and counts as unavailable.
  if (!p.is_absolute() || !std::filesystem::is_directory(p, ec)) {
    return std::string(kProjectDirectoryUnavailable);
  }
  return std::nullopt;
}

jsonrpc::RpcResult<std::optional<std::string>> history_gate(
    const Result<std::optional<std::string>>& history) {
  // A success that holds no session id passes too; it means a new session, not a failure.
  if (history) return *history;
  const Error& e = history.error();
  return worker_error(e.is(kInputPreparingReason) ? e.text() : std::string(kHistoryUnavailable));
}

bool is_billing_error(std::string_view text) {
  // Only the text is folded to lower case, so a new marker must itself be written in lower case.
  const std::string lower = ascii_lowercase(text);
  for (std::string_view marker :
       {"insufficient balance", "insufficient quota", "api error: 402", "api error:402"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool agent_session_gone(const jsonrpc::RpcError& error) {
  // A failure raised on this side, such as a time-out, proves nothing about the session, so its
  // code and text are not looked at.
  if (!error.from_agent()) return false;
  if (error.code == jsonrpc::kResourceNotFound) return true;
  // The installed adapter's two texts for a session whose native program is gone.
  return error.message.find("Please start a new session") != std::string::npos;
}

bool native_program_died(std::string_view stderr_line) {
  return stderr_line.find("Claude Agent process died") != std::string_view::npos;
}

std::string load_failure_text(std::string_view agent_text) {
  // A billing message already tells the user what is wrong; the advice to check history files
  // would mislead.
  if (is_billing_error(agent_text)) return std::string(agent_text);
  return std::string(kHistoryUnavailable) + kHistoryOriginalError + std::string(agent_text);
}

NonblankKind check_nonblank_text(const std::optional<std::string>& text) {
  if (!text) return NonblankKind::Absent;
  return is_blank(*text) ? NonblankKind::Blank : NonblankKind::Text;
}

bool needs_model_switch(std::string_view model_id, const std::optional<std::string>& current) {
  // Padding shows as a size difference: " opus" has 5 characters but 4 after trimming, so it
  // counts as needing a switch.
  if (is_blank(model_id) || trim(model_id).size() != model_id.size()) return true;
  // Without a "[" the find gives npos and the whole id is the base. "opus[x]" has the base "opus",
  // an alias, so it needs a switch even when `current` is "opus[x]" too.
  const std::string_view base = model_id.substr(0, model_id.find('['));
  for (std::string_view alias : kModelAliases) {
    if (base == alias) return true;
  }
  return !(current && *current == model_id);
}

ordered_json build_prompt_content(std::string_view text, const std::optional<json>& blocks,
                                  std::string_view endpoint_protocol) {
  ordered_json content = ordered_json::array();
  if (!text.empty()) content.push_back(protocol::text_block(text));
  if (blocks && blocks->is_array()) {
    for (const json& block : *blocks) {
      const std::string* type_ptr = string_member(block, "type");
      const std::string type = type_ptr ? *type_ptr : std::string();
      if (type == "text") {
        const std::string* t = string_member(block, "text");
        if (t && !t->empty()) content.push_back(protocol::text_block(*t));
      } else if (type == "image") {
        if (endpoint_protocol != "anthropic") {
          logger()->warn(
              "Skipping image block: non-Anthropic endpoint does not support image content");
          continue;
        }
        const std::string* data = string_member(block, "data");
        const std::string* mime = string_member(block, "mimeType");
        // An image without data is dropped without a warning, unlike one refused for its endpoint.
        if (!data || data->empty()) continue;
        content.push_back(protocol::image_block(*data, mime ? *mime : std::string("image/png")));
      } else {
        logger()->warn("Unknown block type from frontend, skipping block_type={}", type);
      }
    }
  }
  // Content can be empty only if `text` was empty, so this adds an empty text block. Example: no
  // text and one image on a non-Anthropic endpoint still gives a prompt with one block.
  if (content.empty()) content.push_back(protocol::text_block(text));
  return content;
}

ordered_json summarize_content_blocks(const json& blocks) {
  ordered_json out = ordered_json::array();
  if (!blocks.is_array()) return out;
  // Each element gets an entry, even one that is no object (type "unknown", the rest null), so
  // positions match the input. Sizes are those of the strings as they stand: an image's dataBytes
  // counts its encoded text, not the decoded picture.
  for (const json& block : blocks) {
    ordered_json s;
    const std::string* type = string_member(block, "type");
    s["type"] = type ? *type : std::string("unknown");
    const std::string* mime = string_member(block, "mimeType");
    s["mimeType"] = mime ? ordered_json(*mime) : ordered_json(nullptr);
    const std::string* t = string_member(block, "text");
    s["textBytes"] = t ? ordered_json(t->size()) : ordered_json(nullptr);
    const std::string* data = string_member(block, "data");
    s["dataBytes"] = data ? ordered_json(data->size()) : ordered_json(nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

ordered_json prompt_trace_meta(const TurnIdentity& turn) {
  ordered_json trace;
  trace["v"] = 1;
  trace["turnId"] = turn.turn_id;
  trace["turnNo"] = turn.turn_no;
  trace["stepNo"] = turn.step_no;
  ordered_json meta;
  meta["corvaneTrace"] = std::move(trace);
  return meta;
}

// `meta` must be an object or null, since indexing another JSON type by key throws. An earlier
// "corvaneInput" is replaced.
void add_input_meta(ordered_json& meta, std::string_view input_id, bool retry) {
  ordered_json input;
  input["v"] = 1;
  input["id"] = input_id;
  input["retry"] = retry;
  meta["corvaneInput"] = std::move(input);
}

bool is_turn_of_run(const services::run_store::ManagedRun* run, std::string_view run_id) {
  return run != nullptr && run->lease().run_id == run_id;
}

Result<SteeringBoundary> parse_steering_boundary_meta(const json* value,
                                                      std::string_view expected_input_id) {
  if (value == nullptr) return Error::from_text(kSteerResponseMissing);
  const auto v = value->is_object() ? value->find("v") : value->end();
  const std::string* input = string_member(*value, "inputId");
  // Identity is settled before the kind is read, so a receipt for another input is refused as a
  // mismatch whatever it claims to mean.
  if (!value->is_object() || v == value->end() || !is_one(*v) || !input ||
      *input != expected_input_id) {
    return Error::from_text(kSteerResponseIdentity);
  }
  const std::string* kind = string_member(*value, "kind");
  if (kind && *kind == "final") return SteeringBoundary(SteeringFinal{});
  if (kind && *kind == "cancelled_pending") return SteeringBoundary(SteeringCancelledPending{});
  if (kind && *kind == "handoff") {
    const std::string* next = string_member(*value, "nextInputId");
    // A handoff must name a different successor. For input "a", nextInputId "b" gives
    // SteeringHandoff{"b"}, while "a", "" or no id gives the handoff error.
    if (!next || next->empty() || *next == *input) return Error::from_text(kSteerHandoffIdentity);
    return SteeringBoundary(SteeringHandoff{*next});
  }
  // A missing kind, one that is no string and an unfamiliar one all end here, so none is mistaken
  // for a final answer.
  return Error::from_text(kSteerResponseUnknown);
}

StopMeaning stop_meaning(std::string_view stop_reason) {
  // A reason that matches no branch keeps the struct's defaults: terminal error, output kept and
  // `known` empty.
  StopMeaning m;
  if (stop_reason == "end_turn") {
    m = {RunTerminalReason::completed, false, "completed", "endturn",
         protocol::StopReason::EndTurn};
  } else if (stop_reason == "max_tokens") {
    m = {RunTerminalReason::max_tokens, true, "completed", "maxtokens",
         protocol::StopReason::MaxTokens};
  } else if (stop_reason == "max_turn_requests") {
    // The run ends as max_tokens here as well; only `summary_name` and `known` tell this limit
    // from the token limit.
    m = {RunTerminalReason::max_tokens, true, "completed", "maxturnrequests",
         protocol::StopReason::MaxTurnRequests};
  } else if (stop_reason == "refusal") {
    m = {RunTerminalReason::refused, true, "refused", "refusal", protocol::StopReason::Refusal};
  } else if (stop_reason == "cancelled") {
    m = {RunTerminalReason::cancelled, true, "interrupted", "cancelled",
         protocol::StopReason::Cancelled};
  }
  return m;
}

}  // namespace corvane::acp::worker
