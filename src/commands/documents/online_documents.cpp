/*
 * Answers the commands that list, create, change, delete, open and reference online documents, and
 * those that manage their categories. A handler decodes its arguments together with the database
 * handle, cleans or checks what it must, and awaits one call to the document store. An error at
 * any step ends the command at once with that error. Records go back as JSON text built by the two
 * helpers here, while deletes and opening answer through json_answer. No state is kept between
 * calls; whatever lasts is in the database.
 */
#include "commands/documents/online_documents.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/opener.h"
#include "services/db/database.h"
#include "services/online_documents/document_store.h"

namespace corvane::commands {
namespace {

namespace docs = services::online_documents;

constexpr std::string_view kCategoryNameRequired = "Category name is required";
constexpr std::string_view kDocumentUrlRequired = "Document URL is required";

// All fields are optional, and document_list turns them into a store filter. The JSON names are
// camelCase where the members are snake_case, so category_id is read from "categoryId".
struct DocumentSearchRequest {
  std::optional<std::string> query;
  std::optional<std::string> category_id;
  std::optional<std::vector<std::string>> tags;
  static constexpr auto json_fields() {
    return json_record<DocumentSearchRequest>(
        "DocumentSearchRequest", json_field("query", &DocumentSearchRequest::query),
        json_field("categoryId", &DocumentSearchRequest::category_id),
        json_field("tags", &DocumentSearchRequest::tags));
  }
};

// Only the URL is required. The provider, its file id and the metadata warning are not fields
// here, because document_create derives them from the URL.
struct CreateOnlineDocumentRequest {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> category_id;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> notes;
  std::optional<std::string> content;
  static constexpr auto json_fields() {
    using R = CreateOnlineDocumentRequest;
    return json_record<R>("CreateOnlineDocumentRequest", json_field("url", &R::url),
                          json_field("title", &R::title), json_field("categoryId", &R::category_id),
                          json_field("tags", &R::tags), json_field("notes", &R::notes),
                          json_field("content", &R::content));
  }
};

// An absent optional field is how a caller leaves that part out of the change. There is no URL
// field, so document_update cannot alter a document's address or the provider details derived from
// it.
struct UpdateOnlineDocumentRequest {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> category_id;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> notes;
  std::optional<std::string> content;
  static constexpr auto json_fields() {
    using R = UpdateOnlineDocumentRequest;
    return json_record<R>("UpdateOnlineDocumentRequest", json_field("id", &R::id),
                          json_field("title", &R::title), json_field("categoryId", &R::category_id),
                          json_field("tags", &R::tags), json_field("notes", &R::notes),
                          json_field("content", &R::content));
  }
};

// Written out only, never decoded: document_build_chat_reference fills it from a stored document.
struct DocumentChatReference {
  // The fixed default tags the reference with its kind; the handler sets the other three fields
  // and leaves this one alone.
  std::string type{"onlineDocument"};
  std::string id;
  std::string title;
  std::string url;
  static constexpr auto json_fields() {
    using R = DocumentChatReference;
    return json_record<R>("DocumentChatReference", json_field("type", &R::type), json_field("id", &R::id),
                          json_field("title", &R::title), json_field("url", &R::url));
  }
};

// A missing "sortOrder" becomes 0 in document_category_create.
struct CreateDocumentCategoryRequest {
  std::string name;
  std::optional<std::int64_t> sort_order;
  static constexpr auto json_fields() {
    using R = CreateDocumentCategoryRequest;
    return json_record<R>("CreateDocumentCategoryRequest", json_field("name", &R::name),
                          json_field("sortOrder", &R::sort_order))
        .object_or_array();
  }
};

// Both optionals stay optional all the way to the store call, so a rename need not repeat the sort
// order, nor a reorder the name.
struct UpdateDocumentCategoryRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int64_t> sort_order;
  static constexpr auto json_fields() {
    using R = UpdateDocumentCategoryRequest;
    return json_record<R>("UpdateDocumentCategoryRequest", json_field("id", &R::id),
                          json_field("name", &R::name), json_field("sortOrder", &R::sort_order))
        .object_or_array();
  }
};

// Writes the records straight into one string instead of building a JSON tree. An empty vector
// gives "[]".
template <class T>
JsonText list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // The opening bracket alone makes the size 1, so the first record gets no comma; any later one
    // finds a longer string and does. Two records come out as [{...},{...}]. This relies on each
    // record adding at least one character.
    if (out.size() > 1) out += ',';
    append_json_record(out, item);
  }
  out += ']';
  return JsonText{std::move(out)};
}

