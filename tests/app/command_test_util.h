// A fixture for command tests: an AppState with a real database in a temporary folder, and a
// way to call any command of the table as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"

namespace corvane::app::test {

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

  Result<nlohmann::json> call(std::string_view name,
                              nlohmann::json args = nlohmann::json::object()) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry && entry->text_handler) {
      // The answer's text, read back as the page reads it.
      auto text = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, args));
      if (!text) return std::move(text).error();
      return nlohmann::json::parse(text->text);
    }
    if (!entry || !entry->handler) return Error::plain("no such command");
    return rt.block_on(entry->handler(state, commands::CommandContext{"main"}, args));
  }

  void sql(const std::string& text) {
    auto job = [text](services::db::Connection& c) -> Status { return c.execute_batch(text); };
    Status s = rt.block_on(state.db->run(std::move(job)));
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  services::test::TempDir data;
  Runtime rt;
  commands::AppState state;
};

}  // namespace corvane::app::test
