// Endpoints, extension resources, MCP servers, reload generations and expert profiles in the
// store.
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"

namespace corvane::services::test {
namespace {

class RegistryStore : public DbTest {
 protected:
  void add_resource(const std::string& id, const std::string& columns, const std::string& values) {
    sql("INSERT INTO extension_resources (id, kind, source, name" +
        (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + id + "', " + values + ")");
  }
  ExtensionResource find(const std::string& id) {
    auto resources = await(db->list_extension_resources());
    for (auto& x : *resources)
      if (x.id == id) return x;
    ADD_FAILURE() << "no resource " << id;
    return {};
  }
};

TEST_F(RegistryStore, EndpointsRoundTripAndADamagedModelListReadsEmpty) {
  ApiEndpoint e = ApiEndpoint::read_json(parse_json_strict(R"({"id":"e1","name":"E","url":"u",
      "apiKey":"cvenc:v2:x","status":"connected","latency":12,"models":[
      {"id":"m","name":"M","contextWindow":200000,"isActive":true},
      ["n","N",1000,false,"manual"]],"defaultModel":"m","defaultSubagentModel":""})")
                                             .value())
                      .value();
  ASSERT_TRUE(await(db->save_endpoint(e)).ok());
  auto list = await(db->list_api_endpoints());
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), e);
  EXPECT_EQ(list->front().models[1].source, "manual");
  EXPECT_EQ(dump_compact(list->front().to_ordered_json()).find("apiKey"), std::string::npos);

  auto damaged_flag = [&](std::string id) {
    return await(db->run([id](db::Connection& c) { return db::endpoint_models_damaged(c, id); }));
  };
  EXPECT_EQ(*damaged_flag("e1"), false);
  EXPECT_EQ(*damaged_flag("unknown"), false);
  // Not JSON, JSON that is not a list, a list with an invalid model, not text at all.
  for (const char* models : {"'not a list'", "'{}'", R"('[{"id":"m"}]')", "x'5b5d'", "7"}) {
    SCOPED_TRACE(models);
    sql(std::string("UPDATE api_endpoints SET models = ") + models);
    auto damaged = await(db->list_api_endpoints());
    ASSERT_TRUE(damaged.ok()) << damaged.error().message;
    ASSERT_EQ(damaged->size(), 1u);
    ApiEndpoint without_models = e;
    without_models.models.clear();
    EXPECT_EQ(damaged->front(), without_models);
    EXPECT_EQ(*damaged_flag("e1"), true);
  }
  EXPECT_EQ(*await(db->delete_api_endpoint("e1")), true);
  EXPECT_EQ(*await(db->delete_api_endpoint("e1")), false);
}

TEST_F(RegistryStore, ExtensionRowsMapTagsStatusAndMetadataErrors) {
  const std::string manifest = R"('{"capabilities":[" a ","",3,"b"],"tags":"x"}')";
  add_resource("p", "manifest_json, enabled", "'plugin', 'local', 'P', " + manifest + ", 1");
  add_resource("s", "manifest_json", "'skill', 'builtIn', 'S', " + manifest);
  add_resource("bad-perm", "permission_requests_json, enabled", "'skill', 'local', 'B', '{', 1");
  add_resource("failed", "lifecycle_state, runtime_state, enabled",
               "'plugin', 'marketplace', 'F', 'ready', 'failed', 1");
  add_resource("reload", "runtime_state, reload_required, enabled",
               "'plugin', 'local', 'R', 'active', 1, 1");
  add_resource("blocked", "lifecycle_state, enabled, storage_path",
               "'skill', 'local', 'K', 'blocked', 1, ''");
  add_resource("plain-error", "runtime_error", "'skill', 'local', 'E', 'plain text'");

  ExtensionResource p = find("p");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.status, ExtensionStatus::enabled);
  EXPECT_EQ(p.lifecycle_state, "disabled");
  EXPECT_TRUE(find("s").tags.empty());
  EXPECT_FALSE(find("s").lifecycle_state.has_value());

  ExtensionResource bad = find("bad-perm");
  EXPECT_EQ(bad.status, ExtensionStatus::invalid);
  ASSERT_TRUE(bad.runtime.error.has_value());
  EXPECT_EQ(bad.runtime.error->code, "extension_metadata_invalid");
  EXPECT_TRUE(
      bad.runtime.error->message.starts_with("permission_requests_json contains invalid JSON: "));
  EXPECT_EQ(find("failed").status, ExtensionStatus::failed);
  EXPECT_EQ(find("reload").status, ExtensionStatus::reload_required);
  EXPECT_EQ(find("blocked").status, ExtensionStatus::blocked);
  EXPECT_FALSE(find("blocked").storage_path_summary.has_value());
  EXPECT_EQ(find("plain-error").runtime.error, (CommandError{"runtime_error", "plain text"}));
}

