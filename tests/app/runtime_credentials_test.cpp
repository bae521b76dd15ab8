// The capability server's credentials as every agent start reads them: both settings present,
// one missing (no server, no warning), or a token the server would refuse (no server, a warning).
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/runtime_credentials.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "support/capability_gateway.h"
#include "support/lumidex_environments.h"
#include "support/test_util.h"

namespace corvane::app {
namespace runtime_credentials_test {

// Reads the credentials repeatedly through one object while the program arguments and the project
// id settings change around it, and captures what the "extensions" logger writes. Each
// LumidexArguments lasts for one block and decides which environment's setting applies: prod, test
// or dev. The blocks share the database and the log sink, so the log checks build on each other:
// no line after the first block, one after the second, and still one after the third.
TEST(AppRuntimeCredentials, ReadAfreshAndRefusedOnesLeaveTheServerOut) {
  auto* gateway = corvane::test::CapabilityGateway::shared();
  ASSERT_NE(gateway, nullptr) << "the program's Lumidex store could not take the gateway's environments";
  Runtime rt;
  corvane::test::TempDir dir;
  auto db = rt.block_on(services::Database::open(dir.path()));
  ASSERT_TRUE(db) << db.error().text();
  AppRuntimeCredentials credentials(*db);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
  auto logger = log_target("extensions");
  logger->sinks().push_back(sink);
  // Takes the sink off again even when an ASSERT returns early. It removes the last sink, so
  // nothing else may be added to this logger after it.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    ~Restore() { logger->sinks().pop_back(); }
  } restore{logger};

  {
    corvane::test::LumidexArguments production({"corvane"});
    EXPECT_FALSE(rt.block_on(credentials.lumidex())) << "no project id yet";
    // The same object found no credentials a moment ago, so the setting is not cached; the
    // surrounding spaces are trimmed, giving "p-1".
    ASSERT_TRUE(rt.block_on((*db)->set_setting("lumidex_mcp_prod_project_id", " p-1 ")).ok());
    auto got = rt.block_on(credentials.lumidex());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, corvane::test::CapabilityGateway::kToken);
    EXPECT_EQ(got->project_id, "p-1");
  }
  EXPECT_TRUE(sink->last_formatted().empty());
  {
    corvane::test::LumidexArguments test_env({"corvane", "--test"});  // a token without the prefix
    ASSERT_TRUE(rt.block_on((*db)->set_setting("lumidex_mcp_test_project_id", "p-2")).ok());
    EXPECT_FALSE(rt.block_on(credentials.lumidex()));
  }
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(corvane::test::CapabilityGateway::kForeignToken), std::string::npos) << "the token is not logged";
  {
    corvane::test::LumidexArguments dev({"corvane", "--dev"});  // no token at all
    ASSERT_TRUE(rt.block_on((*db)->set_setting("lumidex_mcp_dev_project_id", "p-3")).ok());
    EXPECT_FALSE(rt.block_on(credentials.lumidex()));
  }
  EXPECT_EQ(sink->last_formatted().size(), 1u) << "missing settings are no warning";
}

}  // namespace runtime_credentials_test
}  // namespace corvane::app
