/*
 * Reads and writes the single TFS settings row, converting its collection list between JSON text
 * and structs. A read first maps the columns, where a bad value fails the whole call, and then
 * parses the collection text, where a failure only sets a flag. A write turns the list back into
 * text and binds it with the other columns.
 */
#include "services/tfs_client/config_row.h"

#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/tfs_client/rest.h"

namespace corvane::services::tfs {
namespace {

// Keeps the collection column as raw text, so that it is parsed outside the row callback and a
// parse error does not fail the query.
struct StoredRow {
  TfsConfigRow row;
  std::string collections;
};

Result<std::vector<TfsCollection>> parse_collections(std::string_view text) {
  auto parsed = read_json_text<std::vector<TfsCollection>>(text);
  if (!parsed) return std::move(parsed).error();
  return std::move(*parsed);
}

}  // namespace

std::string collections_json_text(const std::vector<TfsCollection>& collections) {
  std::string out = "[";
  for (std::size_t i = 0; i < collections.size(); ++i) {
    if (i) out += ',';
    append_json_record(out, collections[i]);
  }
  out += ']';
  return out;
}

bool legacy_tfs_import_applies(const LegacySyncApplyOptions& options, const TfsConfigRow& present) {
  // Without replace_tfs, either saved value alone blocks the import: a blank URL with a saved
  // token gives false.
  return options.replace_tfs || (is_blank(present.server_url) && is_blank(present.encrypted_pat));
}

Result<TfsConfigRead> read_tfs_config_row(db::Connection& conn) {
  auto stored = conn.query_row<StoredRow>(
      "SELECT server_url, encrypted_pat, status, latency, collections, default_project, "
      "selected_collection FROM tfs_config WHERE id = 1",
      {}, [](const db::Row& row) -> Result<StoredRow> {
        db::RowReader r(row);
        StoredRow s;
        s.collections = r.text(4);
        s.row.server_url = r.text(0);
        s.row.encrypted_pat = r.text(1);
        s.row.status = r.text(2);
        auto latency = r.opt_i64(3);
        s.row.default_project = r.opt_text(5);
        s.row.selected_collection = r.opt_text(6);
        auto done = r.finish(std::move(s));
        if (!done) return done;
        // Checked after finish, so a column error is reported before a negative latency; the check
        // also makes the cast below keep the value.
        if (latency && *latency < 0)
          return Error::plain(fmt::format("Invalid column value {} at index: 3, name: latency", *latency));
        if (latency) done->row.latency = static_cast<std::uint64_t>(*latency);
        return done;
      });
  if (!stored) return std::move(stored).error();
  TfsConfigRead out;
  // No row is a success: status is "unverified" and collections_damaged stays false.
  if (!*stored) return out;
  out.row = std::move((*stored)->row);
  auto collections = parse_collections((*stored)->collections);
  if (collections) {
    out.row.collections = std::move(*collections);
  } else {
    out.collections_damaged = true;
    log_target(kTfsLogTarget)->warn("Saved TFS collection list is unreadable; reading it as empty error={}",
                                 collections.error().text());
  }
  return out;
}

Status write_tfs_config_row(db::Connection& conn, const TfsConfigRow& row) {
  std::optional<std::int64_t> latency;
  if (row.latency) latency = static_cast<std::int64_t>(*row.latency);
  // The values follow the numbering ?1 to ?7, latency being ?4; the insert and the update share
  // them.
  auto done = conn.execute(kWriteTfsConfigSql,
                           {row.server_url, row.encrypted_pat, row.status, latency,
                            collections_json_text(row.collections), row.default_project,
                            row.selected_collection});
  if (!done) return std::move(done).error();
  return {};
}

}  // namespace corvane::services::tfs
