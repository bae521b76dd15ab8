// The "reload_requested" record every reload request leaves in the agent diagnostic log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::acp {
namespace pool_reload_record_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Points the runtime directory at a folder of this process for the length of a test, so the log is
// read from a known place, then puts the environment back.
class ReloadRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an optional so that a variable that was unset is unset again afterwards, not left
    // behind as an empty string.
    if (const char* old = getenv("XDG_RUNTIME_DIR")) old_ = old;
    dir_ = fs::temp_directory_path() / ("corvane-reload-record-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  std::vector<json> records() {
    // Flushed first, since a record made just before may not have reached the file yet.
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::ifstream in(dir_ / "corvane" / std::string(services::kAgentDiagnosticLog));
    std::vector<json> out;
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions turns a malformed line into a discarded value, which the object
      // test below then skips.
      json j = json::parse(l, nullptr, false);
      // Only this test's requests: other tests' pools may still be writing to the same log.
      if (j.is_object() && j.value("kind", "") == "reload_requested" &&
          j["fields"].value("caller", "").find("pool_reload_record_test.cpp") != std::string::npos)
        out.push_back(j["fields"]);
    }
    return out;
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(ReloadRecord, CarriesSourceScopeCallerGenerationAndAffectedSessions) {
  AcpConnectionManager m(AcpPoolConfig{});
  m.set_session_endpoint("a", "e1");
  m.set_session_endpoint("b", "e1");
  ASSERT_TRUE(m.store_connection("a", std::make_shared<AcpRuntimeHandle>()));
  ASSERT_TRUE(m.store_connection("b", std::make_shared<AcpRuntimeHandle>()));
  m.request_runtime_reload(ReloadScope::endpoint("e1"), kSourceEndpointSave);
  // No stored session has this project, so the request affects none, yet it is still recorded and
  // takes generation 2.
  m.request_runtime_reload(ReloadScope::project({"/nowhere", true}), "project_rules");
  const auto got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["source"], "endpoint_save");
  EXPECT_EQ(got[0]["scope"], "endpoint");
  EXPECT_EQ(got[0]["resource_id"], "e1");
  EXPECT_EQ(got[0]["generation"], 1);
  EXPECT_EQ(got[0]["affected_sessions"], 2);
  // The caller is the source file that made the request, which is also what records() filters on.
  EXPECT_NE(got[0]["caller"].get<std::string>().find("pool_reload_record_test.cpp"), std::string::npos);
  EXPECT_GT(got[0]["line"].get<int>(), 0);
  EXPECT_EQ(got[1]["scope"], "project");
  EXPECT_TRUE(got[1]["resource_id"].is_null());
  EXPECT_EQ(got[1]["generation"], 2);
  EXPECT_EQ(got[1]["affected_sessions"], 0);
}

}  // namespace pool_reload_record_test
}  // namespace corvane::acp
