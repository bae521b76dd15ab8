// A fixture for command tests: an AppState with a real database in a temporary folder, and a
// way to call any command of the table as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/trace_store/trace_store.h"
#include "support/test_util.h"

namespace corvane::app::test {

// Calls a command of the table as the dispatcher would; a text answer is read back as the page
// reads it.
inline Result<nlohmann::json> call_command(Runtime& rt, commands::AppState& state, std::string_view name,
                                           const nlohmann::json& args) {
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
  EXPECT_NE(entry, nullptr) << name;
  if (entry && entry->text_handler) {
    auto text = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, args));
    if (!text) return std::move(text).error();
    return nlohmann::json::parse(text->text);
  }
  if (entry && entry->sync_handler) return entry->sync_handler(state, commands::CommandContext{"main"}, args);
  if (!entry || !entry->handler) return Error::plain("no such command");
  return rt.block_on(entry->handler(state, commands::CommandContext{"main"}, args));
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::DatabaseOptions options;
    options.credentials = services::test::test_codec();
    auto db = rt.block_on(services::Database::open(data.path(), std::move(options)));
    ASSERT_TRUE(db.ok()) << db.error().message;
    state.runtime = &rt;
    state.db = std::move(*db);
  }

  // The exit's order: the trace recorder writes its last batch on `rt`, into the database and the
  // sink of `state`, and ends while they live, whoever else (the pool's services, a turn still
  // finishing) holds the store; then the runtime stops, so that no task left running (a queue
  // publication after the last turn) emits into the sink once `state` is gone.
  void TearDown() override {
    if (auto store = state.trace_store) {
      store->close();
      auto ended = rt.block_on(timeout(std::chrono::seconds(10), store->recorder().join()));
      EXPECT_TRUE(ended.ok()) << "the trace recorder did not end: " << ended.error().text();
    }
    rt.shutdown();
  }

  Result<nlohmann::json> call(std::string_view name,
                              nlohmann::json args = nlohmann::json::object()) {
    return call_command(rt, state, name, args);
  }

  void sql(const std::string& text) {
    auto job = [text](services::db::Connection& c) -> Status { return c.execute_batch(text); };
    Status s = rt.block_on(state.db->run(std::move(job)));
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  services::test::TempDir data;
  // Agent starts and queue captures read the global rules under HOME: never the user's own.
  corvane::test::ScopedEnv home_env{"HOME", (data.path() / "home").string()};
  Runtime rt;
  commands::AppState state;
};

// Someone else's work keeping the database busy (one job of `job` after another), and how long
// another pool user waits for the pool lock meanwhile (it takes and drops it every millisecond).
class BusyDatabase {
 public:
  BusyDatabase(Runtime& rt, commands::AppState& state, std::chrono::milliseconds job) {
    flood_ = std::thread([this, &rt, &state, job] {
      while (!stop_) {
        auto work = [job](services::db::Connection&) -> Status {
          std::this_thread::sleep_for(job);
          return {};
        };
        (void)rt.block_on(state.db->run(work));
      }
    });
    prober_ = std::thread([this, &rt, pool = state.acp_pool] {
      auto probe = [pool]() -> Task<std::chrono::steady_clock::duration> {
        const auto t0 = std::chrono::steady_clock::now();
        auto lock = co_await pool->lock();
        co_return std::chrono::steady_clock::now() - t0;
      };
      while (!stop_) {
        longest_ = std::max(longest_, rt.block_on(probe()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~BusyDatabase() { (void)finish(); }
  // The longest wait for the lock seen.
  std::chrono::milliseconds finish() {
    stop_ = true;
    if (prober_.joinable()) prober_.join();
    if (flood_.joinable()) flood_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration longest_{};
  std::thread flood_, prober_;
};

}  // namespace corvane::app::test
