/*
 * Copies sessions and messages out of an older database into the current one, in two phases.
 * read_legacy_history works on the older connection alone: it picks one of two table layouts,
 * reads the sessions, then turns the message rows into Message values grouped by session.
 * LegacyHistoryImport takes over that history and writes it to the current connection, at most one
 * transaction for a call of next, with sessions before messages because a message whose session is
 * missing is counted as failed. Ids are kept, or derived from the row when the table has no id
 * column, so a repeated import recognises what is already stored.
 */
#include "services/legacy_import/legacy_session_import.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/hash.h"
#include "services/db/session_store.h"
#include "services/legacy_import/legacy_db.h"

namespace corvane::services::legacy_import {
namespace {

using nlohmann::json;

// The text has no line breaks or padding. The replace handler writes U+FFFD for bytes that are not
// valid UTF-8, where the default handler would throw.
std::string compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json text_block(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

// Rows are written in transactions of this many: one commit per row made a large history take
// most of a minute, with the database thread held for all of it. An error commits the rows
// before it, so what was written stays, as without the batches.
constexpr std::size_t kBatchRows = 500;

// Runs each over the items in order and stops at the first error: 1200 items make transactions of
// 500, 500 and 200, and no items make none. As each runs inside the open transaction, it must not
// begin one itself.
template <class Items, class F>
Status in_batches(db::Connection& current, const Items& items, F&& each) {
  for (std::size_t at = 0; at < items.size(); at += kBatchRows) {
    auto tx = db::Transaction::begin(current, db::TxKind::immediate);
    if (!tx) return std::move(tx).error();
    for (std::size_t i = at; i < std::min(items.size(), at + kBatchRows); ++i) {
      if (Status s = each(items[i]); !s) {
        (void)tx->commit();
        // The row's own error is returned; the result of the commit is dropped so that it cannot
        // hide the cause.
        return s;
      }
    }
    if (auto s = tx->commit(); !s) return s;
  }
  return {};
}

}  // namespace

namespace {

// The query must give id, title and project, then the model when has_model_column is set, then the
// two times. One row that cannot be read fails the whole read, unlike the message rows, which are
// passed over one by one.
Result<std::vector<LegacySessionRow>> read_sessions(db::Connection& legacy, const std::string& sql,
                                              bool has_model_column) {
  auto stmt = legacy.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  std::vector<LegacySessionRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    const db::Row row = stmt->row();
    db::RowReader r(row);
    LegacySessionRow s;
    s.id = legacy_id_text(*stmt, 0).value_or("");
    s.title = r.opt_text(1).value_or("Legacy Chat");
    s.project = r.opt_text(2);
    s.model = has_model_column ? r.text(3) : std::string(kLegacyDefaultModel);
    // The model column moves both times one place to the right: they are columns 4 and 5 with it,
    // 3 and 4 without.
    const int t = has_model_column ? 4 : 3;
    s.created_at = r.text(t);
    s.updated_at = r.text(t + 1);
    // The column reads above are not checked one by one; a failure in them comes out here.
    auto done = r.finish(std::move(s));
    if (!done) return std::move(done).error();
    out.push_back(std::move(*done));
  }
  return out;
}

// A session whose id is already stored is counted as skipped and left as it is, so importing again
// does not overwrite its title or project. The check and the insert run in the same transaction,
// opened by in_batches.
Status insert_sessions(db::Connection& current, std::span<const LegacySessionRow> rows,
                       LegacySyncReport& report) {
  return in_batches(current, rows, [&](const LegacySessionRow& s) -> Status {
    auto exists = legacy_row_exists(current, "sessions", s.id);
    if (!exists) return std::move(exists).error();
    if (*exists) {
      ++report.sessions.skipped;
      return {};
    }
    if (Status ins = db::insert_imported_session(current, s.id, s.title, s.project, s.model, s.created_at,
                                                 s.updated_at);
        !ins)
      return std::move(ins).error();
    ++report.sessions.imported;
    return {};
  });
}

// The messages of one older table.
class LegacyMessageReader {
 public:
  // Builds one query whose column numbers stay the same whatever the table has: 0 id, 1
  // session_id, 2 role, 3 content, 4 converted time, 5 raw time and, in the chat layout, 6
  // thinking, 7 token_usage, 8 model_name, 9 parent_id. An absent optional column is selected as
  // NULL, so the numbers used in current stay right. session_id, role and content are named
  // outright: a table without one of them fails at prepare.
  static Result<LegacyMessageReader> open(db::Connection& legacy, std::string_view table, bool chat_layout) {
    auto cols = legacy_table_columns(legacy, table);
    if (!cols) return std::move(cols).error();
    auto has = [&](const char* c) { return cols->contains(c); };
    LegacyMessageReader r;
    r.chat_layout_ = chat_layout;
    // The first name the table has wins: with both columns, a chat table is timed by created_at
    // and a plain one by timestamp.
    for (const char* c : chat_layout ? std::vector<const char*>{"created_at", "timestamp"}
                                     : std::vector<const char*>{"timestamp", "created_at"}) {
      if (has(c)) {
        r.time_col_ = c;
        break;
      }
    }
    // Without a time column the messages take the time of the read, but column 5 stays NULL: an id
    // derived from the clock would differ on each import.
    const std::string time_src = r.time_col_.value_or("datetime('now')");
    r.has_id_ = has("id");
    std::string sql = "SELECT " + std::string(r.has_id_ ? "id" : "NULL") + ", session_id, role, content, " +
                      legacy_time_expression(time_src) + ", " +
                      (r.time_col_ ? *r.time_col_ : std::string("NULL"));
    if (chat_layout) {
      for (const char* c : {"thinking", "token_usage", "model_name", "parent_id"}) {
        sql += ", ";
        sql += has(c) ? c : "NULL";
      }
    }
    sql += " FROM " + std::string(table);
    const std::string filter = legacy_message_filter(legacy, table);
    if (!filter.empty()) sql += " " + filter;
    // Rows are ordered by the stored column, not by the converted time. Without a time column the
    // query asks for no order.
    if (r.time_col_) sql += " ORDER BY " + *r.time_col_ + " ASC";
    auto stmt = legacy.prepare(sql);
    if (!stmt) return std::move(stmt).error();
    r.stmt_ = std::move(*stmt);
    return r;
  }

