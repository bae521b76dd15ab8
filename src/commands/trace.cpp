/*
 * Reads trace rows for a session by checking the arguments, running one job on the database and
 * turning the result into JSON. Each command has a function that takes the database directly and a
 * thin handler that passes in the one from the application state. Errors from arguments and from
 * the database end a call early; a row that is not found is treated differently by the detail and
 * the locate command.
 */
#include "commands/trace.h"

#include "commands/context/app_state.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/database.h"
#include "services/trace_store/trace_db.h"

namespace corvane::commands {
namespace {

using nlohmann::json;
using services::Database;

}  // namespace

std::int64_t effective_trace_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kTracePageMaxLimit;
  if (*limit == 0) return 1;
  // The cap is applied while the value is still unsigned: 50 stays 50, and even the largest 64-bit
  // value becomes 200 before the cast, so the result cannot turn negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, kTracePageMaxLimit));
}

Task<Result<json>> trace_list_with(std::shared_ptr<Database> db, const json& json_args) {
  auto call = with_db(db, CommandArgs("trace_list", json_args)
                              .all<std::string, std::optional<std::int64_t>, std::optional<std::uint64_t>>(
                                  "session_id", "before_seq", "limit"));
  if (!call) co_return std::move(call).error();
  auto& [session_id, before, limit] = call->args;
  // The job owns its values, and the limit is already brought into range here, before the database
  // sees it.
  auto job = [id = std::move(session_id), b = before, l = effective_trace_limit(limit)](services::db::Connection& c) {
    return services::list_trace_events(c, id, b, l);
  };
  auto page = co_await call->db->run(std::move(job));
  if (!page) co_return std::move(page).error();
  co_return to_sorted_json(page->to_json());
}

Task<Result<json>> trace_get_detail_with(std::shared_ptr<Database> db, const json& json_args) {
  auto call = with_db(db, CommandArgs("trace_get_detail", json_args)
                .all<std::string, std::int64_t>("session_id", "seq"));
  if (!call) co_return std::move(call).error();
  // The whole argument tuple moves into the job and is read by position: 0 is the session id, 1
  // the seq.
  auto job = [in = std::move(call->args)](services::db::Connection& c) {
    return services::get_trace_event_detail(c, std::get<0>(in), std::get<1>(in));
  };
  auto detail = co_await call->db->run(std::move(job));
  if (!detail) co_return std::move(detail).error();
  // Two layers: the check above catches a failed read, this one a read that worked but found no
  // row.
  if (!*detail) co_return Error::plain(kTraceDetailMissing);
  co_return to_sorted_json((*detail)->to_json());
}

Task<Result<json>> trace_locate_call_with(std::shared_ptr<Database> db, const json& json_args) {
  auto call =
      with_db(db, CommandArgs("trace_locate_call", json_args).all<std::string, std::string>("session_id", "call_id"));
  if (!call) co_return std::move(call).error();
  auto job = [in = std::move(call->args)](services::db::Connection& c) {
    return services::locate_trace_call(c, std::get<0>(in), std::get<1>(in));
  };
  auto seq = co_await call->db->run(std::move(job));
  if (!seq) co_return std::move(seq).error();
  // No matching row is a normal answer here, null instead of an error; a match in row 42 gives
  // {"seq": 42}.
  if (!*seq) co_return json(nullptr);
  co_return json{{"seq", **seq}};
}

CommandTask trace_list(AppState& state, const CommandContext&, const json& args) {
  co_return co_await trace_list_with(state.db, args);
}

CommandTask trace_get_detail(AppState& state, const CommandContext&,
                                  const json& args) {
  co_return co_await trace_get_detail_with(state.db, args);
}

CommandTask trace_locate_call(AppState& state, const CommandContext&,
                                   const json& args) {
  co_return co_await trace_locate_call_with(state.db, args);
}

}  // namespace corvane::commands
