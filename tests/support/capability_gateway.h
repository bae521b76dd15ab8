// The program's Lumidex store for tests: every test of a program that needs it goes through
// here. Each call of shared() makes sure the store holds the environments below (emptying it
// first when another test filled it with others), whose capability address is one loopback
// gateway that lives as long as the program and answers each request as the running test
// scripts it.
//
// The environments (the active one is chosen by the process arguments: LumidexArguments):
//   production  token kToken            a usable credential
//   test        token kForeignToken     not an external-client credential
//   dev         no token
#pragma once

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/lumidex/config_store.h"
#include "support/lumidex_environments.h"
#include "support/mock_http_server.h"
#include "support/test_util.h"

namespace corvane::test {

class CapabilityGateway {
 public:
  using Handler = std::function<void(const MockServer::Request&, MockServer::Conn&)>;

  static constexpr const char* kToken = "ldec_test-token";
  static constexpr const char* kForeignToken = "pat_test-token";

  // The gateway, with the program's store holding its environments; null when they could not
  // be loaded (the file of a fresh temporary folder: a broken machine).
  static CapabilityGateway* shared() {
    static CapabilityGateway gateway;
    return gateway.fill() ? &gateway : nullptr;
  }

  // From now on every request is answered by `handler` (until the next call); the requests
  // seen so far are forgotten.
  void answer(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    requests_.clear();
  }

  // The requests since the last answer().
  std::vector<MockServer::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::string url() const { return server_.url("/mcp"); }

 private:
  CapabilityGateway()
      : server_([this](const MockServer::Request& request, MockServer::Conn& conn) {
          Handler handler;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
            handler = handler_;
          }
          if (handler) handler(request, conn);
        }) {
    nlohmann::json environments = lumidex_environments_json();
    const std::pair<const char*, const char*> tokens[] = {
        {"production", kToken}, {"test", kForeignToken}, {"dev", ""}};
    for (const auto& [name, token] : tokens) {
      environments[name]["mcp"]["capabilityUrl"] = url();
      environments[name]["mcp"]["externalClientToken"] = token;
    }
    environments_ = std::move(environments);
  }

  std::filesystem::path file() const { return dir_.path() / "lumidex.environments.json"; }

  // The program's store holds this gateway's environments.
  bool fill() {
    auto& store = lumidex::LumidexConfigStore::process();
    if (store.path() == file()) return true;
    store.unload();
    return load_lumidex_environments(store, dir_.path(), environments_);
  }

  TempDir dir_;
  nlohmann::json environments_;
  std::mutex mu_;
  Handler handler_;
  std::vector<MockServer::Request> requests_;
  MockServer server_;
};

}  // namespace corvane::test