  // Every message of the table, in the order of its query.
  Result<std::vector<Message>> read_all() {
    std::vector<Message> out;
    for (;;) {
      auto more = stmt_.step();
      if (!more) return std::move(more).error();
      if (!*more) return out;
      // An empty result is a row passed over, not the end of the table; only a failed step ends
      // the read with an error.
      if (auto m = current()) out.push_back(std::move(*m));
    }
  }

 private:
  // A row that does not read as a message is passed over: the rest of the history still
  // comes over.
  std::optional<Message> current() {
    db::Statement& stmt = stmt_;
    // Grouping and storing both go by the session id, so a row without one has no place to go.
    auto session_id = legacy_id_text(stmt, 1);
    if (!session_id) return std::nullopt;
    // NULL in role or content is read as empty text further down; a value of another type drops
    // the row.
    if (!legacy_is_text_or_null(stmt, 2) || !legacy_is_text_or_null(stmt, 3)) return std::nullopt;
    const std::string raw_role = legacy_id_text(stmt, 2).value_or("");
    const std::string raw_content = legacy_id_text(stmt, 3).value_or("");
    if (!legacy_is_text(stmt, 4)) return std::nullopt;
    // The dereference relies on the text check just before it.
    const std::string created = *legacy_id_text(stmt, 4);
    std::optional<std::string> thinking, usage_text, model;
    // Columns 6 to 9 are in the query of the chat layout only, so they must not be read for a
    // plain table.
    if (chat_layout_) {
      bool ok = true;
      for (int c = 6; c <= 9; ++c) ok = ok && legacy_is_text_or_null(stmt, c);
      if (!ok) return std::nullopt;
      thinking = legacy_id_text(stmt, 6);
      usage_text = legacy_id_text(stmt, 7);
      model = legacy_id_text(stmt, 8);
    }
    std::string id;
    // Ids are derived only when the table has no id column. In a table that has one, a row whose
    // id cannot be read is dropped.
    if (has_id_) {
      auto own = legacy_id_text(stmt, 0);
      if (!own) return std::nullopt;
      id = std::move(*own);
    } else {
      const std::string raw_time = time_col_ ? legacy_value_text(stmt, 5).value_or("") : "";
      // Counts the earlier rows with the same session, role, content and raw time. Two identical
      // rows get ordinals 0 and 1 and so different ids; without the count, the second would look
      // like a copy of the first. The raw values are used, so a change to the role or content
      // conversion leaves the ids alone.
      auto& n = seen_[{*session_id, raw_role, raw_content, raw_time}];
      id = legacy_message_id(*session_id, raw_role, raw_content, raw_time, n++);
    }
    Message m;
    m.id = std::move(id);
    // Moved only now, because the id derivation above still reads it.
    m.session_id = std::move(*session_id);
    m.role = normalize_legacy_role(raw_role);
    // The normalized role decides the conversion: a row with the role "tool" is an assistant
    // message by now, so its array content is unpacked.
    auto converted = convert_legacy_content(raw_content, m.role);
    m.content = std::move(converted.content);
    if (usage_text && !usage_text->empty()) {
      m.usage = parse_legacy_token_usage(*usage_text);
      // Cache tokens are not part of this sum: 100 in, 20 out and 8 cached give 120.
      if (m.usage) m.tokens_used = m.usage->input_tokens + m.usage->output_tokens;
    }
    // The thinking column is used only when the content gave no reasoning block, so a message does
    // not get its reasoning twice. It goes in front of the other blocks.
    if (thinking && !thinking->empty()) {
      bool has_reasoning = false;
      for (const auto& b : converted.blocks) {
        if (b.is_object() && b.value("type", json()) == "reasoning") has_reasoning = true;
      }
      if (!has_reasoning) {
        converted.blocks.insert(converted.blocks.begin(),
                                json{{"type", "reasoning"}, {"text", *thinking}});
      }
    }
    m.blocks = std::move(converted.blocks);
    m.created_at = created;
    m.model = std::move(model);
    return m;
  }