TEST_F(RegistryStore, EnablingRefusesIdsThatMapToTheSameFolder) {
  add_resource("Skill-A", "enabled", "'skill', 'local', 'A', 1");
  add_resource("skill-a", "", "'skill', 'local', 'a'");
  auto refused = await(db->set_extension_enabled("skill-a", true));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is("RUNTIME_RESOURCE_MAPPING_CONFLICT"));
  EXPECT_EQ(find("skill-a").status, ExtensionStatus::disabled);
  auto disabled = await(db->set_extension_enabled("Skill-A", false));
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ((*disabled)->status, ExtensionStatus::disabled);
  EXPECT_TRUE(await(db->set_extension_enabled("skill-a", true)).ok());
  EXPECT_FALSE(await(db->set_extension_enabled("missing", false))->has_value());
  add_resource("../up", "", "'plugin', 'local', 'U'");
  EXPECT_TRUE(
      await(db->set_extension_enabled("../up", true)).error().is("RUNTIME_RESOURCE_INVALID_ID"));
}

TEST_F(RegistryStore, ReloadGenerationsBindOnceAndCompleteInOrder) {
  add_resource("x", "reload_required", "'skill', 'local', 'X', 1");
  ASSERT_TRUE(await(db->mark_runtime_reload_required(5)).ok());
  add_resource("y", "reload_required", "'skill', 'local', 'Y', 1");
  ASSERT_TRUE(await(db->mark_runtime_reload_required(6)).ok());
  EXPECT_EQ(sql_i64("SELECT reload_generation FROM extension_resources WHERE id = 'x'"), 5);
  EXPECT_EQ(sql_i64("SELECT reload_generation FROM extension_resources WHERE id = 'y'"), 6);
  ASSERT_TRUE(await(db->complete_runtime_reload(5)).ok());
  EXPECT_EQ(sql_i64("SELECT reload_required FROM extension_resources WHERE id = 'x'"), 0);
  EXPECT_EQ(sql_i64("SELECT reload_required FROM extension_resources WHERE id = 'y'"), 1);
  EXPECT_EQ(sql_text("SELECT runtime_state FROM extension_resources WHERE id = 'x'"), "unloaded");
}

TEST_F(RegistryStore, McpServersFromScansStartDisabledAndSecretsAreMaskedForTheWindow) {
  const std::string spec =
      R"({"mcpServers":{"s":{"command":"npx","env":{"API_TOKEN":"abcdefghijklmnopqrst"},)"
      R"("headers":{"Authorization":"Bearer 12345678901234567890"}}}})";
  LocalMcpServerRecord scanned{"scanned", spec, {}, {}, {}, {}, McpServerOrigin::discovered};
  LocalMcpServerRecord saved{"saved", "{}", {}, {}, {}, {}, McpServerOrigin::user_saved};
  ASSERT_TRUE(await(db->save_local_mcp_server(scanned)).ok());
  ASSERT_TRUE(await(db->save_local_mcp_server(saved)).ok());
  auto list = *await(db->list_mcp_servers());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "saved");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_FALSE(list[1].enabled) << "a server a scan brings waits for the user";
  EXPECT_EQ(list[1].runtime.state, ExtensionRuntimeState::unloaded);

  nlohmann::json masked = mask_mcp_spec_secrets(list[1].spec);
  const std::string text = masked.dump();
  EXPECT_EQ(text.find("abcdefghijklmnopqrst"), std::string::npos);
  EXPECT_EQ(text.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(masked["mcpServers"]["s"]["command"], "npx");

  sql("UPDATE mcp_servers SET spec_json = '{oops' WHERE id = 'saved'");
  EXPECT_TRUE(await(db->list_mcp_servers()).error().is("MCP_SPEC_DAMAGED"));
}

TEST_F(RegistryStore, ExpertProfilesLoadOrReportMissingAndDamaged) {
  EXPECT_EQ(await(db->load_expert_profile("e")).error().message, "专家配置不存在，请重新选择");
  sql(R"(INSERT INTO expert_profiles VALUES ('e', '', '{"id":"e","skillIds":["a"],"extra":1}'),
                                            ('bad', '', '{"id":7}'))");
  auto e = await(db->load_expert_profile("e"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->skill_ids, std::vector<std::string>{"a"});
  e->project_path = "/p";
  EXPECT_EQ(e->to_json_text(), R"({"extra":1,"id":"e","projectPath":"/p","skillIds":["a"]})");
  EXPECT_EQ(await(db->load_expert_profile("bad")).error().message, "专家配置损坏");
}

}  // namespace
}  // namespace corvane::services::test
