// The token usage reporter: created once by set-up with the product version; the upload loop
// started at launch asks it to send the pending usage rows.
//
// The token usage upload fills it in (the report address from TOKEN_REPORTING_ENDPOINT, one
// request per row, each row's outcome recorded in the database). Until then a flush sends
// nothing; the reporter keeps only how often it was asked.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/task.h"
#include "services/auth/auth_state.h"

namespace corvane::services {

class Database;

class TokenReporter {
 public:
  explicit TokenReporter(std::string app_version) : app_version_(std::move(app_version)) {}

  const std::string& app_version() const { return app_version_; }

  // Sends the pending rows of `db` for the user of `signed_in` (nobody when it is not
  // authenticated: the reporter decides what to send then). Failures are the reporter's to
  // log; the caller gets nothing back.
  Task<void> flush(AuthStatus signed_in, std::shared_ptr<Database> db) {
    flushes_.fetch_add(1);
    co_return;
  }

  std::uint64_t flushes_requested() const { return flushes_.load(); }

 private:
  const std::string app_version_;
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace corvane::services
