// The small checks chat dispatch applies on its way to the agent: dropping hand-off blocks,
// the slash-command check of expert sessions, and the two selection checks with their texts.
//
// Plain functions of their inputs: no state, no waiting, thread-safe. Refusals are the texts
// below, answered as plain errors so that they reach the window unchanged.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services {
class CredentialCodec;
}

namespace corvane::services::chat_dispatch {

// A refusal text of chat dispatch as the plain error that carries it to the window unchanged.
inline Error text_error(std::string_view text) { return Error::plain(std::string(text)); }

inline constexpr std::string_view kHandoffBlockType = "expert_handoff";
inline constexpr std::string_view kSlashCommandPrefix = "当前专家未启用 /";
inline constexpr std::string_view kSlashCommandSuffix = "，请在专家配置中选择对应 Skill";
inline constexpr std::string_view kAutoEndpointOutside =
    "AUTO_ENDPOINT_MISMATCH: Auto 仅允许在当前会话端点内选择模型，请重新选择模型";
inline constexpr std::string_view kModelNotOnEndpoint =
    "MODEL_SELECTION_FAILED: 模型不属于当前端点或已禁用，请重新选择模型";
inline constexpr std::string_view kDispatchEndpointChanged =
    "AUTO_ENDPOINT_MISMATCH: 会话端点已变更，已阻止模型派发，请重新发送";
inline constexpr std::string_view kDispatchConnectionChanged =
    "MODEL_SELECTION_FAILED: 会话连接已变更，请重新发送";
inline constexpr std::string_view kEndpointWithoutKey =
    "API 端点未携带有效凭证，请先登录或配置 API Key";
inline constexpr std::string_view kManagedNeedsRealRuntime = "受管会话需要真实 ACP 运行时";

// Removes every block whose "type" is exactly "expert_handoff", keeping the others in order.
// Absent stays absent, and a list left empty becomes absent.
std::optional<nlohmann::json> strip_handoff_blocks(std::optional<nlohmann::json> blocks);

// What an expert snapshot says about its skills.
struct ExpertSkills {
  std::vector<std::string> selected_ids;            // in the expert's order
  std::map<std::string, std::string> name_by_id;    // skill id -> skill name
  std::vector<std::string> further_names;           // names the snapshot carries beside them
};

// The names of the selected ids that have a name (none at all when either list is empty),
// then the further names not yet listed.
std::vector<std::string> expert_skill_names(const ExpertSkills& skills);

// Accepts text that, trimmed, does not begin with "/", or whose command name (the first run
// of non-white-space after the "/", possibly empty) equals one of `skill_names` byte for byte.
Status check_expert_slash_command(std::string_view text,
                                  const std::vector<std::string>& skill_names);

// The model choice of a dispatch against the session's endpoint:
//   an auto endpoint given and the bound or the chosen endpoint differs from it
//                                                     kAutoEndpointOutside
//   the chosen model is not active on the chosen endpoint   kModelNotOnEndpoint
Status check_auto_endpoint(std::string_view bound_endpoint_id, std::string_view chosen_endpoint_id,
                           bool model_active,
                           const std::optional<std::string>& auto_endpoint_id);

// The session's connection before the model is sent to it:
//   a chosen endpoint given and the session endpoint absent or another   kDispatchEndpointChanged
//   the session has no pool entry or another instance                     kDispatchConnectionChanged
Status check_dispatch_connection(const std::optional<std::string>& session_endpoint_id,
                                 const std::optional<std::string>& chosen_endpoint_id,
                                 bool same_instance);

// The key a dispatch sends to the endpoint. A text without the "cvenc:" prefix (an older
// plain row) is used as it stands; a prefixed text that does not decode fails closed with
// "API_KEY_UNREADABLE: ..." and is never sent; an empty key is kEndpointWithoutKey.
Result<std::string> dispatch_api_key(const CredentialCodec& codec, const std::string& stored);

// Logs a refusal of check_auto_endpoint at warning level and passes the result on.
Status log_selection_rejection(Status result);

}  // namespace corvane::services::chat_dispatch
