// Online documents: links to documents on outside document services, kept in the tables
// `online_documents` and `online_document_categories` with user-made categories, tags, notes and
// a cached excerpt. This store is the one writer of both tables for the window's commands (the
// legacy import writes them with statements of its own); it keeps no state.
//
// Every operation is one job on the database thread, so its check, its write and its read-back
// are never interleaved with other database work. Failures are plain English texts: the two
// "not found" texts below, or SQLite's own message (the unique category name, for one).
//
// The text helpers at the end are pure and used by the commands to normalise their input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::online_documents {

inline constexpr std::string_view kCategoryNotFound = "Document category not found: ";
inline constexpr std::string_view kDocumentNotFound = "Document not found: ";
inline constexpr std::string_view kGenericMetadataWarning =
    "Metadata lookup is not configured for this provider";

// The values of `provider`.
inline constexpr std::string_view kProviderTencent = "tencent";
inline constexpr std::string_view kProviderYuque = "yuque";
inline constexpr std::string_view kProviderNotion = "notion";
inline constexpr std::string_view kProviderGeneric = "generic";

struct DocumentCategory {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static constexpr auto json_fields() {
    return json_record<DocumentCategory>(
        "DocumentCategory", json_field("id", &DocumentCategory::id),
        json_field("name", &DocumentCategory::name),
        json_field("sortOrder", &DocumentCategory::sort_order),
        json_field("createdAt", &DocumentCategory::created_at),
        json_field("updatedAt", &DocumentCategory::updated_at));
  }
  static Result<DocumentCategory> from_row(const db::Row& row);
};

struct OnlineDocument {
  std::string id;
  std::optional<std::string> category_id;
  std::string title;
  std::string url;
  std::string provider;
  std::optional<std::string> provider_file_id;
  std::vector<std::string> tags;
  std::optional<std::string> notes;
  std::optional<std::string> content;
  std::optional<std::string> metadata_warning;
  std::string created_at;
  std::string updated_at;

  static constexpr auto json_fields() {
    return json_record<OnlineDocument>(
        "OnlineDocument", json_field("id", &OnlineDocument::id),
        json_field("categoryId", &OnlineDocument::category_id, json_null_when_absent),
        json_field("title", &OnlineDocument::title), json_field("url", &OnlineDocument::url),
        json_field("provider", &OnlineDocument::provider),
        json_field("providerFileId", &OnlineDocument::provider_file_id, json_null_when_absent),
        json_field("tags", &OnlineDocument::tags),
        json_field("notes", &OnlineDocument::notes, json_null_when_absent),
        json_field("content", &OnlineDocument::content, json_null_when_absent),
        json_field("metadataWarning", &OnlineDocument::metadata_warning, json_null_when_absent),
        json_field("createdAt", &OnlineDocument::created_at),
        json_field("updatedAt", &OnlineDocument::updated_at));
  }
  // A `tags_json` that is not a JSON array of texts gives no tags, not an error.
  static Result<OnlineDocument> from_row(const db::Row& row);
};

struct DocumentUrlClassification {
  std::string provider;
  std::optional<std::string> provider_file_id;
  std::optional<std::string> metadata_warning;
};

struct DocumentListFilter {
  std::optional<std::string> category_id;  // compared exactly
  std::vector<std::string> tags;           // every one must be on the document (ASCII case folded)
  std::optional<std::string> query;        // trimmed and ASCII lower-cased; absent when blank
};

struct NewOnlineDocument {
  std::string id;
  std::string title;
  std::string url;
  std::string provider;
  std::vector<std::string> tags;
  std::optional<std::string> category_id;
  std::optional<std::string> notes;
  std::optional<std::string> content;
  std::optional<std::string> provider_file_id;
  std::optional<std::string> metadata_warning;
};

// A change of an optional column: keep it, clear it, or set it to a text.
struct FieldChange {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  std::string value;

  static FieldChange from(std::optional<std::string> v) {
    if (!v) return {};
    return {Kind::set, std::move(*v)};
  }
};

struct DocumentChanges {
  std::string id;
  std::optional<std::string> title;
  FieldChange category_id;
  std::optional<std::vector<std::string>> tags;
  FieldChange notes;
  FieldChange content;
};

// ---- operations (each one job on the database thread) ------------------------------------

Task<Result<std::vector<DocumentCategory>>> list_document_categories(Database& db);
Task<Result<DocumentCategory>> insert_document_category(Database& db, std::string id,
                                                        std::string name, std::int64_t sort_order);
Task<Result<DocumentCategory>> update_document_category(Database& db, std::string id,
                                                        std::optional<std::string> name,
                                                        std::optional<std::int64_t> sort_order);
// Deleting the documents (or detaching them) and the category are one transaction: a failure
// leaves both as they were.
Task<Status> delete_document_category(Database& db, std::string id,
                                      bool delete_contained_documents);

// Most recently updated first, then by title.
Task<Result<std::vector<OnlineDocument>>> list_online_documents(Database& db,
                                                                DocumentListFilter filter);
Task<Result<OnlineDocument>> get_online_document(Database& db, std::string id);
Task<Result<OnlineDocument>> insert_online_document(Database& db, NewOnlineDocument doc);
Task<Result<OnlineDocument>> update_online_document(Database& db, DocumentChanges changes);
Task<Status> delete_online_document(Database& db, std::string id);

// ---- on a connection the caller holds ---------------------------------------------------

Result<DocumentCategory> read_document_category(db::Connection& c, const std::string& id);
Result<OnlineDocument> read_online_document(db::Connection& c, const std::string& id);
// The rows an import from an older release brings, with their own times (created_at as the
// older release stored it; updated now), inside the caller's transaction.
struct ImportedDocument {
  std::string id;
  std::optional<std::string> category_id;
  std::string title, url, provider;
  std::optional<std::string> provider_file_id;
  std::string tags_json;
  std::optional<std::string> content;
  std::string metadata_json, metadata_warning, created_at;
};
Status insert_imported_category(db::Connection& c, const std::string& id, const std::string& name,
                                std::int64_t sort_order, const std::string& created_at);
Status insert_imported_document(db::Connection& c, const ImportedDocument& doc);
// The filter applied to one document (list_online_documents keeps those it passes).
bool document_passes(const OnlineDocument& doc, const DocumentListFilter& filter);

// ---- text helpers -----------------------------------------------------------------------

// The service a document URL belongs to, told by the URL's host: the host is the service's
// domain or one below it (letter case folded). A service's name elsewhere in the URL (a query
// parameter, a path) does not count. The legacy import classifies its URLs with this too.
std::string_view document_provider_of(std::string_view url);
DocumentUrlClassification classify_document_url(std::string_view url);
// A document is opened in the default browser, so only a web address is one: "http://" or
// "https://" (scheme in any letter case) and a host. The window's create and the legacy import
// refuse every other URL ("javascript:", "file:", a link without a scheme) with this text.
inline constexpr std::string_view kDocumentUrlNotWeb =
    "DOCUMENT_URL_NOT_WEB: 在线文档只支持以 http:// 或 https:// 开头的网页地址";
bool is_web_document_url(std::string_view url);
// Trimmed, blank ones dropped, byte-equal repeats dropped; first occurrence order and case kept.
std::vector<std::string> normalize_document_tags(const std::vector<std::string>& tags);
// The trimmed value, or the fallback when the value is absent or blank.
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback);
std::optional<std::string> id_after_marker(std::string_view url, std::string_view marker);
std::optional<std::string> last_url_path_segment(std::string_view url);

}  // namespace corvane::services::online_documents
