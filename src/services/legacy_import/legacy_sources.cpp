/*
 * Finds folders with older data and describes what they hold, without importing anything.
 * collect_legacy_sources turns the roots into candidates, each with its database and MCP files.
 * inspect_legacy_source opens the files of one candidate, adds their counts into one summary, and
 * joins file sizes, times, counts and ids into a text that stays the same while those stay the
 * same. The helpers take a missing table as zero or empty, while a failed query or a database that
 * cannot be opened ends the inspection with its error.
 */
#include "services/legacy_import/legacy_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json_strict.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_mcp_files.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;

// With the error code, a path that is missing or cannot be reached gives false and does not throw.
// Links are followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Compares device and inode, so a link or another spelling of the path is recognised as the same
// file. When either file cannot be looked up, the two count as different.
bool same_file(const fs::path& a, const std::optional<fs::path>& b) {
  if (!b) return false;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b->c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// "path:size:mtime-seconds", links followed; a time before 1970 is written as 0.
Result<std::string> file_part(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Copied at once, before another call can change errno.
    const int err = errno;
    return fail_plain(std::strerror(err));  // NOLINT(concurrency-mt-unsafe)
  }
  const long long mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  // A file of 2048 bytes last changed at second 1700000000 gives "/old/chat.db:2048:1700000000".
  return p.string() + ":" + std::to_string(static_cast<long long>(st.st_size)) + ":" +
         std::to_string(mtime);
}

// Only projects with a path count. is_archived is named only when the table has it, as the query
// would fail otherwise; a NULL there counts as not archived.
Result<std::int64_t> count_projects(db::Connection& conn) {
  auto exists = legacy_table_exists(conn, "projects");
  if (!exists) return std::move(exists).error();
  if (!*exists) return std::int64_t{0};
  auto cols = legacy_table_columns(conn, "projects");
  if (!cols) return std::move(cols).error();
  if (cols->contains("is_archived")) {
    return conn.query_i64(
        "SELECT COUNT(*) FROM projects WHERE COALESCE(path, '') <> '' AND COALESCE(is_archived, 0) = 0");
  }
  return conn.query_i64("SELECT COUNT(*) FROM projects WHERE COALESCE(path, '') <> ''");
}

// Counts the first of the two tables that exists, never their sum, through the same filter as
// LegacyMessageReader. Rows that the import later passes over as unreadable are still counted.
Result<std::int64_t> count_messages(db::Connection& conn) {
  for (std::string_view table : {"chat_messages", "messages"}) {
    auto exists = legacy_table_exists(conn, table);
    if (!exists) return std::move(exists).error();
    if (!*exists) continue;
    return conn.query_i64("SELECT COUNT(*) FROM " + std::string(table) + " " +
                          legacy_message_filter(conn, table));
  }
  return std::int64_t{0};
}

// The TFS text of a database: the key/value form's default collection, or the row form's
// server address; nullopt when it has none.
Result<std::optional<std::string>> tfs_text(db::Connection& conn) {
  auto exists = legacy_table_exists(conn, "tfs_config");
  if (!exists) return std::move(exists).error();
  if (!*exists) return std::optional<std::string>();
  auto cols = legacy_table_columns(conn, "tfs_config");
  if (!cols) return std::move(cols).error();
  // The result fails when the query does; the optional inside it is empty when there is no such
  // row.
  auto text_of = [&](std::string_view sql) {
    return conn.query_row<std::string>(sql, {}, [](const db::Row& row) { return row.text(0); });
  };
  if (cols->contains("key") && cols->contains("value")) {
    auto value = text_of("SELECT value FROM tfs_config WHERE key = 'main'");
    if (!value) return std::move(value).error();
    if (!*value) return std::optional<std::string>();
    auto parsed = parse_json_strict(**value);
    // Text that is not a JSON object counts as no setting, not as an error, so the inspection goes
    // on.
    if (!parsed || !parsed->is_object()) return std::optional<std::string>();
    auto it = parsed->find("default_collection");
    if (it == parsed->end() || !it->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
  }
  if (cols->contains("server_url")) {
    auto value = text_of("SELECT server_url FROM tfs_config WHERE id = 1");
    if (!value) return std::move(value).error();
    // An address of nothing but whitespace counts as none; any other is returned as stored,
    // without trimming.
    if (!*value || (*value)->find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(**value));
  }
  return std::optional<std::string>();
}

// Adds to the list without clearing it, so several tables and files can share one; sorting and
// duplicates are left to the caller. An id that does not read as text ends it with an error.
Status append_ids(db::Connection& conn, std::string_view table, std::vector<std::string>& ids) {
  auto exists = legacy_table_exists(conn, table);
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  return conn.for_each("SELECT id FROM " + std::string(table), {}, [&](const db::Row& row) -> Status {
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    ids.push_back(std::move(*id));
    return {};
  });
}

}  // namespace

// ordered_json writes the keys in the order they are set here, where plain json would sort them by
// name.
std::string legacy_summary_json(const LegacySourceSummary& s) {
  nlohmann::ordered_json j;
  j["sessions"] = s.sessions;
  j["messages"] = s.messages;
  j["projects"] = s.projects;
  j["mcpServers"] = s.mcp_servers;
  j["tfsConfigured"] = s.tfs_configured;
  j["onlineDocuments"] = s.online_documents;
  return j.dump();
}

