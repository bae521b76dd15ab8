// tests/peers/mock-model-api.mjs started on 127.0.0.1 for one test, with its script and
// request-record endpoints reached through a blocking HttpClient.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http_client.h"
#include "platform/process_group.h"

namespace corvane::services::test {

class MockModelApi {
 public:
  explicit MockModelApi(std::string key = "test-key")
      : http_(std::make_unique<HttpClient>(io_.get_executor())) {
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/peers/mock-model-api.mjs", "--key", key};
    o.env_allow = {"PATH", "HOME"};
    o.stdin_mode = platform::StdioMode::Pipe;
    o.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::spawn_in_new_group(o);
    if (!child) return;
    child_ = std::move(*child);
    std::string line;
    char c;
    pollfd p{child_.stdout_fd.get(), POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0 && ::read(child_.stdout_fd.get(), &c, 1) == 1 && c != '\n')
      line += c;
    if (line.starts_with("PORT=")) port_ = std::stoi(line.substr(5));
  }
  ~MockModelApi() {
    http_.reset();
    if (child_.pid > 0) {
      child_.stdin_fd.reset();
      (void)platform::terminate_group(child_.group, std::chrono::milliseconds(500));
      (void)platform::wait_exit(child_.pid);
    }
  }

  bool running() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script(const nlohmann::json& routes) { control("POST", "/__script", routes.dump()); }
  void reset() { control("POST", "/__reset", ""); }
  // Every request received so far: [{method, path, headers, body}].
  nlohmann::json requests() {
    auto text = control("GET", "/__requests", "");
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

  boost::asio::io_context io_;
  std::unique_ptr<HttpClient> http_;
  platform::SpawnedProcess child_;
  int port_ = 0;
};

}  // namespace corvane::services::test
