#include "services/tfs_work_items/query_context.h"

#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services::tfs {
namespace {

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> trim_to_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> collection_url(std::string_view server_url, std::string_view collection,
                                   std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string_view name = strip_slashes(trim(collection));
  if (name.empty() || name.find("..") != std::string_view::npos)
    return Error::plain(std::string(kInvalidSegmentText));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = server_url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? server_url : server_url.substr(slash + 1);
  std::string out(server_url);
  out += '/';
  if (!equals_ignore_ascii_case(last, name)) {
    // A "/" inside the collection would make a second segment; it cannot name a collection.
    out += encode_path_segment(name);
    out += '/';
  }
  out += path;
  return out;
}

Result<std::optional<std::string>> project_segment(const std::optional<std::string>& project) {
  if (!project || is_blank(*project)) return std::optional<std::string>();
  std::string_view name = strip_slashes(trim(*project));
  if (name.empty() || name.find("..") != std::string_view::npos)
    return Error::plain(std::string(kInvalidSegmentText));
  return std::optional<std::string>(encode_path_segment(name, /*keep_slash=*/true));
}

Task<Result<TfsQueryTarget>> resolve_query_context(Database& db, TfsHttp http,
                                                   std::optional<std::string> collection,
                                                   std::optional<std::string> project) {
  auto read = co_await db.run([](db::Connection& c) { return read_tfs_config_row(c); });
  if (!read) co_return std::move(read).error();
  const TfsConfigRow& row = read->row;
  std::string server(trim(row.server_url));
  if (server.empty()) co_return Error::plain("TFS server URL is not configured");
  auto pat = db.credentials().decode(row.encrypted_pat);
  if (!pat || is_blank(*pat)) co_return Error::plain("TFS PAT is not configured");
  TfsQueryTarget target;
  target.pat = std::move(*pat);
  target.base_url = co_await resolve_tfs_base_url(http, server, tfs_basic_auth_header(target.pat));
  if (auto chosen = trim_to_option(collection)) {
    target.collection = std::move(*chosen);
  } else {
    const TfsCollection* pick = nullptr;
    for (const auto& c : row.collections)
      if (c.accessible) {
        pick = &c;
        break;
      }
    if (!pick && !row.collections.empty()) pick = &row.collections.front();
    if (!pick) co_return Error::plain("TFS collection is not configured");
    target.collection = pick->name;
  }
  target.project = trim_to_option(project);
  if (!target.project) target.project = trim_to_option(row.default_project);
  co_return target;
}

}  // namespace corvane::services::tfs
