// A fixture for commands called the way the window calls them: the real window server on
// 127.0.0.1 in front of the real dispatcher and a real database (CommandTest), with the main
// window's page connected over /ipc, sessions inserted by hand, and the events a page got read
// up to a marker, so that an event that did not come is known not to come.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/server_events.h"
#include "command_test_util.h"
#include "support/window_client.h"

namespace corvane::app::test {

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class WindowIpcTest : public CommandTest {
 protected:
  using json = nlohmann::json;

  // Starts the server with the dispatcher behind it and opens the main window's page. Call from
  // SetUp under ASSERT_NO_FATAL_FAILURE, after the state the commands need is in place.
  void start_window_server() {
    ASSERT_TRUE(server_.start().ok());
    server_.set_ready();
    state.events = std::make_unique<ServerEventSink>(server_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(state, commands::command_table());
    server_.set_handler([this](shell::IpcRequest req, shell::Responder res) {
      dispatcher_->dispatch(std::move(req), std::move(res));
    });
    auto ticket = server_.register_window("main");
    auto key = corvane::test::page_key_of(
        corvane::test::http_get(server_.port(), "/?token=" + server_.token() + "&w=" + ticket));
    ASSERT_TRUE(key);
    ASSERT_FALSE(main_.open(server_.port(), server_.token(), key));
  }
  void TearDown() override { server_.stop(); }

  void add_session(const std::string& id, const std::optional<std::string>& project) {
    auto job = [id, project](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO sessions (id, title, project_path, created_at, updated_at) "
          "VALUES (?1, 't', ?2, '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
          {id, project});
      if (!r) return std::move(r).error();
      return {};
    };
    Status s = rt.block_on(state.db->run(std::move(job)));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // One command from the main window's page: its result, or {"error": text}.
  json ipc(const std::string& cmd, json args) { return main_.result_of(++id_, cmd, args); }
  static std::string error_of(const json& answer) { return corvane::test::IpcPage::error_of(answer); }

  // The events of `page` up to (not including) a marker pushed to every page after them. Events
  // that came while a command's answer was awaited were kept by the page and come first.
  std::vector<json> events_until_marker(corvane::test::IpcPage& page) {
    server_.emit("test://marker", ++marker_);
    std::vector<json> out;
    auto take = [&](json f) {
      if (f["event"] == "test://marker") return f["payload"] == marker_;  // older ones skipped
      out.push_back(std::move(f));
      return false;
    };
    while (!page.events.empty()) {
      json f = std::move(page.events.front());
      page.events.erase(page.events.begin());
      if (take(std::move(f))) return out;
    }
    for (json f = page.next_frame(); !f.is_null(); f = page.next_frame())
      if (f.contains("event") && take(std::move(f))) return out;
    ADD_FAILURE() << "the marker did not arrive";
    return out;
  }

  shell::WindowServer server_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  corvane::test::IpcPage main_;
  std::uint64_t id_ = 0;
  int marker_ = 0;
};

}  // namespace corvane::app::test
