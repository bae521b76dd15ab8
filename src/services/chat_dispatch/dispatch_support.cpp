/*
 * Decides, from its arguments alone, what a dispatch may carry and whether it may go ahead. The
 * checks answer ok or a fixed refusal text, and the first failing condition picks the text. A name
 * list as built by expert_skill_names has the form the slash-command check compares against.
 */
#include "services/chat_dispatch/dispatch_support.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/endpoints/endpoint_store.h"

namespace corvane::services::chat_dispatch {

std::optional<nlohmann::json> strip_handoff_blocks(std::optional<nlohmann::json> blocks) {
  if (!blocks) return std::nullopt;
  // A value that is not an array passes through unchanged.
  if (!blocks->is_array()) return blocks;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& block : *blocks) {
    if (block.is_object()) {
      auto type = block.find("type");
      if (type != block.end() && type->is_string() &&
          type->get_ref<const std::string&>() == kHandoffBlockType)
        continue;
    }
    kept.push_back(std::move(block));
  }
  // An array that arrived empty also ends up absent here.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<std::string> expert_skill_names(const ExpertSkills& skills) {
  std::vector<std::string> names;
  if (!skills.selected_ids.empty() && !skills.name_by_id.empty()) {
    for (const auto& id : skills.selected_ids) {
      auto it = skills.name_by_id.find(id);
      if (it != skills.name_by_id.end()) names.push_back(it->second);
    }
  }
  // Only these further names are checked for repeats; two selected ids that share a name list it
  // twice.
  for (const auto& name : skills.further_names)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

Status check_expert_slash_command(std::string_view text,
                                  const std::vector<std::string>& skill_names) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() != '/') return ok_status();
  // Starts after the slash and advances by whole characters. For "/foo bar" it stops at 4, so the
  // name is the 3 bytes "foo"; a lone "/" gives an empty name.
  std::size_t end = 1;
  while (end < trimmed.size()) {
    const Utf8Scalar ch = decode_utf8(trimmed, end);
    // Bytes that are not valid UTF-8 count as part of the name, not as its end.
    if (ch.valid && is_unicode_space(ch.cp)) break;
    end += ch.length;
  }
  const std::string_view name = trimmed.substr(1, end - 1);
  for (const auto& skill : skill_names)
    if (skill == name) return ok_status();
  std::string refusal(kSlashCommandPrefix);
  refusal.append(name);
  refusal.append(kSlashCommandSuffix);
  return fail_plain(std::move(refusal));
}

Status check_auto_endpoint(std::string_view bound_endpoint_id, std::string_view chosen_endpoint_id,
                           bool model_active,
                           const std::optional<std::string>& auto_endpoint_id) {
  // Comes before the model test, so a mismatch is reported even when the model is inactive too.
  // Without an auto endpoint, only model_active decides.
  if (auto_endpoint_id &&
      (bound_endpoint_id != *auto_endpoint_id || chosen_endpoint_id != *auto_endpoint_id))
    return fail_plain(std::string(kAutoEndpointOutside));
  if (!model_active) return fail_plain(std::string(kModelNotOnEndpoint));
  return ok_status();
}

Status check_dispatch_connection(const std::optional<std::string>& session_endpoint_id,
                                 const std::optional<std::string>& chosen_endpoint_id,
                                 bool same_instance) {
  // With no chosen endpoint the comparison is skipped, and same_instance alone decides.
  if (chosen_endpoint_id && (!session_endpoint_id || *session_endpoint_id != *chosen_endpoint_id))
    return fail_plain(std::string(kDispatchEndpointChanged));
  if (!same_instance) return fail_plain(std::string(kDispatchConnectionChanged));
  return ok_status();
}

Result<std::string> dispatch_api_key(const CredentialCodec& codec, const std::string& stored) {
  std::string key = stored;
  // Any "cvenc:" text is a stored form, also of a version this build does not know.
  if (is_stored_credential(stored) || stored.starts_with("cvenc:")) {
    auto plain = endpoints::plain_key(codec, stored);
    if (!plain) return std::move(plain).error();
    key = std::move(*plain);
  }
  // Tested after decoding, so it catches both an empty stored text and one that decodes to
  // nothing.
  if (key.empty()) return Error::plain(std::string(kEndpointWithoutKey));
  return key;
}

Status log_selection_rejection(Status result) {
  if (!result)
    spdlog::warn("chat_send: model/endpoint selection rejected before SetModel: error={}",
                 result.error().text());
  return result;
}

}  // namespace corvane::services::chat_dispatch
