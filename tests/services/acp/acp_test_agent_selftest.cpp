// The ACP test agent's own self-test (tests/peers/acp-test-agent-selftest.mjs): a scripted
// client on the same official SDK drives every scripted action of the agent.
#include <gtest/gtest.h>

#include "core/source_dir.h"
#include "platform/process_group.h"
#include "support/test_util.h"

namespace corvane::acp {
namespace {

TEST(AcpTestAgent, SdkClientDrivesEveryScriptedAction) {
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {corvane::source_dir() + "/tests/peers/acp-test-agent-selftest.mjs"};
  o.env_allow = {platform::EnvNeed::basics};
  o.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const std::string out = test::read_all(child->stdout_fd.get(), std::chrono::seconds(120));
  auto status = platform::wait_exit(child->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success()) << out;
  EXPECT_NE(out.find(" passed"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::acp
