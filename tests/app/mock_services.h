// tests/peers/mock-services.mjs started on 127.0.0.1 for one test: the sign-in page and relay,
// provisioning, device and token reports, with its control paths reached through a blocking
// HttpClient.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.h"
#include "support/node_peer.h"

namespace corvane::app::test {

class MockServices {
 public:
  // `forward`: the mock model API that answers the other requests below /ai/.
  MockServices(std::string secret, std::string token_key, std::string forward)
      : http_(std::make_unique<HttpClient>(io_.get_executor())),
        peer_("mock-services.mjs", {"--secret", std::move(secret), "--token-key", std::move(token_key),
                                    "--forward", std::move(forward)}) {}
  ~MockServices() { http_.reset(); }

  bool running() const { return peer_.running(); }
  std::string base() const { return peer_.base(); }

  // {"<path>": [ANSWER, ...]}
  void script(const nlohmann::json& routes) { control("POST", "/__script", routes.dump()); }
  void reset() { control("POST", "/__reset", ""); }
  // The relay reports `user` (the mock's default user when null) for `key`.
  void complete(const std::string& key, const nlohmann::json& user = nullptr) {
    nlohmann::json body = {{"key", key}};
    if (!user.is_null()) body["user"] = user;
    control("POST", "/__complete", body.dump());
  }
  // The requests received at `path` (every path when empty), in arrival order.
  nlohmann::json requests(const std::string& path = "") {
    auto all = nlohmann::json::parse(control("GET", "/__requests", ""), nullptr, false);
    if (path.empty() || !all.is_array()) return all;
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : all)
      if (r["path"] == path) out.push_back(r);
    return out;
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

  boost::asio::io_context io_;
  std::unique_ptr<HttpClient> http_;
  corvane::test::NodePeer peer_;
};

}  // namespace corvane::app::test