// Taking the whole Result lets a handler pass a store call's outcome directly: an error goes
// through unchanged and a record becomes text.
template <class T>
Result<JsonText> record_text(Result<T> r) {
  if (!r) return std::move(r).error();
  return JsonText{json_record_text(*r)};
}

}  // namespace

// Builds the filter from those fields that hold something, so a blank query or category id counts
// the same as an absent one.
TextCommandTask document_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // The arguments are decoded out of the JSON before the first co_await. A coroutine frame keeps a
  // reference parameter as a reference, not as a copy, so the JSON should not be read after a
  // suspension.
  auto call = read_db_command<DocumentSearchRequest>(state, "document_list", json, "request");
  if (!call) co_return std::move(call).error();
  const auto& req = call->args;
  docs::DocumentListFilter filter;
  // "  Report " is searched as "report". Only ASCII letters are folded, so an accented capital
  // keeps its case.
  if (req.query && !is_blank(*req.query)) filter.query = ascii_lowercase(trim(*req.query));
  // Trimming serves only the blank test here; the id itself is passed on exactly as received.
  if (req.category_id && !is_blank(*req.category_id)) filter.category_id = req.category_id;
  if (req.tags) filter.tags = docs::normalize_document_tags(*req.tags);
  auto listed = co_await docs::list_online_documents(*call->db, std::move(filter));
  if (!listed) co_return std::move(listed).error();
  co_return list_text(*listed);
}

// Validates the URL first, derives the provider details from it, and only then assembles and
// stores the document under a fresh id.
TextCommandTask document_create(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<CreateOnlineDocumentRequest>(state, "document_create", json, "request");
  if (!call) co_return std::move(call).error();
  // The reference points into call, which lives in the coroutine frame, so it stays valid across
  // the co_await below.
  auto& req = call->args;
  const std::string url(trim(req.url));
  if (url.empty()) co_return Error::plain(std::string(kDocumentUrlRequired));
  // Comes before the classification, so only addresses accepted as web documents are classified
  // and stored.
  if (!docs::is_web_document_url(url)) co_return Error::plain(std::string(docs::kDocumentUrlNotWeb));
  docs::DocumentUrlClassification kind = docs::classify_document_url(url);
  docs::NewOnlineDocument doc;
  doc.id = new_uuid_v4();
  // The URL is the fallback title, so a document sent without one still has something to show in a
  // list.
  doc.title = docs::trimmed_or(req.title, url);
  doc.url = url;
  doc.provider = std::move(kind.provider);
  doc.provider_file_id = std::move(kind.provider_file_id);
  doc.metadata_warning = std::move(kind.metadata_warning);
  // A request without tags is treated like one with an empty list.
  doc.tags = docs::normalize_document_tags(req.tags.value_or(std::vector<std::string>{}));
  doc.category_id = std::move(req.category_id);
  doc.notes = std::move(req.notes);
  doc.content = std::move(req.content);
  co_return record_text(co_await docs::insert_online_document(*call->db, std::move(doc)));
}

// Translates the request into a change set and leaves applying it to the store. Title and tags go
// on as received, without the trimming and normalizing that document_create does.
TextCommandTask document_update(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<UpdateOnlineDocumentRequest>(state, "document_update", json, "request");
  if (!call) co_return std::move(call).error();
  auto& req = call->args;
  docs::DocumentChanges changes;
  changes.id = std::move(req.id);
  changes.title = std::move(req.title);
  // Category, notes and content are wrapped as FieldChange, while title and tags remain plain
  // optionals; a new field has to follow whichever form DocumentChanges declares for it.
  changes.category_id = docs::FieldChange::from(std::move(req.category_id));
  changes.tags = std::move(req.tags);
  changes.notes = docs::FieldChange::from(std::move(req.notes));
  changes.content = docs::FieldChange::from(std::move(req.content));
  co_return record_text(co_await docs::update_online_document(*call->db, std::move(changes)));
}

