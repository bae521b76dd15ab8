// tests/peers/mock-model-api.mjs started on 127.0.0.1 for one test, with its script and
// request-record endpoints reached through a blocking HttpClient.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.h"
#include "support/node_peer.h"

namespace corvane::services::test {

// Starts the mock model server with the key it should expect and steers it over HTTP while the
// object lives. Scripting, resetting and reading the record all go through control(), which blocks
// the caller for up to five seconds and turns a failed request into an empty string.
class MockModelApi {
 public:
  explicit MockModelApi(std::string key = "test-key")
      : http_(std::make_unique<HttpClient>(io_.get_executor())),
        peer_("mock-model-api.mjs", {"--key", std::move(key)}) {}
  // Members are destroyed in reverse order, peer_ first. The reset drops the client while the
  // server still runs.
  ~MockModelApi() { http_.reset(); }

  bool running() const { return peer_.running(); }
  std::string base() const { return peer_.base(); }

  void script(const nlohmann::json& routes) { control("POST", "/__script", routes.dump()); }
  void reset() { control("POST", "/__reset", ""); }
  // Every request received so far: [{method, path, headers, body}].
  nlohmann::json requests() {
    auto text = control("GET", "/__requests", "");
    // With exceptions off, an empty or broken answer gives a discarded value instead of a throw.
    return nlohmann::json::parse(text, nullptr, false);
  }

 private:
  std::string control(const std::string& method, const std::string& path, std::string body) {
    HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = std::move(body);
    req.timeout_total = std::chrono::seconds(5);
    auto r = http_->send_blocking(std::move(req));
    return r ? r->body : std::string();
  }

  // Declared before http_, which is built on its executor and must go first.
  boost::asio::io_context io_;
  std::unique_ptr<HttpClient> http_;
  corvane::test::NodePeer peer_;
};

}  // namespace corvane::services::test