  db::Statement stmt_;
  bool chat_layout_ = false;
  bool has_id_ = false;
  // Empty when the table has neither time column; derived ids then use an empty raw time.
  std::optional<std::string> time_col_;
  // Messages without an id of their own: how often each tuple was seen, for the ordinal.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::size_t> seen_;
};

// A piece of message writing ends at the first session boundary after this long, and a
// session larger than a piece is cut after kPieceLimit: other jobs of the program wait for
// the piece that is running, and a chat turn's checkpoint should not wait more than about
// 20 ms. The clock is read every kMessageChunkRows messages.
constexpr std::chrono::milliseconds kPieceBudget{6};
// Both limits are tested between chunks, so a piece can run over by the time of one chunk, the
// touch of its session and the commit.
constexpr std::chrono::milliseconds kPieceLimit{12};
constexpr std::size_t kMessageChunkRows = 64;

}  // namespace

// The comparison is exact, so "User" becomes "assistant" as well.
std::string normalize_legacy_role(std::string_view role) {
  if (role == "user" || role == "assistant" || role == "system") return std::string(role);
  return "assistant";
}

// Goes over the array twice: first to index tool results by the id of their call, then to build
// the blocks in item order, each call joined with its result. A text item "Hi", a tool_use "a" and
// a tool_result for "a" holding "x" give the content "Hi" and two blocks: the text, and a
// completed tool_call with the output "x". User text, and text that is no JSON array, comes back
// unchanged with a single text block.
LegacyContent convert_legacy_content(const std::string& content, std::string_view role) {
  LegacyContent plain{content, json::array({text_block(content)})};
  if (role == "user") return plain;
  const std::string trimmed = legacy_trim(content);
  if (trimmed.empty() || trimmed.front() != '[') return plain;
  // The last argument turns exceptions off: a message that merely begins with "[" gives a
  // discarded value and is kept as plain text.
  json items = json::parse(trimmed, nullptr, false);
  if (items.is_discarded() || !items.is_array()) return plain;

  // The pointers lead into items, which must stay unchanged until the second loop is done. When
  // two results name the same call, the later one wins. Empty ids are not indexed, so a call
  // without an id never finds a result.
  std::map<std::string, const json*> results;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto use_id = item.find("tool_use_id");
    if (type != item.end() && *type == "tool_result" && use_id != item.end() &&
        use_id->is_string() && !use_id->get_ref<const std::string&>().empty()) {
      results[use_id->get<std::string>()] = &item;
    }
  }
  // Gives null for an item that is no object, a missing key or a value that is no string, so the
  // loop below can pass it any item.
  auto text_of = [](const json& item, const char* key) -> const std::string* {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  std::vector<std::string> texts;
  json blocks = json::array();
  for (const auto& item : items) {
    const std::string* type = text_of(item, "type");
    const std::string kind = type ? *type : std::string();
    // Results are shown inside their call; one whose call is not in the array leaves no block.
    if (kind == "tool_result") continue;
    if (kind == "thinking") {
      if (const auto* t = text_of(item, "thinking")) blocks.push_back({{"type", "reasoning"}, {"text", *t}});
    } else if (kind == "tool_use") {
      const std::string* id = text_of(item, "id");
      const std::string* name = text_of(item, "name");
      // The arguments are kept as JSON text inside a string, not as nested JSON. The item is known
      // to be an object here, because its kind was read from its "type" key.
      std::string input = "{}";
      if (auto in = item.find("input"); in != item.end()) input = compact(*in);
      json call{{"type", "tool_call"},
                {"id", id ? *id : ""},
                {"toolName", name ? *name : ""},
                {"toolTitle", name ? *name : ""},
                {"input", input}};
      auto found = results.find(id ? *id : std::string());
      if (found != results.end()) {
        const json& result = *found->second;
        std::string output;
        // A string is taken as it is, since compact would put quotes around it; other values
        // become JSON text, and missing content gives an empty output.
        if (auto c = result.find("content"); c != result.end()) {
          output = c->is_string() ? c->get<std::string>() : compact(*c);
        }
        auto err = result.find("isError");
        call["status"] = err != result.end() && err->is_boolean() && err->get<bool>() ? "error" : "completed";
        call["output"] = output;
      } else {
        call["status"] = "pending";
      }
      blocks.push_back(std::move(call));
    } else if (kind == "text") {
      if (const auto* t = text_of(item, "text")) {
        texts.push_back(*t);
        blocks.push_back(text_block(*t));
      }
    } else if (const auto* t = text_of(item, "text"); t && !t->empty()) {
      // An item of another type, or of none, still gives its text, but only when there is some; a
      // "text" item gets its block even when empty.
      texts.push_back(*t);
      blocks.push_back(text_block(*t));
    }
  }
  // An array that yields no block, such as [1, 2], is kept as the text it was.
  if (blocks.empty()) return plain;
  std::string joined;
  // Only texts reach the content, "a" and "b" as two lines. A message made of tool calls alone has
  // blocks but empty content.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  return {std::move(joined), std::move(blocks)};
}

// Gives nothing only when the text is not JSON. A count that is missing, a string or a fraction is
// taken as 0, so valid JSON of another shape gives a usage of zeros.
std::optional<TokenUsage> parse_legacy_token_usage(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  auto count = [&](const char* key) -> std::int64_t {
    if (!v.is_object()) return 0;
    auto it = v.find(key);
    if (it == v.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    return 0;
  };
  TokenUsage u;
  u.input_tokens = count("input_tokens");
  u.output_tokens = count("output_tokens");
  // Both cache counts go into one number: 5 read and 3 created give 8. With a sum of 0,
  // cache_tokens is left unset.
  const std::int64_t cache = count("cache_read_input_tokens") + count("cache_creation_input_tokens");
  if (cache > 0) u.cache_tokens = cache;
  return u;
}

std::string legacy_message_id(std::string_view session_id, std::string_view role,
                              std::string_view content, std::string_view raw_time,
                              std::size_t ordinal) {
  std::string key;
  // The NUL after each part marks its end: without it, "ab" then "c" and "a" then "bc" would make
  // the same key.
  for (std::string_view part : {session_id, role, content, raw_time}) {
    key.append(part);
    key.push_back('\0');
  }
  key += std::to_string(ordinal);
  // 32 hex digits keep 128 bits of the hash. A change to the key or the length would give stored
  // messages new ids, and the next import would store them again.
  return sha256_hex(key).substr(0, 32);
}

namespace {

// The sessions table of the layout the database has, or none.
Result<std::optional<std::vector<LegacySessionRow>>> read_sessions_table(db::Connection& legacy, bool& chat_layout) {
  // chat_sessions wins when the database has both tables. An empty optional means that neither
  // exists, which is not the same as a table without rows: after the latter, the messages are
  // still read.
  auto chat = legacy_table_exists(legacy, "chat_sessions");
  if (!chat) return std::move(chat).error();
  const std::string table = *chat ? "chat_sessions" : "sessions";
  if (!*chat) {
    auto plain = legacy_table_exists(legacy, "sessions");
    if (!plain) return std::move(plain).error();
    if (!*plain) return std::optional<std::vector<LegacySessionRow>>();
  }
  // Set only once a table is found; read_messages later chooses its tables and columns by it.
  chat_layout = *chat;
  auto project = *chat ? pick_legacy_column(legacy, table, {"project_path", "working_directory", "project_name"})
                       : pick_legacy_column(legacy, table, {"project_id", "project_path", "working_directory"});
  if (!project) return std::move(project).error();
  std::optional<std::string> model_col;
  if (*chat) {
    auto m = pick_legacy_column(legacy, table, {"model"});
    if (!m) return std::move(m).error();
    model_col = *m;
  }
  std::string sql = "SELECT id, title, " + project->value_or("NULL");
  // The inner fallback stands in for a missing column, the outer one for a NULL in a row. The
  // literal has to match kLegacyDefaultModel, which read_sessions gives to sessions of the plain
  // layout.
  if (*chat) sql += ", COALESCE(" + model_col.value_or("'claude-sonnet-4-6'") + ", 'claude-sonnet-4-6')";
  sql += ", " + legacy_time_expression("created_at") + ", " + legacy_time_expression("updated_at") +
         " FROM " + table + " ORDER BY updated_at DESC";
  auto sessions = read_sessions(legacy, sql, *chat);
  if (!sessions) return std::move(sessions).error();
  return std::optional<std::vector<LegacySessionRow>>(std::move(*sessions));
}

// Every message of the layout's message table, grouped by session; none without a table.
Result<std::vector<LegacySessionMessages>> read_messages(db::Connection& legacy, bool chat_layout) {
  std::vector<LegacySessionMessages> groups;
  for (const char* t : chat_layout ? std::vector<const char*>{"chat_messages", "messages"}
                                   : std::vector<const char*>{"messages"}) {
    auto exists = legacy_table_exists(legacy, t);
    if (!exists) return std::move(exists).error();
    if (!*exists) continue;
    auto reader = LegacyMessageReader::open(legacy, t, chat_layout);
    if (!reader) return std::move(reader).error();
    auto all = reader->read_all();
    if (!all) return std::move(all).error();
    // Holds positions, not pointers, because groups grows while it is filled. Rows of sessions A,
    // B, A give group 0 two messages and group 1 one.
    std::unordered_map<std::string, std::size_t> group_of;
    for (Message& m : *all) {
      auto [at, fresh] = group_of.try_emplace(m.session_id, groups.size());
      if (fresh) groups.push_back(LegacySessionMessages{m.session_id, {}});
      groups[at->second].messages.push_back(std::move(m));
    }
    // The first table that exists is the only one read, even when it is empty, so two tables are
    // never mixed.
    break;
  }
  return groups;
}

// The counts and error texts of one written chunk.
void count_messages(std::span<const Message> messages, const std::vector<db::NewMessage>& outcomes,
                    LegacySyncReport& report) {
  // outcomes[i] belongs to messages[i]. The loop runs over the outcomes because an error can leave
  // fewer of them than messages.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    switch (outcomes[i]) {
      case db::NewMessage::inserted:
        ++report.messages.imported;
        break;
      case db::NewMessage::already_stored:
        ++report.messages.skipped;
        break;
      case db::NewMessage::no_session:
        // A missing session fails this message alone: the import goes on, and the report names the
        // message by its id.
        ++report.messages.failed;
        report.errors.push_back("Skipped message " + messages[i].id + " because session is missing");
        break;
    }
  }
}

}  // namespace

