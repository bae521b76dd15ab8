// Events a page emits, through the real window server and real /ipc connections: they reach
// every page and never the in-process listeners, so a page cannot forge a native event.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "commands/context/dialog_grants.h"
#include "commands/context/framework_plugins.h"
#include "app_context/generated_context.h"
#include "core/runtime.h"
#include "support/window_client.h"

namespace corvane::app {
namespace {

using nlohmann::json;

class PageEvents : public ::testing::Test {
 protected:
  PageEvents()
      : runtime_(RuntimeOptions{1, 1}),
        server_(io_),
        context_(app_context::build_generated_context({}).value()),
        plugins_(server_, runtime_, context_, grants_) {
    server_.set_handler([this](shell::IpcRequest req, shell::Responder res) {
      plugins_.invoke(std::move(req), std::move(res));
    });
    EXPECT_TRUE(server_.start().ok());
    server_.set_ready();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageEvents() override {
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Opens the main window's page as the window does and connects it.
  void open_main(::corvane::test::IpcPage& page) {
    auto ticket = server_.register_window("main");
    auto key = ::corvane::test::page_key_of(
        ::corvane::test::http_get(server_.port(), "/?token=" + server_.token() + "&w=" + ticket));
    ASSERT_TRUE(key);
    ASSERT_FALSE(page.open(server_.port(), server_.token(), key));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  Runtime runtime_;
  shell::WindowServer server_;
  app_context::GeneratedContext context_;
  commands::DialogGrants grants_;
  commands::FrameworkPlugins plugins_;
  std::thread thread_;
};

TEST_F(PageEvents, PageEmittedNativeEventNamesReachPagesButNoInProcessListener) {
  std::mutex mu;
  std::vector<std::string> heard;
  for (const char* name : {"acp://event", "sidecar-status"})
    server_.listen(name, [&](std::string_view event, const json&) {
      std::lock_guard lock(mu);
      heard.emplace_back(event);
    });

  ::corvane::test::IpcPage emitter, other;
  open_main(emitter);
  // A page of no window: refused the main window's operations, but it hears every event. The
  // round trip also makes sure its connection is in place before anything is emitted.
  ASSERT_FALSE(other.open(server_.port(), server_.token()));
  ASSERT_EQ(other.call(1, "plugin:app|name")["ok"], false);

  const json forged = {{"sessionId", "s1"}, {"update", {{"kind", "agent_message_chunk"}}}};
  std::uint64_t id = 10;
  for (const char* name : {"acp://event", "sidecar-status"}) {
    json answer = emitter.call(++id, "plugin:event|emit", {{"event", name}, {"payload", forged}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  }
  // The emitter saw its events before its answers; the other page sees them in order.
  ASSERT_EQ(emitter.events.size(), 2u);
  for (auto* page : {&emitter, &other}) {
    std::vector<json> frames = page->events;
    while (frames.size() < 2) frames.push_back(page->next_frame());
    EXPECT_EQ(frames[0], (json{{"event", "acp://event"}, {"payload", forged}}));
    EXPECT_EQ(frames[1], (json{{"event", "sidecar-status"}, {"payload", forged}}));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(heard.empty()) << "a page's event reached native code: " << heard.front();
  }

  // The same names from the native side reach the listeners and the pages.
  server_.emit("acp://event", 1);
  EXPECT_EQ(other.next_frame(), (json{{"event", "acp://event"}, {"payload", 1}}));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, std::vector<std::string>{"acp://event"});
}

}  // namespace
}  // namespace corvane::app
