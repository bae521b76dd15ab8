// Endpoints, extension resources, MCP servers, reload generations and expert profiles in the
// store.
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"
#include "services/extensions/mcp_spec.h"

#include <algorithm>
#include <limits>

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

// A built-in registration never replaces what the user installed, keeps the user's switch and
// the stored runtime values it does not name, and clears the optional texts it leaves out.
TEST_F(RegistryStore, BuiltInResourcesUpsertOnlyTheirOwnRows) {
  add_resource("mine", "version, enabled, updated_at", "'skill', 'local', 'Mine', '1', 0, '2020-01-01 00:00:00'");
  auto upsert = [&](const BuiltinResourceRecord& r) {
    Status s = await(db->run([r](db::Connection& c) { return db::upsert_builtin_resource(c, r); }));
    EXPECT_TRUE(s.ok()) << s.error().message;
  };
  const std::string row_of_mine =
      "SELECT kind || source || name || version || enabled || updated_at || manifest_json FROM "
      "extension_resources WHERE id = 'mine'";
  const std::string before = sql_text(row_of_mine);
  BuiltinResourceRecord over{"mine", "plugin", "Theirs", "9", std::nullopt, R"({"x":1})", "/b"};
  upsert(over);
  EXPECT_EQ(sql_text(row_of_mine), before);

  BuiltinResourceRecord b{"b", "skill", "B", "1.0", "d", "{}", "/res/b"};
  upsert(b);
  EXPECT_EQ(sql_text("SELECT enabled || lifecycle_state || runtime_state || dependency_status_json || "
                     "permission_requests_json || permission_grants_json || reload_required || "
                     "coalesce(reload_generation, 'null') FROM extension_resources WHERE id = 'b'"),
            "1disabledunloaded[][][]0null");
  sql("UPDATE extension_resources SET enabled = 0, runtime_state = 'active', reload_generation = 4, "
      "installed_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00' WHERE id = 'b'");
  b.version.reset();
  b.lifecycle_state = "ready";
  upsert(b);
  EXPECT_EQ(sql_text("SELECT enabled || coalesce(version, 'null') || lifecycle_state || runtime_state || "
                     "reload_generation || installed_at FROM extension_resources WHERE id = 'b'"),
            "0nullreadyactive42020-01-01 00:00:00");
  EXPECT_NE(sql_text("SELECT updated_at FROM extension_resources WHERE id = 'b'"), "2020-01-01 00:00:00");

  add_resource("empty", "storage_path", "'skill', 'local', 'E', ''");
  auto paths = await(db->run([](db::Connection& c) { return db::list_resource_storage_paths(c); }));
  ASSERT_TRUE(paths.ok()) << paths.error().message;
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"", "/res/b"}));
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

}

// Env and header values reach the window masked; what the window sends back masked keeps the
// stored values, a changed value is written, and only a real change of an enabled server asks
// for a reload.
TEST_F(RegistryStore, AUserSaveOfTheMaskedAnswerKeepsTheStoredSecrets) {
  auto config = read_json_record<McpServerConfig>(parse_json_strict(R"({"id":"s","enabled":false,
      "source":"local","spec":{"command":"npx","env":{"TOKEN":"abcdefghijklmnopqrst","EMPTY":"",
      "SHORT":"abc"},"headers":{"Authorization":"Bearer 12345678901234567890"}}})").value());
  ASSERT_TRUE(config.ok()) << config.error().message;
  auto saved = await(db->upsert_local_mcp_server(*config));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_TRUE(saved->enabled) << "a server the user saves starts enabled";
  EXPECT_FALSE(saved->runtime.reload_required) << "a new server has no running agent to reload";

  const nlohmann::ordered_json answer = saved->to_ordered_json();
  const std::string text = dump_compact(answer);
  EXPECT_EQ(text.find("abcdefghijklmnopqrst"), std::string::npos) << text;
  EXPECT_EQ(text.find("12345678901234567890"), std::string::npos) << text;
  EXPECT_EQ(answer["spec"]["env"]["EMPTY"], "") << "an empty value has nothing to hide";
  EXPECT_EQ(answer["spec"]["env"]["SHORT"], "••••••••");

  // The window sends the answer back unchanged: nothing moves, no reload.
  auto echoed = read_json_record<McpServerConfig>(parse_json_strict(text).value());
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  auto again = await(db->upsert_local_mcp_server(*echoed));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->spec, config->spec);
  EXPECT_FALSE(again->runtime.reload_required);
  EXPECT_EQ(sql_i64("SELECT reload_required FROM mcp_servers WHERE id = 's'"), 0);

  // One value changed in the window: that one is written, the masked ones keep theirs, and the
  // enabled server waits for its reload.
  echoed->spec["env"]["SHORT"] = "xyz";
  auto changed = await(db->upsert_local_mcp_server(*echoed));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed->spec["env"]["SHORT"], "xyz");
  EXPECT_EQ(changed->spec["env"]["TOKEN"], "abcdefghijklmnopqrst");
  EXPECT_EQ(changed->spec["headers"]["Authorization"], "Bearer 12345678901234567890");
  EXPECT_TRUE(changed->runtime.reload_required);
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 's'").find("••"),
            std::string::npos)
      << "no mask is ever stored";
}