// Candidates follow the order of the roots, and a root without files gives none. The installed MCP
// files are looked up once and offered to every root, so when there are some, a root without files
// of its own still becomes a candidate.
std::vector<LegacySourceCandidate> collect_legacy_sources(const LegacySyncRoots& roots,
                                                          const std::optional<fs::path>& current_database,
                                                          const EnvLookup& env) {
  std::vector<LegacySourceCandidate> out;
  const auto installed =
      roots.include_installed_mcp_files ? find_installed_legacy_mcp_files(env) : std::vector<fs::path>{};
  for (const auto& root : roots.roots) {
    LegacySourceCandidate c;
    // Belongs to one root: a path is listed once within a candidate, but an installed file can
    // appear in several. Paths are compared as text.
    std::set<std::string> seen;
    auto take = [&](const fs::path& p, std::vector<fs::path>& into) {
      if (!regular_file(p)) return;
      if (!seen.insert(p.string()).second) return;
      into.push_back(p);
    };
    // The order of the names matters: inspect_legacy_source joins the file parts in it and keeps
    // the first TFS text it meets.
    for (const char* name : {"chat.db", "corvane.db", "cor-vane.db", "database.db"}) {
      const fs::path p = root / name;
      if (same_file(p, current_database)) continue;  // the running data folder is never a source
      take(p, c.database_files);
    }
    for (const char* name : {"custom-mcp-config.json", "remote-mcp-config.json"}) take(root / name, c.mcp_files);
    for (const auto& p : installed) take(p, c.mcp_files);
    if (!c.database_files.empty() || !c.mcp_files.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Counts are sums over the candidate's files, so a session held by two of its databases counts
// twice. An error from a database returns no partial summary.
Result<LegacySourceInspection> inspect_legacy_source(const LegacySourceCandidate& candidate) {
  LegacySourceSummary s;
  std::string tfs;
  std::vector<std::string> ids;
  std::vector<std::string> parts;
  for (const auto& file : candidate.database_files) {
    auto conn = open_legacy_database(file);
    if (!conn) return std::move(conn).error();
    // Takes the query's result as it comes: a failed count leaves the total alone and passes its
    // error on.
    auto add = [](std::int64_t& into, Result<std::int64_t> n) -> Status {
      if (!n) return std::move(n).error();
      into += *n;
      return {};
    };
    if (auto st = add(s.sessions, count_first_legacy_table(*conn, "chat_sessions", "sessions")); !st) return st.error();
    if (auto st = add(s.messages, count_messages(*conn)); !st) return st.error();
    if (auto st = add(s.projects, count_projects(*conn)); !st) return st.error();
    if (auto st = add(s.mcp_servers, count_first_legacy_table(*conn, "mcp_servers", "custom_mcp_servers")); !st) {
      return st.error();
    }
    // One configured database is enough; the later ones are not asked.
    if (!s.tfs_configured) {
      auto detected = detect_legacy_tfs_config(*conn);
      if (!detected) return std::move(detected).error();
      s.tfs_configured = *detected;
    }
    // The first text found is kept, whichever database it comes from.
    if (tfs.empty()) {
      auto text = tfs_text(*conn);
      if (!text) return std::move(text).error();
      if (*text) tfs = std::move(**text);
    }
    if (auto st = append_ids(*conn, "mcp_servers", ids); !st) return st.error();
    if (auto st = append_ids(*conn, "custom_mcp_servers", ids); !st) return st.error();
    auto docs_exist = legacy_table_exists(*conn, "online_docs");
    if (!docs_exist) return std::move(docs_exist).error();
    if (*docs_exist) {
      if (auto st = add(s.online_documents,
                        conn->query_i64("SELECT COUNT(*) FROM online_docs WHERE COALESCE(url, '') <> ''"));
          !st) {
        return st.error();
      }
    }
    conn->close();
    auto part = file_part(file);
    if (!part) return std::move(part).error();
    parts.push_back(std::move(*part));
  }
  for (const auto& file : candidate.mcp_files) {
    // A file that cannot be read adds no servers and no error. Its size and time still go into the
    // text below, and only a failure to get those ends the inspection.
    if (auto read = read_legacy_mcp_file(file)) {
      s.mcp_servers += static_cast<std::int64_t>(read->rows.size());
      for (auto& row : read->rows) ids.push_back(std::move(row.id));
    }
    auto part = file_part(file);
    if (!part) return std::move(part).error();
    parts.push_back(std::move(*part));
  }
  // Sorted and without duplicates, the ids do not depend on the order of the rows. The server
  // count is not reduced with them: ids b, a, a with a count of 3 give "mcp:3:a,b".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string fp;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) fp += '|';
    fp += parts[i];
  }
  // Two files could give "part1|part2|sessions:2|messages:10|projects:1|mcp:3:a,b|tfs:false:",
  // with nothing after the last colon when no TFS text was found. A change to the labels or their
  // order gives an unchanged source a different text.
  fp += "|sessions:" + std::to_string(s.sessions);
  fp += "|messages:" + std::to_string(s.messages);
  fp += "|projects:" + std::to_string(s.projects);
  fp += "|mcp:" + std::to_string(s.mcp_servers) + ":";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) fp += ',';
    fp += ids[i];
  }
  fp += std::string("|tfs:") + (s.tfs_configured ? "true" : "false") + ":" + tfs;
  return LegacySourceInspection{s, std::move(fp)};
}

}  // namespace corvane::services::legacy_import
