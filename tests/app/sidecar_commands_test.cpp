// The agent runtime status commands: their table entries, the status text and a failing retry.
#include <gtest/gtest.h>

#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "commands/sidecar.h"
#include "core/runtime.h"
#include "platform/file_lock.h"
#include "services/sidecar/peer_support.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::commands {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives the status and retry commands through the command table against a service that cannot
// download anything. One service instance goes through the whole test, so the order matters: it
// starts as checking, fails on a held lock with E006, and fails on the network with E001 once the
// lock is released. Each failure is checked in the command's answer and in the events the sink
// recorded.
TEST(SidecarCommands, StatusTextAndAFailedRetry) {

  corvane::test::TempDir dir;
  write_file(dir.path() / "resources" / "sidecar-manifest.json",
             json{{"version", "t"},
                  {"npm_registry", "http://127.0.0.1:9"},
                  {"packages",
                   {{"node",
                     {{"version", "22.24.0"},
                      {"npm_version", "22.24.0"},
                      {"checksums", {{"linux-x64", sha512_sri("x")}}}}}}}}
                 .dump());
  sidecar::SidecarServiceOptions o;
  o.home_dir = dir.path() / "home";
  o.platform = "linux-x64";
  // Both failures are reached by running out of tries, so these short waits keep the test quick.
  o.timeouts.lock_retry_interval = 5ms;
  o.timeouts.lock_tries = 2;
  o.timeouts.retry_backoff_step = 1ms;
  o.progress_line = [](std::string_view) {};
  auto service = sidecar::SidecarService::create(dir.path() / "resources", o);
  ASSERT_TRUE(service.ok()) << service.error().message;

  // Through the command table, with the service in the state.
  Runtime rt;
  // The reference is taken before the pointer moves into the state; it stays valid because the
  // move changes the owner, not the object.
  auto sink_owned = std::make_unique<RecordingSink>();
  RecordingSink& sink = *sink_owned;
  commands::AppState state;
  state.runtime = &rt;
  state.events = std::move(sink_owned);
  state.sidecar = std::move(*service);
  auto* status_cmd = commands::find_command(commands::command_table(), "sidecar_status");
  auto* retry_cmd = commands::find_command(commands::command_table(), "sidecar_retry");
  ASSERT_TRUE(status_cmd && status_cmd->handler && retry_cmd && retry_cmd->handler);
  const commands::CommandContext ctx{"main"};
  auto before = rt.block_on(status_cmd->handler(state, ctx, json::object()));
  ASSERT_TRUE(before.ok());
  // json(...) on a string literal builds a JSON string and parses nothing, so the command answers
  // with the status as text and key order counts.
  EXPECT_EQ(*before, json("{\"state\":\"checking\"}"));
  auto& svc = *state.sidecar;

  fs::create_directories(svc.sidecar_dir());
  // The retry needs this same lock file, and holding it here makes its two tries run out.
  auto held = platform::FileLock::acquire(svc.sidecar_dir() / sidecar::kLockFileName);
  ASSERT_TRUE(held.ok());
  auto retried = rt.block_on(retry_cmd->handler(state, ctx, json::object()));
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(retried.error().text(), sidecar::kLockTimeoutMessage);
  // The error event went out before the command answered.
  auto events = sink.payloads(sidecar::kStatusEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(R"({"state":"error","errorCode":"E006",
      "error":"Lock timeout: another Corvane instance is downloading dependencies"})"));
  EXPECT_EQ(*sidecar_status_text(svc),
            json(R"({"state":"error","error":"Lock timeout: another Corvane instance is downloading dependencies","errorCode":"E006"})"));

  // Without an explicit release the next retry would stop at the lock again and not reach the
  // network.
  held->release();
  // Nothing can be downloaded from the closed port: a network failure, E001.
  retried = rt.block_on(run_sidecar_retry(svc, rt, sink));
  ASSERT_FALSE(retried.ok());
  EXPECT_TRUE(retried.error().text().starts_with("Failed to connect to http://127.0.0.1:9/"))
      << retried.error().text();
  // The sink still holds the events of the first retry, so only the last one belongs to this
  // failure.
  EXPECT_EQ(sink.payloads(sidecar::kStatusEvent).back()["errorCode"], "E001");
}

}  // namespace
}  // namespace corvane::commands
