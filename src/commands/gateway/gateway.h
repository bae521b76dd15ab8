// Remote access commands: the relay connection's state, the stored binding, unpairing, the
// pair token with its QR code, and the switch that allows remote access at all.
//
//   gateway_status                       -> {status, retry_in}
//   gateway_binding_status               -> {bindingId, deviceId, createdAt} or null
//   gateway_unbind binding_id            -> null (the relay is told; its answer does not matter)
//   gateway_pair_token                   -> {token, expiresIn, pairUrl}
//   gateway_qrcode url                   -> base64 PNG
//   gateway_set_remote_access enabled    -> {enabled, paired, pairedAt}
//   gateway_remote_access                -> {enabled, paired, pairedAt}
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask gateway_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_binding_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_unbind(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_pair_token(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_qrcode(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_set_remote_access(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask gateway_remote_access(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