// A configuration that does not read fails neither the list nor the other rows: the row is listed with
// an empty configuration and its error, refuses validation, is never bound, and a save repairs it.
TEST_F(RegistryStore, ADamagedSpecRowIsListedWithItsErrorBesideTheOthers) {
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES "
      "('a', 'local', '{\"command\":\"x\"}', 1), ('b', 'local', '{oops', 1), "
      "('c', 'local', '{\"url\":\"https://h\"}', 0)");
  auto list = await(db->list_mcp_servers());
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].spec_error);
  EXPECT_FALSE((*list)[2].spec_error);
  const McpServerConfig& damaged = (*list)[1];
  ASSERT_TRUE(damaged.spec_error);
  EXPECT_EQ(damaged.spec_error->code, "MCP_SPEC_DAMAGED");
  EXPECT_EQ(damaged.spec, nlohmann::json::object());
  const nlohmann::ordered_json shown = damaged.to_ordered_json();
  EXPECT_EQ(shown["runtime"]["error"]["code"], "MCP_SPEC_DAMAGED");
  EXPECT_NE(shown["runtime"]["error"]["message"].get<std::string>().find("MCP 服务 b"),
            std::string::npos);
  EXPECT_EQ(extensions::McpServerSpec::validate(damaged).error().message,
            "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)");

  McpServerConfig repair = damaged;
  repair.spec_error.reset();
  repair.spec = {{"command", "y"}};
  auto repaired = await(db->upsert_local_mcp_server(repair));
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  EXPECT_FALSE(repaired->spec_error);
  EXPECT_TRUE(repaired->runtime.reload_required) << "the enabled server's agents held nothing usable";
}

// A built-in or TFS registration changes only rows of its own source; a user's server of the
// same id is left byte for byte, and a scan never replaces a stored row.
TEST_F(RegistryStore, RegistrationsChangeOnlyRowsOfTheirOwnSource) {
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled, updated_at) VALUES "
      "('mine', 'local', '{\"command\":\"mine\"}', 0, '2020-01-01 00:00:00'), "
      "('tfs', 'tfsBuiltin', '{\"command\":\"old\"}', 0, '2020-01-01 00:00:00')");
  const std::string before =
      sql_text("SELECT source || spec_json || enabled || updated_at FROM mcp_servers WHERE id = 'mine'");
  McpServerRegistration mine{"mine", "tfsBuiltin", R"({"command":"theirs"})", {}, {}, {}, {}};
  McpServerRegistration tfs{"tfs", "tfsBuiltin", R"({"command":"new"})", {}, {}, {}, {}};
  McpServerRegistration fresh{"fresh", "tfsBuiltin", R"({"command":"f"})", {}, {}, {}, {}};
  ASSERT_TRUE(await(db->upsert_tfs_builtin_mcp_servers({mine, tfs, fresh})).ok());
  EXPECT_EQ(sql_text("SELECT source || spec_json || enabled || updated_at FROM mcp_servers WHERE id = 'mine'"),
            before);
  EXPECT_EQ(sql_text("SELECT spec_json FROM mcp_servers WHERE id = 'tfs'"), R"({"command":"new"})");
  EXPECT_EQ(sql_i64("SELECT enabled FROM mcp_servers WHERE id = 'tfs'"), 0) << "the user's switch survives";
  EXPECT_EQ(sql_i64("SELECT enabled FROM mcp_servers WHERE id = 'fresh'"), 1);
  ASSERT_TRUE(await(db->run([](db::Connection& c) {
                  return db::upsert_builtin_mcp_server(
                      c, McpServerRegistration{"tfs", "builtIn", R"({"command":"b"})", {}, {}, {}, {}}, true);
                })).ok());
  EXPECT_EQ(sql_text("SELECT source || spec_json FROM mcp_servers WHERE id = 'tfs'"),
            R"(tfsBuiltin{"command":"new"})");

  LocalMcpServerRecord rescan{"mine", R"({"command":"scan"})", {}, {}, {}, {}, McpServerOrigin::discovered};
  ASSERT_TRUE(await(db->save_local_mcp_server(rescan)).ok());
  EXPECT_EQ(sql_text("SELECT source || spec_json || enabled || updated_at FROM mcp_servers WHERE id = 'mine'"),
            before);
}

