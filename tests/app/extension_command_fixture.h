// A command test over the extension registry: the command fixture's real database and
// temporary home, with the application folders the extension commands read (the data folder, a
// resource root whose bundle is "builtin"), the project skills' shared state and an agent pool
// with open admissions, so that a recorded change takes a reload generation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "services/extensions/project_skills.h"
#include "support/pool_test_peer.h"

namespace corvane::app::test {

class ExtensionCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    state.app_data_dir = data.path();
    state.resource_root = data.path() / "resources";
    state.project_skills = std::make_shared<services::extensions::ProjectSkillsState>();
    state.acp_pool = acp::AcpPool::create(rt.executor());
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(AcpPoolTestPeer::manager(state.acp_pool).reconcile_startup_reservations({}, {}).ok());
  }

  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::filesystem::path home() const { return data.path() / "home"; }
  // Corvane's own store of installed skills and plugins under that home.
  std::filesystem::path store() const { return home() / ".corvane" / ".claude"; }
  std::filesystem::path bundle() const { return data.path() / "resources" / "builtin"; }

  std::uint64_t desired_generation() {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).reloads().record().desired_generation;
  }

  // One column of one row as text ("null" for NULL, "absent" without the row).
  std::string column(const std::string& table, const std::string& id, const std::string& name) {
    auto r = rt.block_on(state.db->run([=](services::db::Connection& c) {
      return c.query_row<std::string>("SELECT COALESCE(CAST(" + name + " AS TEXT), 'null') FROM " + table + " WHERE id = ?1",
                                      {id}, [](const services::db::Row& row) { return row.text(0); });
    }));
    if (!r) return r.error().text();
    return r->value_or("absent");
  }
};

}  // namespace corvane::app::test
