#include "commands/context/framework_plugins.h"
#include "commands/context/dialog_grants.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>

#include "app_context/generated_context.h"
#include "core/runtime.h"
#include "platform/folders.h"

namespace corvane::app {
namespace {

using nlohmann::json;

class FrameworkPluginsTest : public ::testing::Test {
 protected:
  FrameworkPluginsTest()
      : runtime_(RuntimeOptions{1, 1}),
        server_(io_),
        context_(app_context::build_generated_context({}).value()),
        plugins_(server_, runtime_, context_, grants_) {}

  // One call as the page in window `label` makes it; waits briefly for the answer.
  Result<json> call(std::string cmd, json args = json::object(), std::string label = "main") {
    shell::IpcRequest req;
    req.id = 1;
    req.cmd = std::move(cmd);
    req.args = std::move(args);
    req.window_label = std::move(label);
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    plugins_.call(req, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return Error::plain("no answer");
    return future.get();
  }

  std::string error_of(Result<json> r) { return r ? "(succeeded)" : r.error().text(); }

  boost::asio::io_context io_;
  Runtime runtime_;
  shell::WindowServer server_;
  app_context::GeneratedContext context_;
  commands::DialogGrants grants_;
  commands::FrameworkPlugins plugins_;
};

TEST_F(FrameworkPluginsTest, RefusesWhatTheCapabilityListDoesNotGrant) {
  EXPECT_EQ(error_of(call("plugin:window|show")),
            "plugin:window|show not allowed. Permissions associated with this command: "
            "core:window:allow-show");
  EXPECT_EQ(error_of(call("plugin:window|set_title", {{"value", "x"}}, "signin")),
            "plugin:window|set_title not allowed on window \"signin\". Permissions associated "
            "with this command: core:window:allow-set-title");
  EXPECT_EQ(error_of(call("plugin:opener|open_url", {{"url", "https://example.com"}})),
            "plugin:opener|open_url not allowed. Permissions associated with this command: "
            "opener:allow-open-url");
  EXPECT_FALSE(call("plugin:notification|notify", {{"options", {{"title", "t"}}}}));
  EXPECT_FALSE(call("plugin:shell|execute"));
  // Granted, but not offered on this platform: answered like an unknown command.
  EXPECT_EQ(error_of(call("plugin:fs|read_file", {{"path", "/etc/passwd"}})),
            "Command plugin:fs|read_file not found");
  // The updater is driven by the update commands alone: nothing bypasses their confirmation.
  for (const char* name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
                           "plugin:updater|install"})
    EXPECT_EQ(error_of(call(name)), std::string("Command ") + name + " not found");
}

TEST_F(FrameworkPluginsTest, AnswersApplicationNameAndVersionFromTheConfiguration) {
  EXPECT_EQ(call("plugin:app|name").value_or(nullptr), "Corvane");
  EXPECT_EQ(call("plugin:app|version").value_or(nullptr), "3.3.4");
}

TEST_F(FrameworkPluginsTest, PageEventsAreCheckedAndNeverReachInProcessListeners) {
  std::vector<json> seen;
  server_.listen("page://ping",
                 [&](std::string_view, const json& payload) { seen.push_back(payload); });
  EXPECT_TRUE(call("plugin:event|emit", {{"event", "page://ping"}, {"payload", {{"n", 1}}}}));
  EXPECT_TRUE(seen.empty()) << "a page's event reached native code";
  server_.emit("page://ping", 2);  // the native side's own events still do
  EXPECT_EQ(seen, std::vector<json>{2});

  EXPECT_EQ(error_of(call("plugin:event|emit")),
            "invalid args `event` for command `emit`: command emit missing required key event");
  EXPECT_EQ(error_of(call("plugin:event|emit", {{"event", 5}})),
            "invalid args `event` for command `emit`: invalid type: integer `5`, expected a "
            "string");
  EXPECT_NE(error_of(call("plugin:event|emit", {{"event", "a b"}})).find("Event name must"),
            std::string::npos);

  auto first = call("plugin:event|listen", {{"event", "chat://queue"}, {"handler", 3}});
  auto second = call("plugin:event|listen", {{"event", "chat://queue"}, {"handler", 4}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "chat://queue"}, {"eventId", *first}}));
  EXPECT_FALSE(call("plugin:event|unlisten", {{"event", "chat://queue"}}));
}

TEST_F(FrameworkPluginsTest, ResolvesBaseDirectories) {
  auto data = platform::app_data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "appData"}}).value_or(nullptr),
            data->string());
  EXPECT_EQ(
      call("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "logs/a.log"}})
          .value_or(nullptr),
      (*data / "logs/a.log").string());
  for (std::string_view escape : {"../x", "/etc", "a/../../x"})
    EXPECT_FALSE(
        call("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", escape}}))
        << escape;
  EXPECT_NE(error_of(call("plugin:path|resolve_directory", {{"directory", "system32"}}))
                .find("unknown variant `system32`"),
            std::string::npos);
}

TEST_F(FrameworkPluginsTest, WindowControlsAndDialogsWithoutAWindow) {
  // No window runs in the test: controls are acknowledged, dialogs answer that none can open.
  for (std::string_view cmd : {"plugin:window|minimize", "plugin:window|maximize",
                               "plugin:window|unmaximize", "plugin:window|close"})
    EXPECT_EQ(call(std::string(cmd)).value_or("failed"), json(nullptr)) << cmd;
  EXPECT_TRUE(call("plugin:window|set_title", {{"value", "Corvane - x"}}));
  EXPECT_FALSE(call("plugin:window|set_title"));

  // Unlike a cancelled chooser (null), a missing one is an error the page can tell apart.
  EXPECT_TRUE(error_of(call("plugin:dialog|open")).starts_with("DIALOG_UNAVAILABLE: "));
  EXPECT_TRUE(error_of(call("plugin:dialog|save",
                            {{"options",
                              {{"title", "Export"},
                               {"defaultPath", "/tmp/a.md"},
                               {"filters", {{{"name", "Markdown"}, {"extensions", {"md"}}}}}}}}))
                  .starts_with("DIALOG_UNAVAILABLE: "));
  EXPECT_NE(error_of(call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}))
                .find("invalid args `options` for command `open`"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::app
