// Database's device, usage, sign-in, gateway, legacy import and TFS operations (the jobs are in
// account_store).
#include "services/db/database.h"

#include "services/auth/auth_state.h"
#include "services/db/account_store.h"
#include "services/db/credential_codec.h"

namespace corvane::services {

// ---- device, usage, sign-in, gateway, legacy import, TFS ------------------------------------

Task<Result<DeviceIdentity>> Database::ensure_device_identity() {
  // The job captures nothing: the connection arrives as its argument, so no capture ties it to
  // this Database object. The `db::` prefix is needed, because inside a member function the bare
  // name would find the method of the same name and not the free function.
  auto job = [](db::Connection& c) { return db::ensure_device_identity(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_first_report_sent() {
  auto job = [](db::Connection& c) { return db::mark_first_report_sent(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::record_device_report_attempt(nlohmann::ordered_json attempt) {
  // The JSON value moves out of the coroutine's parameter, so the job owns it and refers to
  // nothing the caller holds. The lambda is not mutable, so `a` is const in its body.
  auto job = [a = std::move(attempt)](db::Connection& c) {
    return db::record_device_report_attempt(c, a);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::record_token_usage(Message m) {
  auto job = [m = std::move(m)](db::Connection& c) { return db::record_token_usage(c, m); };
  co_return co_await run(std::move(job));
}

// A count of 0 is still a successful Result. Test the Result first, then read the number with `*`.
Task<Result<std::int64_t>> Database::count_pending_token_usage() {
  auto job = [](db::Connection& c) { return db::count_pending_token_usage(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<TokenUsageRow>>> Database::pending_token_usage(std::int64_t limit) {
  auto job = [limit](db::Connection& c) { return db::pending_token_usage(c, limit); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_token_usage_uploaded(std::vector<std::string> ids) {
  // The whole batch travels in one job. mark_token_usage_failed takes a single id with its own
  // error text, so several failures need several jobs.
  auto job = [ids = std::move(ids)](db::Connection& c) {
    return db::mark_token_usage_uploaded(c, ids);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_token_usage_failed(std::string id, std::string error) {
  auto job = [id = std::move(id), e = std::move(error)](db::Connection& c) {
    return db::mark_token_usage_failed(c, id, e);
  };
  co_return co_await run(std::move(job));
}

Task<Result<TokenUsageStatus>> Database::token_usage_status() {
  auto job = [](db::Connection& c) { return db::token_usage_status(c); };
  co_return co_await run(std::move(job));
}

Task<Result<AuthState>> Database::load_auth_session() {
  // `codec = codec_` copies the member into the job; naming `codec_` in the body would need a
  // capture of `this` instead. Loading must go through the same codec that save_auth_session uses,
  // or the stored session could not be read back.
  auto job = [codec = codec_](db::Connection& c) { return db::load_auth_session(c, *codec); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_auth_session(AuthState state) {
  auto job = [codec = codec_, s = std::move(state)](db::Connection& c) {
    return db::save_auth_session(c, *codec, s);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::clear_auth_session() {
  auto job = [](db::Connection& c) { return db::clear_auth_session(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_gateway_binding(std::string binding_id) {
  auto job = [id = std::move(binding_id)](db::Connection& c) {
    return db::delete_gateway_binding(c, id);
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<GatewayBinding>>> Database::load_gateway_binding() {
  auto job = [](db::Connection& c) { return db::load_gateway_binding(c); };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::load_message_history_page(
    std::string session_id, std::int64_t limit, std::optional<std::int64_t> before) {
  // `limit` and `before` are copied and passed on unchanged: nothing here clamps a zero or
  // negative limit, and an empty `before` stays empty.
  auto job = [id = std::move(session_id), limit, before](db::Connection& c) {
    return db::load_message_history_page(c, id, limit, before);
  };
  co_return co_await run(std::move(job));
}

// There are three outcomes to tell apart: a failed Result, a successful one holding an empty
// optional, and a successful one holding a row. Dereference twice only after both checks.
Task<Result<std::optional<LegacySyncRow>>> Database::get_legacy_sync_state(
    std::string fingerprint) {
  auto job = [f = std::move(fingerprint)](db::Connection& c) {
    return db::get_legacy_sync_state(c, f);
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<LegacySyncRow>>> Database::latest_legacy_sync_decision() {
  auto job = [](db::Connection& c) { return db::latest_legacy_sync_decision(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_legacy_sync_decision(std::string fingerprint, std::string decision,
                                                 std::optional<std::string> error) {
  // `error` stays an optional all the way, so "no error" and an empty error text reach the db
  // function as different values.
  auto job = [f = std::move(fingerprint), d = std::move(decision), e = std::move(error)](
                 db::Connection& c) { return db::save_legacy_sync_decision(c, f, d, e); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::reset_legacy_sync_state() {
  auto job = [](db::Connection& c) { return db::reset_legacy_sync_state(c); };
  co_return co_await run(std::move(job));
}

// The bool sits inside the Result. Testing the Result only tells whether the query worked; with
// the answer "no" it still tests true, so callers must read `*result`.
Task<Result<bool>> Database::has_sessions_before_device_identity() {
  auto job = [](db::Connection& c) { return db::has_sessions_before_device_identity(c); };
  co_return co_await run(std::move(job));
}

}  // namespace corvane::services
