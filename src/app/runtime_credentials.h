// The credentials of the built-in MCP servers as an agent start sees them, read afresh at every
// start so that a saved change reaches the next runtime: the decoded TFS token with the default
// collection, and the capability server's token and project id of the active Lumidex
// environment. A Lumidex setting that fails its check is a warning: the session starts without
// that server.
#pragma once

#include <memory>
#include <optional>

#include "acp/runtime_prep/runtime_preparation.h"

namespace corvane::services {
class Database;
}

namespace corvane::app {

class AppRuntimeCredentials final : public acp::RuntimeCredentials {
 public:
  explicit AppRuntimeCredentials(std::shared_ptr<services::Database> db) : db_(std::move(db)) {}

  // None when no token is saved, it does not decode, or it is blank; the collection is the
  // default-collection rule's choice (empty without saved collections).
  Task<std::optional<acp::TfsCredentials>> tfs() override;
  Task<std::optional<acp::LumidexCredentials>> lumidex() override;

 private:
  std::shared_ptr<services::Database> db_;
};

}  // namespace corvane::app
