/*
 * Carries out sign-in, expiry check and sign-out as sequences over the stored session, the
 * provisioned endpoint and the in-memory sign-in record. The record is replaced last, after the
 * database work, so a step that returns an error leaves it as it was. The enterprise path first
 * consumes a pending entry and then tries provisioning, whose failure does not stop it. Expiry and
 * sign-out delete the endpoint row and revoke the endpoint only if a row was really deleted.
 */
#include "services/account/sign_in_sequence.h"

#include "core/logging.h"
#include "core/text.h"
#include "services/account/provisioning.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_state.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

// Replaces the record and takes its snapshot under one hold of the lock.
Task<AuthStatus> replace_record(AuthService& auth, AuthState next) {
  auto locked = co_await auth.lock();
  locked.replace(std::move(next));
  co_return locked.state().snapshot(unix_now_seconds());
}

Task<void> revoke_provisioned(const AccountServices& s) {
  if (s.endpoints) co_await s.endpoints->revoke(std::string(kProvisionedEndpointId), "auth_revoked");
}

}  // namespace

Task<Result<AuthStatus>> complete_demo_sign_in(const AccountServices& s, std::string code) {
  if (is_blank(code)) co_return Error::plain(std::string(kLoginCodeRequired));
  auto sequence = co_await s.auth->lock_sequence();
  UserInfo user;
  user.id = "demo-user";
  user.name = "Demo User";
  user.userid = "demo-user";
  AuthState next = AuthState::signed_in("mock-token-" + code, std::move(user));
  // Saved before the record changes: if this fails, the caller gets the error and the previous
  // record stays in force.
  if (Status saved = co_await s.db->save_auth_session(next); !saved) co_return std::move(saved).error();
  co_return co_await replace_record(*s.auth, std::move(next));
}

Task<Result<AuthStatus>> complete_enterprise_sign_in(const AccountServices& s,
                                                     PendingSignIns& pending, UserInfo user) {
  auto sequence = co_await s.auth->lock_sequence();
  // Consuming takes the entry out, so the same user delivered twice for one key signs in once. A
  // failed save below does not put it back.
  if (!pending.consume(user, unix_now_seconds())) co_return Error::plain(std::string(kAuthLoginNotStarted));
  const std::string token = enterprise_access_token(user);
  // Copied now because user is moved into the new state on the next line; the token above is built
  // first for the same reason.
  std::optional<std::string> userid = user.userid;
  AuthState next = AuthState::signed_in(token, std::move(user));
  if (Status saved = co_await s.db->save_auth_session(next); !saved) co_return std::move(saved).error();
  // Each of the two requests may take up to provision_limit, so with the default of 5 s the
  // sequence lock can stay held for about 10 s here. The outcome only decides on the reload.
  if (userid && !userid->empty() && s.http && s.addresses) {
    const bool provisioned = co_await provision_enterprise_endpoint(*s.db, *s.http, *s.addresses,
                                                                    *userid, s.provision_limit);
    if (provisioned && s.endpoints)
      s.endpoints->request_reload(kProvisionedEndpointId, "runtime_mutation");
  }
  co_return co_await replace_record(*s.auth, std::move(next));
}

Task<Result<AuthStatus>> check_auth_expiry(const AccountServices& s) {
  auto sequence = co_await s.auth->lock_sequence();
  const std::int64_t now = unix_now_seconds();
  auto stored = co_await s.db->load_auth_session();
  // A failed load is not taken for "nobody signed in": the endpoint and the record stay untouched.
  if (!stored) co_return std::move(stored).error();
  const AuthStatus status = stored->snapshot(now);
  // A stored session loads as signed in even when it has expired: that tells the two apart.
  const bool row_read = stored->is_authenticated;

  // Held until the end, across the removal below, so whoever takes this lock sees the old record
  // or the final one. replace_record is not used here because it would take the same lock again.
  auto locked = co_await s.auth->lock();
  if (status.is_authenticated) {
    // The status was computed above, before this move empties the stored state.
    locked.replace(std::move(*stored));
    co_return status;
  }
  log_target("auth")->info(row_read ? "Natural expiry detected, removing provisioned endpoint"
                                    : "Not authenticated, ensuring provisioned endpoint is removed");
  if (co_await remove_provisioned_endpoint(*s.db)) co_await revoke_provisioned(s);
  if (row_read) {
    // Only logged: the record is emptied all the same, while sign_out returns this failure to its
    // caller.
    if (Status cleared = co_await s.db->clear_auth_session(); !cleared)
      log_target("auth")->warn("Failed to clear auth state on expiry error={}",
                               redact_diagnostic_text(cleared.error().text()));
  }
  locked.replace(AuthState{});
  co_return status;
}

Task<Result<AuthStatus>> sign_out(const AccountServices& s, const std::function<Task<void>()>& stop_notifications) {
  auto sequence = co_await s.auth->lock_sequence();
  // An empty function means there is nothing to stop.
  if (stop_notifications) co_await stop_notifications();
  if (co_await remove_provisioned_endpoint(*s.db)) co_await revoke_provisioned(s);
  // By now the endpoint is already gone, so on an error here the user stays signed in without it.
  if (Status cleared = co_await s.db->clear_auth_session(); !cleared) co_return std::move(cleared).error();
  co_return co_await replace_record(*s.auth, AuthState{});
}

}  // namespace corvane::services
