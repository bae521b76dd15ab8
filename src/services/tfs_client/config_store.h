// The saved TFS connection as the settings form loads and saves it. The token never goes back
// in clear: the view carries its mask, and a text holding "•" sent back stands for the stored
// token. A save that changes what agents use (server, token, collection, project) asks for a
// reload of every session; the caller does that once the save's database job has ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services {
class CredentialCodec;
class Database;
}

namespace corvane::services::tfs {

// The form's record. Every key may be left out (its default), null means absent; written with
// all seven keys in this order, absent values as null.
struct TfsConfigView {
  std::string server_url;
  std::string pat_token;
  std::string status = "unverified";
  std::optional<std::uint64_t> latency;
  std::vector<TfsCollection> collections;
  std::optional<std::string> default_project;
  std::optional<std::string> selected_collection;

  static constexpr auto json_fields() {
    using R = TfsConfigView;
    return json_record<R>("TfsConfig", json_field("serverUrl", &R::server_url, json_defaulted),
                          json_field("patToken", &R::pat_token, json_defaulted),
                          json_field("status", &R::status, json_defaulted),
                          json_field("latency", &R::latency, json_null_when_absent),
                          json_field("collections", &R::collections, json_defaulted),
                          json_field("defaultProject", &R::default_project, json_null_when_absent),
                          json_field("selectedCollection", &R::selected_collection, json_null_when_absent));
  }
  static Result<TfsConfigView> read_json(const nlohmann::json& v) { return read_json_record<TfsConfigView>(v); }
};

// The view of a stored row: the token masked. A stored text that does not decode shows as
// eight bullets too, so that saving the form again keeps it instead of storing the text
// itself as a new token.
TfsConfigView view_of(const TfsConfigRow& row, const CredentialCodec& codec);

// Whether agents would see a difference: server URL, decoded token (an undecodable one in its
// stored form), selected collection, default project. Status, latency and collections do not
// count.
bool tfs_connection_changed(const TfsConfigRow& stored, const TfsConfigRow& next,
                            const CredentialCodec& codec);

Task<Result<TfsConfigView>> load_tfs_config(Database& db);

struct TfsSaveOutcome {
  TfsConfigView view;
  bool connection_changed = false;
};

// Reads, compares and writes in one immediate transaction, so two saves at once are ordered
// and each compares with what the other wrote.
Task<Result<TfsSaveOutcome>> save_tfs_config(Database& db, TfsConfigView config);

}  // namespace corvane::services::tfs
