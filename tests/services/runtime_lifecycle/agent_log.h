// The agent diagnostic log of a test: a private folder of the test's own (XDG_RUNTIME_DIR),
// and the records written to it, parsed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/diagnostics/diagnostic_records.h"

namespace corvane::acp::test {

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("XDG_RUNTIME_DIR")) old_ = old;
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-agent-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every line of the log so far, parsed; records whose "event"/"kind" do not match are left
  // out when a filter is given.
  std::vector<nlohmann::json> records(const std::string& kind = "") {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::ifstream in(dir_ / "corvane" / std::string(services::kAgentDiagnosticLog));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (!kind.empty() && j.value("kind", "") != kind && j.value("event", "") != kind) continue;
      out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<nlohmann::json> ready_waits() { return records("ready_wait"); }
  std::vector<std::string> ready_wait_statuses() {
    std::vector<std::string> out;
    for (const auto& r : ready_waits()) out.push_back(r["fields"]["status"].get<std::string>());
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace corvane::acp::test
