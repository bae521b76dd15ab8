/*
 * Converts between the stored settings row and the view given to callers, in which the token is
 * masked. Loading reads the row in a database job and builds the view afterwards. Saving reads the
 * present row and writes the next one in a single transaction, because a masked token coming back
 * has to be resolved against the stored one. Errors of both pass through redacted_error_text.
 */
#include "services/tfs_client/config_store.h"

#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/tfs_client/rest.h"

namespace corvane::services::tfs {
namespace {

// Stands in for a stored token that does not decode. Its bullets make a later save keep the stored
// token.
constexpr std::string_view kHiddenPat = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The prefixes keep the two cases apart: a token decoded to "abc" gives "decoded:abc", while
// undecodable stored text "abc" gives "stored:abc".
std::string comparable_pat(const std::string& stored, const CredentialCodec& codec) {
  if (auto plain = codec.decode(stored)) return "decoded:" + *plain;
  return "stored:" + stored;
}

}  // namespace

TfsConfigView view_of(const TfsConfigRow& row, const CredentialCodec& codec) {
  TfsConfigView v;
  v.server_url = row.server_url;
  if (auto plain = codec.decode(row.encrypted_pat))
    v.pat_token = mask_secret(*plain);
  else if (!row.encrypted_pat.empty())
    v.pat_token = std::string(kHiddenPat);
  v.status = row.status;
  v.latency = row.latency;
  v.collections = row.collections;
  v.default_project = row.default_project;
  v.selected_collection = row.selected_collection;
  return v;
}

// Status, latency and collections do not count as a connection change.
bool tfs_connection_changed(const TfsConfigRow& stored, const TfsConfigRow& next,
                            const CredentialCodec& codec) {
  return stored.server_url != next.server_url ||
         comparable_pat(stored.encrypted_pat, codec) != comparable_pat(next.encrypted_pat, codec) ||
         stored.selected_collection != next.selected_collection ||
         stored.default_project != next.default_project;
}

Task<Result<TfsConfigView>> load_tfs_config(Database& db) {
  auto read = co_await db.run([](db::Connection& c) { return read_tfs_config_row(c); });
  if (!read) co_return Error::plain(redacted_error_text(read.error()));
  co_return view_of(read->row, db.credentials());
}

Task<Result<TfsSaveOutcome>> save_tfs_config(Database& db, TfsConfigView config) {
  // The job holds its own share of the codec.
  std::shared_ptr<const CredentialCodec> codec = db.credentials_ptr();
  auto job = [config = std::move(config), codec](db::Connection& c) -> Result<TfsSaveOutcome> {
    // Immediate takes the write lock before the read, so no other connection can change the row
    // between the read and the write.
    auto tx = db::Transaction::begin(c, db::TxKind::immediate);
    if (!tx) return std::move(tx).error();
    auto read = read_tfs_config_row(c);
    if (!read) return std::move(read).error();
    TfsConfigRow next;
    next.server_url = config.server_url;
    // One bullet anywhere means the token was not retyped, so the stored form is carried over;
    // other text, empty included, is encoded anew.
    next.encrypted_pat = config.pat_token.find("\u2022") != std::string::npos
                             ? read->row.encrypted_pat
                             : codec->encode(config.pat_token);
    next.status = config.status;
    next.latency = config.latency;
    next.collections = config.collections;
    next.default_project = config.default_project;
    next.selected_collection = config.selected_collection;
    if (Status written = write_tfs_config_row(c, next); !written) return std::move(written).error();
    if (Status done = tx->commit(); !done) return std::move(done).error();
    TfsSaveOutcome out;
    // read->row still holds the settings from before the write.
    out.connection_changed = tfs_connection_changed(read->row, next, *codec);
    out.view = view_of(next, *codec);
    return out;
  };
  auto saved = co_await db.run(std::move(job));
  if (!saved) co_return Error::plain(redacted_error_text(saved.error()));
  co_return std::move(*saved);
}

}  // namespace corvane::services::tfs
