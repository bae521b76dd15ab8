/*
 * Keeps online documents and their categories in SQLite and works out from a link which service a
 * document belongs to. Each asynchronous operation hands a lambda to Database::run, and its SQL
 * runs on the connection given there; inserts and updates end by reading the row back, so the
 * caller gets what the database stored. Rows become structs through the from_row functions, which
 * depend on the column order fixed by the two column lists. The listing filters rows on borrowed
 * column texts before building documents, while the URL helpers work on text alone and touch no
 * database.
 */
#include "services/online_documents/document_store.h"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "core/text.h"
#include "services/db/database.h"

namespace corvane::services::online_documents {
namespace {

// Selected in the order in which DocumentCategory::from_row names its members.
constexpr std::string_view kCategoryColumns = "id, name, sort_order, created_at, updated_at";
// These columns are addressed by number in OnlineDocument::from_row, document_row_readable and
// list_online_documents (category_id is 1, tags_json 6, notes 7), so a column inserted or moved
// here has to be followed in all three.
constexpr std::string_view kDocumentColumns =
    "id, category_id, title, url, provider, provider_file_id, tags_json, notes, content, "
    "metadata_warning, created_at, updated_at";

// The services told apart by host, in the order they are tested.
struct ProviderDomain {
  std::string_view provider;
  // Lower case and without a leading dot, since url_host yields lower case and host_within checks
  // the dot itself.
  std::string_view domain;
};
constexpr ProviderDomain kProviderDomains[] = {
    {kProviderTencent, "docs.qq.com"},
    {kProviderYuque, "yuque.com"},
    {kProviderNotion, "notion.so"},
};

// Callers keep the result in a function-level static, so each statement is put together once.
std::string sql(std::string_view head, std::string_view columns, std::string_view tail = {}) {
  std::string s(head);
  s += columns;
  s += tail;
  return s;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON array of texts without escapes, control bytes or bytes above ASCII (what the window's
// tags nearly always are) read in place into `out`; false for any other text, which the JSON
// parser then reads (or refuses) as it does every text.
bool read_plain_tags(std::string_view text, std::vector<std::string_view>& out) {
  // The views put into `out` point into `text`, which must outlive them. On false `out` may
  // already hold the tags read before the refusal, so a caller must discard or overwrite it.
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && is_json_blank(text[i])) ++i;
  };
  auto at = [&](char c) { return i < text.size() && text[i] == c; };
  blanks();
  if (!at('[')) return false;
  ++i;
  blanks();
  // The empty array is settled before the loop, which demands a text at each turn and thereby
  // refuses a trailing comma as in ["a",].
  if (at(']')) {
    ++i;
    blanks();
    return i == text.size();
  }
  for (;;) {
    if (!at('"')) return false;
    const std::size_t start = ++i;
    for (; i < text.size() && text[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // An escape would need decoding, a raw control byte is not valid JSON, and bytes from 0x80
      // up need a UTF-8 check; all three are left to the parser.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (i == text.size()) return false;
    // For ["ab"] the text starts at 2 and its closing quote is at 4, so two characters from 2 are
    // taken.
    out.push_back(text.substr(start, i - start));
    ++i;
    blanks();
    if (at(',')) {
      ++i;
      blanks();
      continue;
    }
    if (!at(']')) return false;
    ++i;
    blanks();
    // Anything but blanks after the closing bracket means the text is not one plain array.
    return i == text.size();
  }
}

// Tries the in-place reader first and falls back to the JSON parser. It reports no error: text
// that is no JSON array gives no tags, and one element that is not a text drops the whole list, so
// ["a",1] gives none.
std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string_view> plain;
  if (read_plain_tags(text, plain)) return {plain.begin(), plain.end()};
  // With exceptions off, a failed parse returns a discarded value, which the array test below
  // turns away.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The stored form that parse_tags reads back; no tags are written as an empty array, not as null.
std::string tags_text(const std::vector<std::string>& tags) {
  return dump_compact(nlohmann::json(tags));
}

// The URL's host in ASCII lower case: the authority after "scheme://" (or from the start when
// the link was pasted without a scheme), without user information and port.
std::string url_host(std::string_view url) {
  std::string_view rest = trim(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    // "mailto:" and the like name no host; "host:port/..." does (a host has a dot).
    const std::string_view scheme = rest.substr(0, colon);
    // The dot is what tells the two apart: "yuque.com:443/a" goes on as a host, while
    // "localhost:80" counts as a scheme and gives no host.
    const bool plain_scheme = std::all_of(scheme.begin(), scheme.end(), [](char ch) {
      return is_ascii_alnum(ch) || ch == '+' || ch == '-';
    });
    if (plain_scheme) return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return {};  // an IP literal is no service's host
  // The port is cut after the user information, which may hold a colon of its own, as in
  // "user:word@host".
  rest = rest.substr(0, rest.find(':'));
  while (rest.ends_with('.')) rest.remove_suffix(1);
  return ascii_lowercase(rest);
}

bool host_within(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Keeps "leave it alone" apart from "make it NULL", which a single optional could not express.
std::optional<std::string> opt_of(const FieldChange& change, const std::optional<std::string>& stored) {
  switch (change.kind) {
    case FieldChange::Kind::keep:
      return stored;
    case FieldChange::Kind::clear:
      return std::nullopt;
    case FieldChange::Kind::set:
      return change.value;
  }
  return stored;
}

// For a statement that addresses one row by id: no changed row means that the id is unknown, and
// the error is the `missing` text followed by the id.
Status changed_one_row(Result<std::int64_t> changed, std::string_view missing, const std::string& id) {
  if (!changed) return std::move(changed).error();
  if (*changed == 0) return Error::plain(std::string(missing) + id);
  return {};
}

}  // namespace

Result<DocumentCategory> DocumentCategory::from_row(const db::Row& row) {
  return db::read_row<DocumentCategory>(row, &DocumentCategory::id, &DocumentCategory::name,
                                        &DocumentCategory::sort_order, &DocumentCategory::created_at,
                                        &DocumentCategory::updated_at);
}

Result<OnlineDocument> OnlineDocument::from_row(const db::Row& row) {
  db::RowReader r(row);
  OnlineDocument d;
  d.id = r.text(0);
  d.category_id = r.opt_text(1);
  d.title = r.text(2);
  d.url = r.text(3);
  d.provider = r.text(4);
  d.provider_file_id = r.opt_text(5);
  // The tags stay raw text until the other columns have been read, and are parsed only when the
  // reader has met no failure.
  std::string tags = r.text(6);
  d.notes = r.opt_text(7);
  d.content = r.opt_text(8);
  d.metadata_warning = r.opt_text(9);
  d.created_at = r.text(10);
  d.updated_at = r.text(11);
  if (r.ok()) d.tags = parse_tags(tags);
  return r.finish(std::move(d));
}

// Also serves as the existence test of a category: a failed query and an unknown id both come back
// as errors, the second naming the id.
Result<DocumentCategory> read_document_category(db::Connection& c, const std::string& id) {
  static const std::string q = sql("SELECT ", kCategoryColumns, " FROM online_document_categories WHERE id = ?1");
  auto row = c.query_row<DocumentCategory>(q, {id}, &DocumentCategory::from_row);
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kCategoryNotFound) + id);
  return std::move(**row);
}

// Keeps the creation time it is given but stamps the row as updated now. It opens no transaction,
// so the caller decides what it is grouped with.
Status insert_imported_category(db::Connection& c, const std::string& id, const std::string& name,
                                std::int64_t sort_order, const std::string& created_at) {
  auto ins = c.execute(
      "INSERT INTO online_document_categories (id, name, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now'))",
      {id, name, sort_order, created_at});
  if (!ins) return std::move(ins).error();
  return {};
}

// The tags arrive as finished JSON text and are bound unchanged, and notes start as NULL.
// metadata_json is written here but is not among the columns read back into an OnlineDocument.
Status insert_imported_document(db::Connection& c, const ImportedDocument& d) {
  auto ins = c.execute(
      "INSERT INTO online_documents (id, category_id, title, url, provider, provider_file_id, "
      "tags_json, notes, content, metadata_json, metadata_warning, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10, ?11, datetime('now'))",
      {d.id, d.category_id, d.title, d.url, d.provider, d.provider_file_id, d.tags_json, d.content,
       d.metadata_json, d.metadata_warning, d.created_at});
  if (!ins) return std::move(ins).error();
  return {};
}

Result<OnlineDocument> read_online_document(db::Connection& c, const std::string& id) {
  static const std::string q = sql("SELECT ", kDocumentColumns, " FROM online_documents WHERE id = ?1");
  auto row = c.query_row<OnlineDocument>(q, {id}, &OnlineDocument::from_row);
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kDocumentNotFound) + id);
  return std::move(**row);
}

namespace {

// The texts the list's filter looks at, of a document or of a row not yet read as one.
struct SearchFields {
  // The views and the span borrow from a row or a document, so they are good only while that
  // source stays in place.
  std::optional<std::string_view> category_id;
  std::string_view title, url;
  std::optional<std::string_view> notes;
  std::span<const std::string_view> tags;
};

// `scratch` holds the searched text, kept by the caller from one document to the next.
bool fields_pass(const SearchFields& doc, const DocumentListFilter& filter, std::string& scratch) {
  // A document without a category fails any category filter, since an empty optional differs from
  // every value.
  if (filter.category_id && doc.category_id != std::string_view(*filter.category_id)) return false;
  if (filter.query) {
    // Clearing keeps the allocated space, which spares an allocation per row in a long listing.
    scratch.clear();
    auto add = [&](std::string_view part) {
      for (char c : part) scratch += ascii_lower(c);
    };
    // Title, URL, notes and tags are joined by blanks into one text, so a query may span two
    // neighbours: "plan http" finds a document titled "Plan" whose URL starts with http.
    add(doc.title);
    scratch += ' ';
    add(doc.url);
    scratch += ' ';
    if (doc.notes) add(*doc.notes);
    scratch += ' ';
    for (std::size_t i = 0; i < doc.tags.size(); ++i) {
      if (i) scratch += ' ';
      add(doc.tags[i]);
    }
    // Only the document's side is lower-cased, so the query must already be in ASCII lower case to
    // match. An empty query is found in every text.
    if (scratch.find(*filter.query) == std::string::npos) return false;
  }
  // Every wanted tag must be present as a whole tag, ignoring ASCII case; with no wanted tags the
  // loop lets the document through.
  for (const auto& want : filter.tags) {
    bool found = false;
    for (const auto& have : doc.tags) found = found || equals_ignore_ascii_case(want, have);
    if (!found) return false;
  }
  return true;
}

// The view points into `text`, so the argument must not be a temporary that ends before the view
// is used.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The storage types OnlineDocument::from_row accepts, asked without reading a text.
bool document_row_readable(const db::Row& row) {
  // id, title, url, provider, tags_json and the two times must hold text.
  for (int col : {0, 2, 3, 4, 6, 10, 11})
    if (!row.check_text(col)) return false;
  // category_id, provider_file_id, notes, content and metadata_warning may also be NULL.
  for (int col : {1, 5, 7, 8, 9})
    if (!row.is_null(col) && !row.check_text(col)) return false;
  return true;
}

}  // namespace

// Applies the listing's own test to a document already in memory, so both give the same verdict on
// the same fields.
bool document_passes(const OnlineDocument& doc, const DocumentListFilter& filter) {
  const std::vector<std::string_view> tags(doc.tags.begin(), doc.tags.end());
  std::string scratch;
  return fields_pass({view_of(doc.category_id), doc.title, doc.url, view_of(doc.notes), tags}, filter, scratch);
}

Task<Result<std::vector<DocumentCategory>>> list_document_categories(Database& db) {
  co_return co_await db.run([](db::Connection& c) -> Result<std::vector<DocumentCategory>> {
    static const std::string q =
        sql("SELECT ", kCategoryColumns, " FROM online_document_categories ORDER BY sort_order ASC, name ASC");
    std::vector<DocumentCategory> out;
    Status s = c.for_each(q, {}, [&](const db::Row& row) -> Status {
      auto cat = DocumentCategory::from_row(row);
      // An unreadable row is reported as an error, not left out of the list.
      if (!cat) return std::move(cat).error();
      out.push_back(std::move(*cat));
      return {};
    });
    if (!s) return std::move(s).error();
    return out;
  });
}

Task<Result<DocumentCategory>> insert_document_category(Database& db, std::string id,
                                                        std::string name, std::int64_t sort_order) {
  co_return co_await db.run([id = std::move(id), name = std::move(name),
                             sort_order](db::Connection& c) -> Result<DocumentCategory> {
    auto ins = c.execute(
        "INSERT INTO online_document_categories (id, name, sort_order, updated_at) "
        "VALUES (?1, ?2, ?3, datetime('now'))",
        {id, name, sort_order});
    if (!ins) return std::move(ins).error();
    // Read back because the times are set by the database, not by the caller.
    return read_document_category(c, id);
  });
}

Task<Result<DocumentCategory>> update_document_category(Database& db, std::string id,
                                                        std::optional<std::string> name,
                                                        std::optional<std::int64_t> sort_order) {
  co_return co_await db.run([id = std::move(id), name = std::move(name),
                             sort_order](db::Connection& c) -> Result<DocumentCategory> {
    // Gives the values for arguments left out and turns an unknown id into an error before
    // anything is written. The row's updated_at moves even when neither argument is given.
    auto stored = read_document_category(c, id);
    if (!stored) return std::move(stored).error();
    auto up = c.execute(
        "UPDATE online_document_categories SET name = ?1, sort_order = ?2, "
        "updated_at = datetime('now') WHERE id = ?3",
        {name.value_or(stored->name), sort_order.value_or(stored->sort_order), id});
    if (!up) return std::move(up).error();
    return read_document_category(c, id);
  });
}

Task<Status> delete_document_category(Database& db, std::string id, bool delete_contained_documents) {
  co_return co_await db.run([id = std::move(id), delete_contained_documents](db::Connection& c) -> Status {
    auto stored = read_document_category(c, id);
    if (!stored) return std::move(stored).error();
    // An immediate transaction takes SQLite's write lock at the start, not at the first change.
    auto tx = db::Transaction::begin(c, db::TxKind::immediate);
    if (!tx) return std::move(tx).error();
    // The documents are dealt with before their category goes, either deleted or moved to no
    // category, so none is left naming a category that is gone. Both steps take effect together at
    // the commit, which is reached only when both succeeded.
    auto first = delete_contained_documents
                     ? c.execute("DELETE FROM online_documents WHERE category_id = ?1", {id})
                     : c.execute(
                           "UPDATE online_documents SET category_id = NULL, updated_at = datetime('now') "
                           "WHERE category_id = ?1",
                           {id});
    if (!first) return std::move(first).error();
    auto second = c.execute("DELETE FROM online_document_categories WHERE id = ?1", {id});
    if (!second) return std::move(second).error();
    return tx->commit();
  });
}

Task<Result<std::vector<OnlineDocument>>> list_online_documents(Database& db, DocumentListFilter filter) {
  co_return co_await db.run([filter = std::move(filter)](db::Connection& c) -> Result<std::vector<OnlineDocument>> {
    // Each row is tested on its column texts as it is stepped, and only a row that passes is
    // read as a document; the few that pass are sorted here. Sorting every row in SQL and
    // reading every one (its tags parsed) to test it took three times the bare read.
    static const std::string q = sql("SELECT ", kDocumentColumns, " FROM online_documents");
    std::vector<OnlineDocument> out;
    std::vector<std::string_view> tags;
    // Owns the strings that `tags` points to when the JSON parser was needed, so it has to live as
    // long as those views are used. Like `scratch`, it sits outside the callback to reuse its
    // storage.
    std::vector<std::string> parsed_tags;
    std::string scratch;
    Status s = c.for_each(q, {}, [&](const db::Row& row) -> Status {
      // from_row is called here just for its error. The check comes before the filter, so a
      // malformed row fails the listing even if the filter would have left it out.
      if (!document_row_readable(row)) return OnlineDocument::from_row(row).error();
      // read_plain_tags appends, so the previous row's views must go first.
      tags.clear();
      const std::string_view tags_json = row.text_view(6);
      if (!read_plain_tags(tags_json, tags)) {
        parsed_tags = parse_tags(tags_json);
        // Replaces whatever the plain reader had collected before it gave up.
        tags.assign(parsed_tags.begin(), parsed_tags.end());
      }
      auto optional_view = [&row](int col) -> std::optional<std::string_view> {
        if (row.is_null(col)) return std::nullopt;
        return row.text_view(col);
      };
      // These views belong to the current row and must not be kept past this callback. The content
      // column is not searched.
      const SearchFields fields{optional_view(1), row.text_view(2), row.text_view(3), optional_view(7), tags};
      if (!fields_pass(fields, filter, scratch)) return {};
      auto doc = OnlineDocument::from_row(row);
      if (!doc) return std::move(doc).error();
      out.push_back(std::move(*doc));
      return {};
    });
    if (!s) return std::move(s).error();
    // The listing's order: updated_at descending, then title, both compared as SQLite's
    // BINARY collation compares texts (byte by byte).
    std::stable_sort(out.begin(), out.end(), [](const OnlineDocument& a, const OnlineDocument& b) {
      // SQLite's datetime text runs from year to second in fixed-width fields, so byte order is
      // time order. It resolves whole seconds, and the title settles rows written within the same
      // one.
      if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
      return a.title < b.title;
    });
    return out;
  });
}

Task<Result<OnlineDocument>> get_online_document(Database& db, std::string id) {
  co_return co_await db.run(
      [id = std::move(id)](db::Connection& c) { return read_online_document(c, id); });
}

Task<Result<OnlineDocument>> insert_online_document(Database& db, NewOnlineDocument doc) {
  co_return co_await db.run([doc = std::move(doc)](db::Connection& c) -> Result<OnlineDocument> {
    // An unknown category is reported by its id before anything is written; a document without one
    // skips the lookup.
    if (doc.category_id) {
      auto cat = read_document_category(c, *doc.category_id);
      if (!cat) return std::move(cat).error();
    }
    // The tags are stored as given; unlike an update, this insert does not normalize them.
    auto ins = c.execute(
        "INSERT INTO online_documents (id, category_id, title, url, provider, provider_file_id, "
        "tags_json, notes, content, metadata_warning, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'))",
        {doc.id, doc.category_id, doc.title, doc.url, doc.provider, doc.provider_file_id,
         tags_text(doc.tags), doc.notes, doc.content, doc.metadata_warning});
    if (!ins) return std::move(ins).error();
    return read_online_document(c, doc.id);
  });
}

Task<Result<OnlineDocument>> update_online_document(Database& db, DocumentChanges changes) {
  co_return co_await db.run([ch = std::move(changes)](db::Connection& c) -> Result<OnlineDocument> {
    auto stored = read_online_document(c, ch.id);
    if (!stored) return std::move(stored).error();
    std::string title = stored->title;
    // A blank title counts as no change, so an update cannot empty the title.
    if (ch.title && !is_blank(*ch.title)) title = std::string(trim(*ch.title));
    const std::optional<std::string> category = opt_of(ch.category_id, stored->category_id);
    // The lookup covers the resulting category, so a kept one is checked as well as a new one; a
    // cleared one needs none.
    if (category) {
      auto cat = read_document_category(c, *category);
      if (!cat) return std::move(cat).error();
    }
    // No tag list keeps the stored tags, while an empty list removes them all.
    const std::vector<std::string> tags = ch.tags ? normalize_document_tags(*ch.tags) : stored->tags;
    // Rewrites each editable column with its merged value. The URL and what was derived from it
    // (provider, file id, warning) stay as they were inserted.
    auto up = c.execute(
        "UPDATE online_documents SET title = ?1, category_id = ?2, tags_json = ?3, notes = ?4, "
        "content = ?5, updated_at = datetime('now') WHERE id = ?6",
        {title, category, tags_text(tags), opt_of(ch.notes, stored->notes),
         opt_of(ch.content, stored->content), ch.id});
    if (!up) return std::move(up).error();
    return read_online_document(c, ch.id);
  });
}

Task<Status> delete_online_document(Database& db, std::string id) {
  co_return co_await db.run([id = std::move(id)](db::Connection& c) -> Status {
    // Needs no read beforehand, as the count of deleted rows shows whether the id existed.
    return changed_one_row(c.execute("DELETE FROM online_documents WHERE id = ?1", {id}),
                           kDocumentNotFound, id);
  });
}

std::string_view document_provider_of(std::string_view url) {
  const std::string host = url_host(url);
  for (const auto& p : kProviderDomains)
    if (host_within(host, p.domain)) return p.provider;
  return kProviderGeneric;
}

// Stricter than url_host: a link pasted without a scheme still gets a provider there but is
// refused here.
bool is_web_document_url(std::string_view url) {
  const std::string_view u = trim(url);
  const auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = ascii_lowercase(u.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = u.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

DocumentUrlClassification classify_document_url(std::string_view url) {
  DocumentUrlClassification out;
  out.provider = std::string(document_provider_of(url));
  if (out.provider == kProviderTencent) {
    out.provider_file_id = id_after_marker(url, "/doc/");
    if (!out.provider_file_id) out.provider_file_id = id_after_marker(url, "/sheet/");
  } else if (out.provider == kProviderYuque) {
    out.provider_file_id = last_url_path_segment(url);
  } else if (out.provider == kProviderNotion) {
    if (auto seg = last_url_path_segment(url)) {
      auto dash = seg->rfind('-');
      // The id is what follows the last dash of the segment, so "My-Plan-2a4f" gives "2a4f"; a
      // segment without a dash is taken whole.
      out.provider_file_id = dash == std::string::npos ? *seg : seg->substr(dash + 1);
    }
  } else {
    // Only a link of no known service carries the warning; a known one whose id was not found just
    // has no file id.
    out.metadata_warning = std::string(kGenericMetadataWarning);
  }
  return out;
}

// Trims each tag, drops blank ones and keeps the first of equal ones in place, so " a ", "b", "a",
// "" become "a", "b". The comparison minds case: "A" and "a" both stay, though the list's filter
// treats them alike.
std::vector<std::string> normalize_document_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string_view cut = trim(t);
    if (cut.empty()) continue;
    if (std::find(out.begin(), out.end(), cut) != out.end()) continue;
    out.emplace_back(cut);
  }
  return out;
}

// Absent and blank values both give way to the fallback, which is returned as it is, untrimmed.
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && !is_blank(*value)) return std::string(trim(*value));
  return std::string(fallback);
}

// Takes the text after the first occurrence of the marker, matched by case, up to the next "#",
// "/" or "?". A marker with nothing behind it gives none, not an empty id.
std::optional<std::string> id_after_marker(std::string_view url, std::string_view marker) {
  auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  rest = trim(rest.substr(0, rest.find_first_of("#/?")));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> last_url_path_segment(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  while (s.ends_with('/')) s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  s = trim(s);
  if (s.empty() || s.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

}  // namespace corvane::services::online_documents
