// The one row (id 1) of `tfs_config`: every reader of the TFS settings reads it here and every
// writer writes it here. The token stays in its stored-credential form; nothing here scrambles
// or unscrambles it.
//
// Both functions run synchronously on the connection the caller holds (a Database job).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/db/sqlite.h"

namespace corvane::services::tfs {

// One collection of a server and whether the saved token may read it. Read from an object with
// both keys or from a [name, accessible] pair; written as {"name","accessible"}.
struct TfsCollection {
  std::string name;
  bool accessible = false;

  static constexpr auto json_fields() {
    return json_record<TfsCollection>("TfsCollection", json_field("name", &TfsCollection::name),
                                      json_field("accessible", &TfsCollection::accessible))
        .object_or_array();
  }
  static Result<TfsCollection> read_json(const nlohmann::json& v) { return read_json_record<TfsCollection>(v); }
  bool operator==(const TfsCollection&) const = default;
};

struct TfsConfigRow {
  std::optional<std::uint64_t> latency;
  std::string server_url;
  std::string encrypted_pat;  // stored-credential form, or empty
  std::string status = "unverified";
  std::vector<TfsCollection> collections;
  std::optional<std::string> default_project;
  std::optional<std::string> selected_collection;
  bool operator==(const TfsConfigRow&) const = default;
};

// The row and whether its saved collection list could not be read (it reads as empty then: the
// list is fetched from the server again anyway, and the form must stay usable).
struct TfsConfigRead {
  TfsConfigRow row;
  bool collections_damaged = false;
};

// The default row when there is none. A text column holding NULL or another type, or a
// latency that is negative or not an integer, fails with the database error. A damaged
// collection list logs one warning.
Result<TfsConfigRead> read_tfs_config_row(db::Connection& conn);

// Inserts row 1 or overwrites every column but id; updated_at becomes now.
Status write_tfs_config_row(db::Connection& conn, const TfsConfigRow& row);

// The statement of write_tfs_config_row.
inline constexpr std::string_view kWriteTfsConfigSql =
    "INSERT INTO tfs_config (id, server_url, encrypted_pat, status, latency, collections, default_project, selected_collection, updated_at)\n"
    "             VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))\n"
    "             ON CONFLICT(id) DO UPDATE SET server_url=?1, encrypted_pat=?2, status=?3, latency=?4, collections=?5, default_project=?6, selected_collection=?7, updated_at=datetime('now')";

// The option of the legacy data import's apply command: whether imported TFS settings replace
// the present ones. `replaceTfs` is required; other keys are ignored.
struct LegacySyncApplyOptions {
  bool replace_tfs = false;

  static constexpr auto json_fields() {
    return json_record<LegacySyncApplyOptions>("LegacySyncApplyOptions",
                                               json_field("replaceTfs", &LegacySyncApplyOptions::replace_tfs))
        .object_or_array();
  }
  static Result<LegacySyncApplyOptions> read_json(const nlohmann::json& v) {
    return read_json_record<LegacySyncApplyOptions>(v);
  }
};

// Whether the import writes its TFS settings over `present`: always when asked to replace,
// otherwise only while no server URL and no token are saved (both blank after trimming).
bool legacy_tfs_import_applies(const LegacySyncApplyOptions& options, const TfsConfigRow& present);

// The collections as stored: compact JSON, "[]" when empty.
std::string collections_json_text(const std::vector<TfsCollection>& collections);

}  // namespace corvane::services::tfs
