// The endpoint store: every read-modify-write of an endpoint row and of the default-selection
// settings (defaultModel, defaultEndpointId).
//
// Each operation is blocking and runs on the database thread (pass it to Database::run). Every
// operation that reads an endpoint and writes it back does both inside one BEGIN IMMEDIATE
// transaction, so two concurrent edits of one endpoint (a save, a model edit, a catalogue
// refresh) are serialised and neither is lost. A catalogue refresh is additionally optimistic
// across its network call: it names the endpoint as it was read before the provider was asked
// and is dropped when that endpoint has changed since.
//
// Credentials: the stored key text is only ever produced by the CredentialCodec (v2 written,
// v1 and v2 read); a plain key never reaches the table, and nothing here returns a key to the
// window (ApiEndpoint::to_ordered_json leaves it out).
//
// Errors are the texts below or the database's own; a failed operation writes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/credential_codec.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services::endpoints {

inline constexpr std::string_view kEndpointNotFound = "Endpoint not found";
inline constexpr std::string_view kApiKeyRequired = "API Key 不能为空";
inline constexpr std::string_view kDefaultModelUnavailable = "默认主模型不可用，请重新选择";
inline constexpr std::string_view kEndpointDeleted = "端点已删除，请重新选择端点";
inline constexpr std::string_view kEndpointChanged = "端点配置已变化，已放弃旧目录结果，请重新刷新";
// The stored catalogue of the endpoint does not read (it lists as empty); refused writes leave
// the stored text as it is.
inline constexpr std::string_view kModelsDamagedCode = "ENDPOINT_MODELS_DAMAGED";
inline constexpr std::string_view kModelsDamaged =
    "端点 {} 保存的模型列表无法读取，为免覆盖已拒绝此修改；请删除该端点后重新添加";
// The mask character: a key text containing it is a display form, never a key.
inline constexpr std::string_view kMaskBullet = "\u2022";

struct SavedEndpoint {
  ApiEndpoint endpoint;          // as stored (key in stored form)
  bool runtime_changed = false;  // running agents of this endpoint need a reload
};

struct CatalogueRefresh {
  std::vector<ApiModel> models;  // the merged catalogue, as stored
  bool runtime_changed = false;
};

// The stored endpoint with this id, or nothing.
Result<std::optional<ApiEndpoint>> find_endpoint(db::Connection& conn, std::string_view id);

// The whole endpoint_save: a new id for an empty one, the stored key kept for an empty or
// masked incoming key, only manual models kept when the protocol changed, a new endpoint
// without key refused, the key brought into stored form, the row upserted and, with
// `set_as_default`, the default model checked and both settings written.
//
// A stored catalogue that does not read is shown to the window as empty, so an incoming empty
// catalogue is that stand-in coming back: saving it would erase the stored text unseen, and it
// is refused (kModelsDamaged). An incoming catalogue with models is the caller's own and
// replaces the stored text.
Result<SavedEndpoint> save_endpoint(db::Connection& conn, const CredentialCodec& codec,
                                    ApiEndpoint incoming, bool set_as_default);

// Merges a discovered catalogue into the endpoint named by `snapshot`, refusing when it was
// deleted (kEndpointDeleted) or changed (kEndpointChanged) since the snapshot was read, or when
// its stored catalogue does not read (kModelsDamaged: the merge keeps stored manual models).
Result<CatalogueRefresh> apply_discovered_models(db::Connection& conn, const ApiEndpoint& snapshot,
                                                 std::vector<ApiModel> discovered);

// Reads the endpoint (kEndpointNotFound when absent), replaces its catalogue with
// `edit(models)` and saves it. Refused (kModelsDamaged) when the stored catalogue does not
// read: the edit is relative to what is stored.
Result<ApiEndpoint> edit_endpoint_models(
    db::Connection& conn, std::string_view id,
    const std::function<std::vector<ApiModel>(std::vector<ApiModel>)>& edit);

// Writes the setting defaultModel alone, as given.
Status set_default_model(db::Connection& conn, std::string_view model_id);

// The plain key of a stored endpoint. An empty stored key is the empty key. A stored text
// that does not decode fails closed (kStoredKeyUnreadable): it is never sent as it stands.
inline constexpr std::string_view kStoredKeyUnreadable =
    "API_KEY_UNREADABLE: 已保存的 API Key 无法解密，请重新输入";
Result<std::string> plain_key(const CredentialCodec& codec, const std::string& stored);

}  // namespace corvane::services::endpoints
