// The steps that change who is signed in: the development sign-in, the enterprise sign-in with
// its provisioned endpoint, sign-out and the expiry check.
//
// All four run under AuthService's sequence lock from start to end, so a sign-in racing an
// expiry check can no longer see its new endpoint deleted by the check that read "nobody" just
// before it. Lock order: sequence, then the sign-in record, then the connection pool (inside
// the endpoint revocation).
//
// Events and the device report that follow a sign-in are the caller's (the commands): these
// return the new AuthStatus.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/auth/auth_state.h"
#include "services/account/service_addresses.h"
#include "services/account/signin.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services {

class Database;
namespace endpoints {
class EndpointState;
}

struct AccountServices {
  std::shared_ptr<Database> db;
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<endpoints::EndpointState> endpoints;  // the reload and revocation seam; may be null
  HttpClient* http = nullptr;
  std::shared_ptr<const ServiceAddresses> addresses;
  std::chrono::milliseconds provision_limit{std::chrono::seconds(5)};
};

// Any non-blank code signs in the demonstration user with the token "mock-token-<code>".
Task<Result<AuthStatus>> complete_demo_sign_in(const AccountServices& s, std::string code);

// Signs in the user the relay named for a pending key (else kAuthLoginNotStarted), stores the
// session, provisions the endpoint when the user has a userid and asks for the reload of its
// sessions when it was saved.
Task<Result<AuthStatus>> complete_enterprise_sign_in(const AccountServices& s,
                                                     PendingSignIns& pending, UserInfo user);

// Reads the stored session again: a valid one replaces the record; none or an expired one
// removes the provisioned endpoint (revoking it when a row was deleted), deletes an expired row
// and empties the record. Emits nothing.
Task<Result<AuthStatus>> check_auth_expiry(const AccountServices& s);

// Stops the notification push (`stop_notifications`), removes and revokes the provisioned
// endpoint, deletes the session row (its failure is the answer, the record then unchanged) and
// empties the record. Answers the signed-out status.
Task<Result<AuthStatus>> sign_out(const AccountServices& s, const std::function<Task<void>()>& stop_notifications);

}  // namespace corvane::services
