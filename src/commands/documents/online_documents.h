// Online document and document category commands: the window's whole access to its links to
// outside documents. Each reads and normalises its request, makes one store call
// (services/online_documents) and answers the record read back, or one English error text.
//
//   document_list                  request {query?, categoryId?, tags?}     -> [OnlineDocument]
//   document_create                request {url, title?, categoryId?, tags?, notes?, content?}
//   document_update                request {id, title?, categoryId?, tags?, notes?, content?}
//   document_delete                id                                       -> null
//   document_open_external         id  (the default browser, http/https/mailto only) -> null
//   document_build_chat_reference  id  -> {type "onlineDocument", id, title, url}
//   document_category_list                                                 -> [DocumentCategory]
//   document_category_create       request {name, sortOrder?}
//   document_category_update       request {id, name?, sortOrder?}
//   document_category_delete       id, delete_contained_documents          -> null
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask document_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask document_create(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask document_update(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask document_delete(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask document_open_external(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask document_build_chat_reference(AppState& state, const CommandContext& ctx,
                                              const nlohmann::json& args);
TextCommandTask document_category_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask document_category_create(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask document_category_update(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask document_category_delete(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
