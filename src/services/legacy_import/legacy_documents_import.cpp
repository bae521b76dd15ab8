/*
 * Copies categories and document links from an older database into the current one.
 * import_legacy_online_documents checks which of the two tables exist, runs import_categories
 * first, and uses the id map it returns to attach documents to their new categories. Both SELECT
 * texts are built from the columns the old table has, with literals in place of absent optional
 * ones so that the leading positions stay fixed. Document outcomes are counted in the report,
 * while a database error ends the import at once. No transaction is started here, so undoing
 * earlier inserts is up to the caller.
 */
#include "services/legacy_import/legacy_documents_import.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "core/uuid.h"
#include "services/legacy_import/legacy_db.h"
#include "services/online_documents/document_store.h"

namespace corvane::services::legacy_import {
namespace {

// Older releases wrote epoch milliseconds; some wrote a date text, which is kept as a date
// instead of being read as a number near 1970.
std::string legacy_document_time(std::string_view c) {
  // The name is joined into the SQL, so it must be a fixed column name. The number 1700000000000
  // is divided to 1700000000 seconds, which gives 2023-11-14 22:13:20 in UTC; NULL falls through
  // to the current time.
  const std::string n(c);
  return "CASE WHEN typeof(" + n + ") = 'text' AND datetime(" + n + ") IS NOT NULL THEN datetime(" +
         n + ") ELSE COALESCE(datetime(" + n + " / 1000, 'unixepoch'), datetime('now')) END";
}

// Old column name, then the JSON key its value is stored under.
constexpr std::pair<const char*, const char*> kMetadataColumns[] = {
    {"doc_create_name", "docCreateName"},
    {"doc_create_time", "docCreateTime"},
    {"doc_last_modify_name", "docLastModifyName"},
    {"doc_last_modify_time", "docLastModifyTime"},
    {"doc_platform_type", "docPlatformType"},
    {"doc_owner_name", "docOwnerName"},
};

// Maps old integer category ids to ids in the current database. Rows without an integer id or with
// a blank name get no entry, so their documents arrive without a category.
Result<std::map<std::int64_t, std::string>> import_categories(db::Connection& legacy,
                                                              db::Connection& current) {
  std::map<std::int64_t, std::string> map;
  auto cols = legacy_table_columns(legacy, "online_doc_categories");
  if (!cols) return std::move(cols).error();
  const bool sorted = cols->contains("sort_order");
  const std::string created = cols->contains("created_at") ? legacy_document_time("created_at")
                                                           : "datetime('now')";
  std::string sql = "SELECT id, name, " + std::string(sorted ? "sort_order" : "0") + ", " + created +
                    " FROM online_doc_categories";
  if (sorted) sql += " ORDER BY sort_order ASC";
  auto stmt = legacy.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto legacy_id = legacy_integer(*stmt, 0);
    if (!legacy_id) continue;
    auto name = legacy_opt_text(*stmt, 1);
    if (!name) return std::move(name).error();
    if (!*name || legacy_blank(**name)) continue;
    const std::int64_t sort = legacy_integer(*stmt, 2).value_or(0);
    auto when = stmt->row().text(3);
    if (!when) return std::move(when).error();
    // An existing category of the same name is reused and its sort order and time are left alone,
    // so two old categories sharing a name map to one id.
    auto found = current.query_row<std::string>(
        "SELECT id FROM online_document_categories WHERE name = ?1", {**name},
        [](const db::Row& row) { return row.text(0); });
    if (!found) return std::move(found).error();
    std::string id;
    if (*found) {
      id = std::move(**found);
    } else {
      id = new_uuid_v4();
      if (Status ins = online_documents::insert_imported_category(current, id, **name, sort, *when); !ins)
        return std::move(ins).error();
    }
    map[*legacy_id] = std::move(id);
  }
  return map;
}

}  // namespace