Result<LegacyHistory> read_legacy_history(db::Connection& legacy) {
  LegacyHistory history;
  bool chat_layout = false;
  auto sessions = read_sessions_table(legacy, chat_layout);
  if (!sessions) return std::move(sessions).error();
  if (!*sessions) return history;
  history.found = true;
  history.sessions = std::move(**sessions);
  auto messages = read_messages(legacy, chat_layout);
  if (messages)
    history.messages = std::move(*messages);
  else
    history.messages_read = std::move(messages).error();
  return history;
}

// The stage is taken from history_, as the parameter has been moved from by then. This needs
// history_ to be declared before stage_.
LegacyHistoryImport::LegacyHistoryImport(LegacyHistory history)
    : history_(std::move(history)), stage_(history_.found ? Stage::sessions : Stage::done) {}

// Whole sessions in one transaction until the piece has run for kPieceBudget. What was written
// before an error stays, with its session touched; the error itself is what the import reports.
Status LegacyHistoryImport::write_message_piece(db::Connection& current, LegacySyncReport& report) {
  const auto started = std::chrono::steady_clock::now();
  auto tx = db::Transaction::begin(current, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  std::vector<db::NewMessage> outcomes;
  Status status;
  while (status && group_ < history_.messages.size()) {
    const auto ran = std::chrono::steady_clock::now() - started;
    // At 7 ms a piece stops if the next chunk would begin a session, but goes on in the middle of
    // one until 12 ms. group_ and in_group_ keep the place for the next piece.
    if (ran >= kPieceLimit || (in_group_ == 0 && ran >= kPieceBudget)) break;
    LegacySessionMessages& group = history_.messages[group_];
    const std::span<const Message> chunk =
        std::span<const Message>(group.messages).subspan(in_group_).first(
            std::min(kMessageChunkRows, group.messages.size() - in_group_));
    outcomes.clear();
    status = db::insert_session_messages_if_new(current, chunk, outcomes);
    count_messages(chunk, outcomes, report);
    // The position moves by the number of outcomes, so a successful insert has to give one for
    // each message of the chunk; with none, the loop would repeat the chunk.
    in_group_ += outcomes.size();
    // Kept in a member because a large session can receive a new message in one piece and end in a
    // later one.
    group_received_ = group_received_ || std::find(outcomes.begin(), outcomes.end(),
                                                   db::NewMessage::inserted) != outcomes.end();
    if (status && in_group_ < group.messages.size()) continue;
    // The session is written (or ends with an error): it takes the import's time once.
    if (group_received_) {
      // A session that received nothing new is not touched, so importing again leaves its time
      // alone. A failed touch is reported only when the insert itself went well.
      if (Status touched = db::touch_sessions(current, {group.session_id}); !touched && status)
        status = std::move(touched);
    }
    // Freed here, inside the piece's budget: freeing a large history at once held the database
    // thread for tens of milliseconds at its end.
    std::vector<Message>().swap(group.messages);
    group_received_ = false;
    in_group_ = 0;
    ++group_;
  }
  // The commit runs after an error too; its own failure is returned only when nothing failed
  // before it.
  Status committed = tx->commit();
  return status ? committed : status;
}

// 1200 sessions take three calls, and the messages at least one more. Counts are added to the
// report, which is not reset here. The caller stops at the first error.
Result<bool> LegacyHistoryImport::next(db::Connection& current, LegacySyncReport& report) {
  switch (stage_) {
    case Stage::sessions: {
      // With at most kBatchRows rows in the batch, in_batches makes one transaction of it.
      const std::size_t end = std::min(history_.sessions.size(), sessions_written_ + kBatchRows);
      const std::span<const LegacySessionRow> batch(history_.sessions.data() + sessions_written_,
                                                    end - sessions_written_);
      sessions_written_ = end;
      if (Status s = insert_sessions(current, batch, report); !s) return std::move(s).error();
      if (sessions_written_ < history_.sessions.size()) break;
      history_.sessions.clear();
      if (!history_.messages_read) return std::move(history_.messages_read).error();
      // Without messages, the call that writes the last sessions also ends the import.
      stage_ = history_.messages.empty() ? Stage::done : Stage::messages;
      break;
    }
    case Stage::messages:
      if (Status s = write_message_piece(current, report); !s) return std::move(s).error();
      if (group_ == history_.messages.size()) stage_ = Stage::done;
      break;
    case Stage::done:
      break;
  }
  return stage_ != Stage::done;
}

// Reading is finished before the first write, so the whole history is in memory at that point.
// When neither layout is found, the first call of next returns false and the report stays as it
// was.
Status import_legacy_sessions(db::Connection& legacy, db::Connection& current,
                              LegacySyncReport& report) {
  auto history = read_legacy_history(legacy);
  if (!history) return std::move(history).error();
  LegacyHistoryImport writing(std::move(*history));
  for (;;) {
    auto more = writing.next(current, report);
    if (!more) return std::move(more).error();
    if (!*more) return {};
  }
}

}  // namespace corvane::services::legacy_import
