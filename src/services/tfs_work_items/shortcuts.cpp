#include "services/tfs_work_items/shortcuts.h"

#include "core/uuid.h"
#include "services/tfs_work_items/query_context.h"

namespace corvane::services::tfs {

Result<TfsQueryShortcut> normalize_query_shortcut(TfsQueryShortcut shortcut) {
  TfsQueryShortcut out;
  out.id = trim_to_option(shortcut.id).value_or(new_uuid_v4());
  auto name = trim_to_option(shortcut.name);
  if (!name) return Error::plain("Shortcut name is required");
  auto wiql = trim_to_option(shortcut.wiql);
  if (!wiql) return Error::plain("WIQL query is required");
  out.name = std::move(*name);
  out.wiql = std::move(*wiql);
  out.collection = trim_to_option(shortcut.collection);
  out.project = trim_to_option(shortcut.project);
  out.sort_order = shortcut.sort_order;
  return out;
}

Status save_query_shortcut(db::Connection& conn, const TfsQueryShortcut& s) {
  auto done = conn.execute(kSaveShortcutSql, {s.id, s.name, s.collection, s.project, s.wiql, s.sort_order});
  if (!done) return std::move(done).error();
  return {};
}

Result<std::vector<TfsQueryShortcut>> list_query_shortcuts(db::Connection& conn,
                                                           const std::optional<std::string>& collection,
                                                           const std::optional<std::string>& project) {
  std::vector<TfsQueryShortcut> out;
  Status listed = conn.for_each(kListShortcutsSql, {collection, project}, [&](const db::Row& row) -> Status {
    db::RowReader r(row);
    TfsQueryShortcut s;
    s.id = r.text(0);
    s.name = r.text(1);
    s.collection = r.opt_text(2);
    s.project = r.opt_text(3);
    s.wiql = r.text(4);
    s.sort_order = r.i64(5);
    auto done = r.finish(std::move(s));
    if (!done) return std::move(done).error();
    out.push_back(std::move(*done));
    return {};
  });
  if (!listed) return std::move(listed).error();
  return out;
}

}  // namespace corvane::services::tfs
