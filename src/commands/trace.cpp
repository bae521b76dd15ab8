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
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, kTracePageMaxLimit));
}

Task<Result<json>> trace_list_with(std::shared_ptr<Database> db, const json& json_args) {
  CommandArgs args("trace_list", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto before = args.optional<std::int64_t>("before_seq");
  if (!before) co_return std::move(before).error();
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) co_return std::move(limit).error();
  auto d = require_db(db);
  if (!d) co_return std::move(d).error();
  auto job = [id = std::move(*session_id), b = *before, l = effective_trace_limit(*limit)](
                 services::db::Connection& c) { return services::list_trace_events(c, id, b, l); };
  auto page = co_await (*d)->run(std::move(job));
  if (!page) co_return std::move(page).error();
  co_return to_sorted_json(page->to_json());
}

Task<Result<json>> trace_get_detail_with(std::shared_ptr<Database> db, const json& json_args) {
  CommandArgs args("trace_get_detail", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto seq = args.required<std::int64_t>("seq");
  if (!seq) co_return std::move(seq).error();
  auto d = require_db(db);
  if (!d) co_return std::move(d).error();
  auto job = [id = std::move(*session_id), s = *seq](services::db::Connection& c) {
    return services::get_trace_event_detail(c, id, s);
  };
  auto detail = co_await (*d)->run(std::move(job));
  if (!detail) co_return std::move(detail).error();
  if (!*detail) co_return Error::plain(kTraceDetailMissing);
  co_return to_sorted_json((*detail)->to_json());
}

Task<Result<json>> trace_locate_call_with(std::shared_ptr<Database> db, const json& json_args) {
  CommandArgs args("trace_locate_call", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto call_id = args.required<std::string>("call_id");
  if (!call_id) co_return std::move(call_id).error();
  auto d = require_db(db);
  if (!d) co_return std::move(d).error();
  auto job = [id = std::move(*session_id), call = std::move(*call_id)](services::db::Connection& c) {
    return services::locate_trace_call(c, id, call);
  };
  auto seq = co_await (*d)->run(std::move(job));
  if (!seq) co_return std::move(seq).error();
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
