// Database's session, message, project and settings operations (the jobs are in
// session_store / session_create).
#include "services/db/database.h"

#include "core/time_util.h"
#include "services/db/session_create.h"
#include "services/db/session_store.h"

namespace corvane::services {

// ---- sessions --------------------------------------------------------------------------------

Task<Result<std::optional<Session>>> Database::get_session(std::string id) {
  // An empty optional in a successful Result is a different outcome from a failed query, so
  // callers must check both.
  auto job = [id = std::move(id)](db::Connection& c) { return db::query_session(c, id); };
  co_return co_await run(std::move(job));
}

// Two checks are needed before the text can be read: the Result for failure, then the optional for
// a value. `**result` without the second check is undefined behaviour when the optional is empty.
Task<Result<std::optional<std::string>>> Database::get_acp_session_id(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::query_acp_session_id(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<Session>>> Database::list_sessions() {
  auto job = [](db::Connection& c) { return db::list_sessions(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<Session>>> Database::search_sessions(std::string keyword) {
  // The keyword is passed on as typed: it is neither trimmed nor tested for being empty here.
  auto job = [k = std::move(keyword)](db::Connection& c) { return db::search_sessions(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::list_sessions_json() {
  auto job = [](db::Connection& c) { return db::list_sessions_json(c); };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::search_sessions_json(std::string keyword) {
  auto job = [k = std::move(keyword)](db::Connection& c) { return db::search_sessions_json(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<SessionPage>> Database::list_archived_sessions(std::uint32_t limit,
                                                           std::uint32_t offset) {
  // `[=]` copies just the two numbers, because the body names nothing else of this function;
  // `this` is not captured, as no member is used. Naming a member in the body would silently add
  // it.
  auto job = [=](db::Connection& c) { return db::list_archived_sessions(c, limit, offset); };
  co_return co_await run(std::move(job));
}

Task<Result<SessionPage>> Database::get_project_sessions_page(std::string project_path,
                                                              std::uint32_t limit,
                                                              std::uint32_t offset) {
  // The captures are listed so that the path can be moved; `[=]` would copy the string. Limit and
  // offset go on unchanged, including a limit of 0.
  auto job = [p = std::move(project_path), limit, offset](db::Connection& c) {
    return db::list_project_sessions_page(c, p, limit, offset);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::update_session_title(std::string id, std::string title) {
  auto job = [id = std::move(id), t = std::move(title)](db::Connection& c) {
    return db::update_session_title(c, id, t);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::update_session_project_path(std::string id, std::string project_path) {
  auto job = [id = std::move(id), p = std::move(project_path)](db::Connection& c) {
    return db::update_session_project_path(c, id, p);
  };
  co_return co_await run(std::move(job));
}

// The caller gives no wanted state, so it has to take the outcome from the returned Session and
// not assume it.
Task<Result<Session>> Database::toggle_session_pin(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::toggle_session_pin(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<Session>> Database::archive_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::archive_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<Session>> Database::restore_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::restore_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<std::string>> Database::export_session_markdown(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) {
    // The time is taken inside the job, so an export that had to wait carries the time at which it
    // ran, not the time of the call. The pattern pads each part and has no zone: five past nine in
    // the morning ends in "09:05:00".
    return db::export_session_markdown(
        c, id, format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"));
  };
  co_return co_await run(std::move(job));
}

// ---- messages --------------------------------------------------------------------------------

Task<Result<std::vector<Message>>> Database::get_messages(std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& c) { return db::query_message(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::insert_message(Message m) {
  // The message moves into the job, so the caller's own copy, if it kept one, is not updated by
  // the insert; only a Status comes back.
  auto job = [m = std::move(m)](db::Connection& c) { return db::insert_message(c, m); };
  co_return co_await run(std::move(job));
}

// ---- projects and settings -------------------------------------------------------------------

Task<Result<std::vector<Project>>> Database::list_projects() {
  auto job = [](db::Connection& c) { return db::list_projects(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::upsert_project(ProjectUpsert p) {
  auto job = [p = std::move(p)](db::Connection& c) { return db::upsert_project(c, p); };
  co_return co_await run(std::move(job));
}

Task<Result<Project>> Database::toggle_project_pin(std::string path) {
  auto job = [p = std::move(path)](db::Connection& c) { return db::toggle_project_pin(c, p); };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<std::string>>> Database::get_setting(std::string key) {
  auto job = [k = std::move(key)](db::Connection& c) { return db::query_setting(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<std::map<std::string, std::string>>> Database::get_all_settings() {
  auto job = [](db::Connection& c) { return db::query_all_settings(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::set_setting(std::string key, std::string value) {
  // Key and value move into the same job, so they are handed to the db function together.
  auto job = [k = std::move(key), v = std::move(value)](db::Connection& c) {
    return db::upsert_setting(c, k, v);
  };
  co_return co_await run(std::move(job));
}

// Reads several settings in one job and gives one entry for each key, in the order asked. Keys
// "a", "b", "a" with no value for "b" give three entries: a's value, an empty optional, a's value
// again. No keys give an empty vector.
Task<Result<std::vector<std::optional<std::string>>>> Database::get_settings(std::vector<std::string> keys) {
  // The return type must be written out: the body returns an error in one place and a vector in
  // another, and a lambda cannot deduce one type from both.
  auto job = [k = std::move(keys)](db::Connection& c) -> Result<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    out.reserve(k.size());
    for (const std::string& key : k) {
      auto value = db::query_setting(c, key);
      // The first failing lookup ends the job and drops the values read so far, so a caller never
      // gets a partial list.
      if (!value) return std::move(value).error();
      // `*value` is the optional itself, pushed even when empty. Skipping empty ones would shift
      // later entries and break the match between `out[i]` and `keys[i]`.
      out.push_back(std::move(*value));
    }
    return out;
  };
  co_return co_await run(std::move(job));
}

// The number comes wrapped in a Result, so 0 is a success and must not be read as a failure.
Task<Result<std::int64_t>> Database::delete_settings(std::vector<std::string> keys) {
  auto job = [k = std::move(keys)](db::Connection& c) { return db::delete_settings(c, k); };
  co_return co_await run(std::move(job));
}

}  // namespace corvane::services