CommandTask document_delete(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "document_delete", json, "id");
  if (!call) co_return std::move(call).error();
  co_return json_answer(co_await docs::delete_online_document(*call->db, std::move(call->args)));
}

// Opens the address stored under the given id; the caller cannot supply a URL of its own. An id
// whose lookup fails ends with the store's error and nothing is opened.
CommandTask document_open_external(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "document_open_external", json, "id");
  if (!call) co_return std::move(call).error();
  auto doc = co_await docs::get_online_document(*call->db, std::move(call->args));
  if (!doc) co_return std::move(doc).error();
  // The opener refuses anything but http, https and mailto, whatever a stored URL holds.
  auto open = [url = doc->url] { return platform::open_url(url); };
  // Opening can block, so it goes to the runtime's blocking work when there is a runtime;
  // otherwise it runs right here and holds up the current thread. The lambda owns a copy of the
  // URL because it may run on another thread.
  Status opened = state.runtime ? co_await state.runtime->blocking(std::move(open)) : open();
  co_return json_answer(std::move(opened));
}

// Reads the document afresh, so the reference carries the title and URL as stored now and not as
// the caller last saw them.
TextCommandTask document_build_chat_reference(AppState& state, const CommandContext&,
                                              const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "document_build_chat_reference", json, "id");
  if (!call) co_return std::move(call).error();
  auto doc = co_await docs::get_online_document(*call->db, std::move(call->args));
  if (!doc) co_return std::move(doc).error();
  DocumentChatReference ref;
  ref.id = std::move(doc->id);
  ref.title = std::move(doc->title);
  ref.url = std::move(doc->url);
  co_return JsonText{json_record_text(ref)};
}

// Takes no arguments and ignores whatever is sent, so it asks for the database directly instead of
// going through read_db_command.
TextCommandTask document_category_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // The double dereference first opens the Result and then follows the database pointer inside it.
  auto listed = co_await docs::list_document_categories(**db);
  if (!listed) co_return std::move(listed).error();
  co_return list_text(*listed);
}

// A request with the name " Work " and no sort order stores "Work" with 0, under an id made here.
// A name of spaces only is refused before the store is reached.
TextCommandTask document_category_create(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<CreateDocumentCategoryRequest>(state, "document_category_create", json, "request");
  if (!call) co_return std::move(call).error();
  const std::string name(trim(call->args.name));
  if (name.empty()) co_return Error::plain(std::string(kCategoryNameRequired));
  co_return record_text(co_await docs::insert_document_category(
      *call->db, new_uuid_v4(), name, call->args.sort_order.value_or(0)));
}

TextCommandTask document_category_update(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<UpdateDocumentCategoryRequest>(state, "document_category_update", json, "request");
  if (!call) co_return std::move(call).error();
  auto& req = call->args;
  // Stays empty when the request has no name, which keeps "not sent" apart from "sent but blank":
  // the first goes on to the store as no name, the second is an error. So {"id":"a","sortOrder":3}
  // passes, and adding "name":"  " makes it fail.
  std::optional<std::string> name;
  if (req.name) {
    name = std::string(trim(*req.name));
    if (name->empty()) co_return Error::plain(std::string(kCategoryNameRequired));
  }
  co_return record_text(
      co_await docs::update_document_category(*call->db, std::move(req.id), std::move(name), req.sort_order));
}

// The caller must state through "delete_contained_documents" what happens to the documents in the
// category; the flag is a plain bool, not an optional with a default.
CommandTask document_category_delete(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, bool>(state, "document_category_delete", json, "id",
                                                 "delete_contained_documents");
  if (!call) co_return std::move(call).error();
  // With two arguments the decoded call unpacks into both values followed by the database, in the
  // order the names were given, instead of the args and db members used by the single-argument
  // handlers.
  auto& [id, delete_documents, db] = *call;
  co_return json_answer(co_await docs::delete_document_category(*db, std::move(id), delete_documents));
}

}  // namespace corvane::commands