TEST_F(RegistryStore, SwitchRenameFindAndGenerationRules) {
  sql("INSERT INTO mcp_servers (id, source, spec_json, enabled, updated_at) VALUES "
      "('loc', 'local', '{}', 1, '2020-01-01 00:00:00'), ('bi', 'builtIn', '{}', 1, '2020-01-01 00:00:00')");
  auto same = await(db->set_mcp_server_enabled("loc", true));
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(sql_text("SELECT updated_at || runtime_state FROM mcp_servers WHERE id = 'loc'"),
            "2020-01-01 00:00:00unloaded");
  sql("UPDATE mcp_servers SET reload_generation = 3 WHERE id = 'loc'");
  auto off = await(db->set_mcp_server_enabled("loc", false));
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_TRUE(off->changed);
  EXPECT_FALSE(off->server.enabled);
  EXPECT_EQ(off->server.runtime.state, ExtensionRuntimeState::reload_required);
  EXPECT_EQ(sql_text("SELECT reload_required || coalesce(reload_generation, 'null') FROM mcp_servers "
                     "WHERE id = 'loc'"),
            "1null");
  EXPECT_EQ(await(db->set_mcp_server_enabled("LOC", true)).error().message, "MCP server not found: LOC");
  EXPECT_EQ(await(get_mcp_server(*db, "Loc")).error().message, "MCP server not found: Loc");
  EXPECT_EQ(await(get_mcp_server(*db, "bi"))->source, "builtIn");

  auto renamed = await(db->set_mcp_display_name("loc", std::string("Mine")));
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  EXPECT_EQ(renamed->to_ordered_json()["displayName"], "Mine");
  auto cleared = await(db->set_mcp_display_name("loc", std::nullopt));
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->to_ordered_json().contains("displayName"));
  EXPECT_EQ(await(db->set_mcp_display_name("bi", std::string("x"))).error().message,
            "仅支持修改已存在的自建 MCP 显示名称");
  EXPECT_EQ(await(db->set_mcp_display_name("none", std::string("x"))).error().message,
            "仅支持修改已存在的自建 MCP 显示名称");
  auto found = await(db->find_mcp_server("none"));
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);

  // A generation the column cannot hold is refused and binds nothing.
  const auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_TRUE(await(db->mark_runtime_reload_required(too_big))
                  .error()
                  .is("RUNTIME_RELOAD_GENERATION_OUT_OF_RANGE"));
  EXPECT_EQ(sql_text("SELECT coalesce(reload_generation, 'null') FROM mcp_servers WHERE id = 'loc'"), "null");
  ASSERT_TRUE(await(db->mark_runtime_reload_required(7)).ok());
  EXPECT_EQ(sql_i64("SELECT reload_generation FROM mcp_servers WHERE id = 'loc'"), 7);
}

// The window's config arrives as an object or as the six-element array; the runtime may be
// left off.
TEST_F(RegistryStore, McpServerConfigReadsItsArrayForm) {
  auto five = read_json_record<McpServerConfig>(parse_json_strict(R"(["x",null,true,"local",{}])").value());
  ASSERT_TRUE(five.ok()) << five.error().message;
  EXPECT_EQ(five->id, "x");
  EXPECT_EQ(five->runtime, ExtensionRuntimeInfo{});
  auto short_form = read_json_record<McpServerConfig>(parse_json_strict(R"(["x",null,true])").value());
  ASSERT_FALSE(short_form.ok());
  EXPECT_EQ(short_form.error().message, "invalid length 3, expected struct McpServerConfig with 7 elements");
}

}  // namespace
}  // namespace corvane::services::test