Status import_legacy_online_documents(db::Connection& legacy, db::Connection& current,
                                      LegacySyncReport& report) {
  auto has_categories = legacy_table_exists(legacy, "online_doc_categories");
  if (!has_categories) return std::move(has_categories).error();
  auto has_docs = legacy_table_exists(legacy, "online_docs");
  if (!has_docs) return std::move(has_docs).error();
  if (!*has_categories && !*has_docs) return {};
  std::map<std::int64_t, std::string> categories;
  if (*has_categories) {
    auto imported = import_categories(legacy, current);
    if (!imported) return std::move(imported).error();
    categories = std::move(*imported);
  }
  if (!*has_docs) return {};
  auto cols = legacy_table_columns(legacy, "online_docs");
  if (!cols) return std::move(cols).error();
  auto has = [&](const char* c) { return cols->contains(c); };
  // Positions are id 0, title 1, url 2, provider 3, doc_id 4, category_id 5, tags 6, last_content
  // 7 and created_at 8. Columns named without a check must exist, or prepare fails.
  std::string sql = "SELECT id, title, url, provider, " + std::string(has("doc_id") ? "doc_id" : "NULL") +
                    ", category_id, " + (has("tags") ? "tags" : "'[]'") + ", " +
                    (has("last_content") ? "last_content" : "NULL") + ", " +
                    (has("created_at") ? legacy_document_time("created_at") : "datetime('now')");
  std::vector<std::pair<const char*, const char*>> metadata;
  for (const auto& entry : kMetadataColumns) {
    if (!has(entry.first)) continue;
    // Kept in step with the selected columns: if the table has just doc_create_name and
    // doc_owner_name, these are entries 0 and 1 here and columns 9 and 10 in the row.
    metadata.push_back(entry);
    sql += ", COALESCE(" + std::string(entry.first) + ", '')";
  }
  // The order by id means that when several rows share a URL, the lowest id is imported and the
  // later ones count as skipped.
  sql += " FROM online_docs WHERE COALESCE(url, '') <> '' ORDER BY id ASC";
  auto stmt = legacy.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (!legacy_integer(*stmt, 0)) continue;
    const db::Row row = stmt->row();
    // Title and URL are read by themselves first, so a row dropped for its URL cannot fail the
    // whole import through a bad value in another column.
    db::RowReader r(row);
    const std::string title = r.opt_text(1).value_or("");
    const std::optional<std::string> url = r.opt_text(2);
    if (auto s = r.finish(0); !s) return std::move(s).error();
    // A URL of nothing but blanks is passed over without being counted, like the empty ones the
    // query leaves out.
    if (!url || legacy_blank(*url)) continue;
    if (!online_documents::is_web_document_url(*url)) {
      ++report.online_documents.failed;
      report.errors.push_back(fmt::format("{}（未导入：{}）", online_documents::kDocumentUrlNotWeb,
                                          truncate_chars(trim(legacy_blank(title) ? *url : title), 80)));
      continue;
    }
    db::RowReader rest(row);
    (void)rest.opt_text(3);  // the provider is told by the URL instead
    const auto doc_id = rest.opt_text(4);
    const auto category = rest.opt_i64(5);
    const std::string tags = rest.opt_text(6).value_or("[]");
    const auto content = rest.opt_text(7);
    const std::string created = rest.text(8);
    if (auto s = rest.finish(0); !s) return std::move(s).error();
    nlohmann::json meta = nlohmann::json::object();
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      const int col = 9 + static_cast<int>(i);
      // COALESCE has turned NULL into an empty text. Empty and non-text values are left out, so
      // the key is absent rather than empty.
      if (legacy_is_text(*stmt, col)) {
        auto v = legacy_id_text(*stmt, col);
        if (v && !v->empty()) meta[metadata[i].second] = *v;
      }
    }
    auto exists = current.query_i64("SELECT COUNT(*) > 0 FROM online_documents WHERE url = ?1", {*url});
    if (!exists) return std::move(exists).error();
    if (*exists) {
      ++report.online_documents.skipped;
      continue;
    }
    std::optional<std::string> category_id;
    if (category) {
      // A category id missing from the map leaves the document without a category instead of
      // failing it.
      if (auto it = categories.find(*category); it != categories.end()) category_id = it->second;
    }
    // A blank title falls back to the URL. The replace handler keeps dump from throwing when
    // metadata holds invalid UTF-8.
    online_documents::ImportedDocument doc{
        .id = new_uuid_v4(),
        .category_id = std::move(category_id),
        .title = legacy_blank(title) ? *url : title,
        .url = *url,
        .provider = std::string(online_documents::document_provider_of(*url)),
        .provider_file_id = doc_id,
        .tags_json = tags,
        .content = content,
        .metadata_json = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        .metadata_warning = std::string(kLegacyDocumentWarning),
        .created_at = created};
    if (Status ins = online_documents::insert_imported_document(current, doc); !ins) return std::move(ins).error();
    ++report.online_documents.imported;
  }
  return {};
}

}  // namespace corvane::services::legacy_import
