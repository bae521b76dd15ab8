// The endpoint and model commands as the window reaches them through the command table, with
// the mock model API as the provider and a recording fake in place of the connection pool.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <mutex>

#include "command_test_util.h"
#include "acp/ledger/pool.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/mock_model_api.h"

namespace corvane::app {
namespace {

using nlohmann::json;

class RecordingReloads : public services::endpoints::RuntimeReloads {
 public:
  void request_endpoint_reload(std::string_view id, std::string_view source) override {
    std::lock_guard lock(mu);
    seen.push_back(std::string(source) + ":" + std::string(id));
  }
  boost::asio::awaitable<void> revoke_endpoint(std::string id, std::string source) override {
    std::lock_guard lock(mu);
    seen.push_back("revoke " + source + ":" + id);
    co_return;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

json model(const std::string& id, bool active = true) {
  return {{"id", id}, {"name", id}, {"contextWindow", 200000}, {"isActive", active}};
}

class EndpointCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.running());
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    state.endpoints = std::make_shared<services::endpoints::EndpointState>(reloads);
    state.endpoints->api_limits.total = std::chrono::milliseconds(500);
    // chat_current_endpoint resolves through the connection pool, open as after an empty start.
    state.acp_pool = acp::AcpPool::create(rt.executor());
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
  }

  std::string fails(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error().text();
  }
  json endpoint(std::string id = "", std::string key = "test-key") {
    return {{"id", id},
            {"name", "Mock"},
            {"url", api.base()},
            {"apiKey", key},
            {"status", "unverified"},
            {"models", json::array({model("m1")})},
            {"defaultModel", "m1"},
            {"defaultSubagentModel", ""}};
  }
  std::string save_new() {
    auto r = call("endpoint_save", {{"endpoint", endpoint()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? (*r)["id"].get<std::string>() : "";
  }

  // One value as it is stored; "<none>" for no row.
  std::string query(std::string text, std::string arg) {
    auto job = [text, arg](services::db::Connection& c) {
      return c.query_row<std::string>(text, {arg}, [](const services::db::Row& r) { return r.text(0); });
    };
    auto r = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() && *r ? **r : "<none>";
  }
  std::string setting(const std::string& key) {
    return query("SELECT value FROM settings WHERE key = ?1", key);
  }
  std::string stored_models(const std::string& id) {
    return query("SELECT models FROM api_endpoints WHERE id = ?1", id);
  }

  services::test::MockModelApi api;
  std::shared_ptr<RecordingReloads> reloads = std::make_shared<RecordingReloads>();
};

TEST_F(EndpointCommands, SaveAndListAnswerTheOutboundFormWithoutKey) {
  auto saved = call("endpoint_save", {{"endpoint", endpoint()}, {"set_as_default", nullptr}});
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string id = (*saved)["id"].get<std::string>();
  EXPECT_EQ(reloads->take(), std::vector<std::string>{"endpoint_save:" + id});
  auto list = call("endpoint_list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  for (const json& e : {*saved, (*list)[0]}) {
    EXPECT_FALSE(e.contains("apiKey"));
    EXPECT_EQ(e.size(), 9u);
    EXPECT_TRUE(e["latency"].is_null());
    EXPECT_EQ(e["protocol"], "anthropic");
    EXPECT_EQ(e["models"][0].size(), 8u);
    EXPECT_EQ(e["models"][0]["source"], "auto");
    EXPECT_EQ(e["models"][0]["routingRole"], "balanced");
  }
  EXPECT_EQ(list->dump().find("test-key"), std::string::npos);

  // Unchanged save with a masked key: no reload.
  json again = endpoint(id, "test••••••••-key");
  ASSERT_TRUE(call("endpoint_save", {{"endpoint", again}}).ok());
  EXPECT_TRUE(reloads->take().empty());
}

TEST_F(EndpointCommands, ArgumentErrorsUseTheReadersTexts) {
  const std::string pre = "invalid args `endpoint` for command `endpoint_save`: ";
  json no_status = endpoint();
  no_status.erase("status");
  json no_two = endpoint();
  no_two.erase("url");
  no_two.erase("models");
  json bad_latency = endpoint();
  bad_latency["latency"] = -1;
  json bad_model = endpoint();
  bad_model["models"] = json::array({{{"id", "x"}, {"name", "x"}, {"contextWindow", 1}}});
  json nine = json::array({"", "n", api.base(), "k", "anthropic", "unverified", nullptr, json::array(), "m1"});
  json eleven = nine;
  eleven.push_back("");
  eleven.push_back("extra");
  struct Case {
    json args;
    std::string want;  // empty: the save succeeds
  } cases[] = {
      {json::object(), "invalid args `endpoint` for command `endpoint_save`: command endpoint_save missing required key endpoint"},
      {{{"endpoint", no_status}}, pre + "missing field `status`"},
      {{{"endpoint", no_two}}, pre + "missing field `url`"},
      {{{"endpoint", bad_latency}}, pre + "invalid value: integer `-1`, expected u64"},
      {{{"endpoint", bad_model}}, pre + "missing field `isActive`"},
      {{{"endpoint", nine}}, pre + "invalid length 9, expected struct ApiEndpoint with 10 elements"},
      {{{"endpoint", eleven}}, pre + "invalid length 11, expected fewer elements in array"},
      {{{"endpoint", endpoint()}, {"set_as_default", "yes"}},
       "invalid args `set_as_default` for command `endpoint_save`: invalid type: string \"yes\", expected a boolean"},
      {{{"endpoint", endpoint("", "")}}, "API Key 不能为空"},
      // An argument the command does not take is ignored.
      {{{"endpoint", endpoint()}, {"set_as_default", true}, {"x", 1}}, ""},
  };
  for (const auto& c : cases) {
    if (!c.want.empty()) {
      EXPECT_EQ(fails("endpoint_save", c.args), c.want) << c.args.dump();
      continue;
    }
    auto saved = call("endpoint_save", c.args);
    ASSERT_TRUE(saved.ok()) << c.args.dump() << ": " << saved.error().text();
    EXPECT_EQ(*call("endpoint_list"), json::array({*saved}));
    EXPECT_EQ(setting("defaultEndpointId"), (*saved)["id"].get<std::string>());
    EXPECT_EQ(setting("defaultModel"), "m1");
  }
  // The array form with ten values reads like the object.
  json ten = nine;
  ten.push_back("");
  auto ok = call("endpoint_save", {{"endpoint", ten}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)["url"], api.base());

  json inactive = endpoint();
  inactive["models"] = json::array({model("m1", false)});
  EXPECT_EQ(fails("endpoint_save", {{"endpoint", inactive}, {"set_as_default", true}}),
            "默认主模型不可用，请重新选择");
}

TEST_F(EndpointCommands, ModelEditsAndDelete) {
  const std::string id = save_new();
  reloads->take();
  json added = model("hand");
  added["source"] = "auto";
  auto a = call("endpoint_add_model", {{"id", id}, {"model", added}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)["models"][1]["source"], "manual");
  auto r = call("endpoint_remove_model", {{"id", id}, {"model_id", "m1"}});  // auto: stays
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["models"].size(), 2u);
  r = call("endpoint_remove_model", {{"id", id}, {"model_id", "hand"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["models"].size(), 1u);
  EXPECT_EQ(reloads->take(), std::vector<std::string>(3, "endpoint_models:" + id));
  EXPECT_EQ(fails("endpoint_add_model", {{"id", "nope"}, {"model", model("x")}}), "Endpoint not found");
  EXPECT_EQ(fails("endpoint_add_model", {{"id", id}, {"model", {{"id", "x"}}}}),
            "invalid args `model` for command `endpoint_add_model`: missing field `name`");

  auto unknown = call("endpoint_delete", {{"id", "nope"}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(reloads->take().empty());
  ASSERT_TRUE(call("endpoint_delete", {{"id", id}}).ok());
  EXPECT_EQ(reloads->take(), std::vector<std::string>{"revoke endpoint_delete:" + id});
  EXPECT_TRUE(call("endpoint_list")->empty());
}

TEST_F(EndpointCommands, TestAndDiscoverAgainstTheMockProvider) {
  const std::string id = save_new();
  auto ok = call("endpoint_test", {{"id", id}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_TRUE((*ok)["latency"].is_number_unsigned());
  EXPECT_EQ(api.requests()[0]["headers"]["x-api-key"], "test-key");  // decoded from storage

  api.script({{"/v1/models", {{"status", 401}}}, {"/v1/messages", {{"status", 401}}}});
  auto bad = call("endpoint_test", {{"id", id}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, json({{"error", "Connection failed: HTTP 401 Unauthorized"}, {"success", false}}));
  EXPECT_EQ(fails("endpoint_test", {{"id", "nope"}}), "Endpoint not found");

  api.reset();
  reloads->take();
  auto found = call("endpoint_discover_models", {{"id", id}, {"url", "http://ignored"}});
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["id"], "claude-sonnet-4-6");
  EXPECT_EQ((*found)[0]["supportsImages"], true);
  EXPECT_EQ((*found)[0]["routingRole"], "coding");
  EXPECT_EQ(reloads->take(), std::vector<std::string>{"endpoint_discover_models:" + id});
  EXPECT_EQ((*call("endpoint_list"))[0]["models"], *found);

  auto typed = call("endpoint_discover_models",
                    {{"url", api.base()}, {"api_key", "test-key"}, {"protocol", "openai"}});
  ASSERT_TRUE(typed.ok()) << typed.error().text();
  EXPECT_EQ((*typed)[0]["id"], "gpt-4o-mini");
  EXPECT_EQ(fails("endpoint_discover_models", json::object()), "url required when id is not provided");
  EXPECT_EQ(fails("endpoint_discover_models", {{"url", api.base()}, {"api_key", nullptr}}),
            "api_key required when id is not provided");
  api.script({{"/v1/models", {{"status", 403}}}});
  EXPECT_EQ(fails("endpoint_discover_models", {{"id", id}}), "API returned status 403 Forbidden");
  EXPECT_EQ(fails("endpoint_discover_models", {{"id", "nope"}}), "Endpoint not found");
}

TEST_F(EndpointCommands, UnreadableStoredKeyIsNeverSent) {
  const std::string id = save_new();
  auto job = [id](services::db::Connection& c) -> Status {
    auto r = c.execute("UPDATE api_endpoints SET encrypted_api_key = 'cvenc:v2:AAAA' WHERE id = ?1", {id});
    if (!r) return std::move(r).error();
    return {};
  };
  ASSERT_TRUE(rt.block_on(state.db->run(std::move(job))).ok());
  EXPECT_TRUE(fails("endpoint_test", {{"id", id}}).starts_with("API_KEY_UNREADABLE"));
  EXPECT_TRUE(fails("endpoint_discover_models", {{"id", id}}).starts_with("API_KEY_UNREADABLE"));
  EXPECT_TRUE(api.requests().empty());
}

// Collects what spdlog's default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(EndpointCommands, DamagedModelListListsEmptyAndRefusesOnlyWritesOverIt) {
  LogCapture log;
  json first = endpoint();
  first["name"] = "Broken";
  const std::string broken = (*call("endpoint_save", {{"endpoint", first}}))["id"].get<std::string>();
  const std::string good = save_new();
  ASSERT_TRUE(call("model_select", {{"model_id", "m1"}}).ok());
  const std::string damaged_text = R"([{"id":"lost","name":"lost"},)";
  sql("UPDATE api_endpoints SET models = '" + damaged_text + "' WHERE id = '" + broken + "'");
  reloads->take();

  // Both are listed; the damaged one with an empty catalogue, everything else as stored.
  auto list = call("endpoint_list");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], broken);
  EXPECT_EQ((*list)[0]["name"], "Broken");
  EXPECT_EQ((*list)[0]["models"], json::array());
  EXPECT_EQ((*list)[0]["defaultModel"], "m1");
  EXPECT_EQ((*list)[1]["id"], good);
  EXPECT_EQ((*list)[1]["models"].size(), 1u);
  bool warned = false;
  for (const auto& line : log.lines())
    warned = warned || (line.find("[warning]") != std::string::npos && line.find(broken) != std::string::npos);
  EXPECT_TRUE(warned) << "no warning names the damaged endpoint";

  // Writes that would replace the stored text refuse and leave it as it is.
  const std::string refused =
      "ENDPOINT_MODELS_DAMAGED: 端点 Broken 保存的模型列表无法读取，为免覆盖已拒绝此修改；请删除该端点后重新添加";
  json round_trip = (*list)[0];  // what the window sends back when the endpoint is edited
  round_trip["name"] = "Renamed";
  struct Write {
    const char* command;
    json args;
  } writes[] = {
      {"endpoint_add_model", {{"id", broken}, {"model", model("hand")}}},
      {"endpoint_remove_model", {{"id", broken}, {"model_id", "lost"}}},
      {"endpoint_discover_models", {{"id", broken}}},
      {"endpoint_save", {{"endpoint", round_trip}}},
      {"endpoint_save", {{"endpoint", round_trip}, {"set_as_default", true}}},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(fails(w.command, w.args), refused) << w.command << " " << w.args.dump();
    EXPECT_EQ(stored_models(broken), damaged_text) << w.command;
  }
  EXPECT_EQ((*call("endpoint_list"))[0]["name"], "Broken");
  EXPECT_TRUE(reloads->take().empty());

  // Everything else keeps working, on both endpoints.
  auto tested = call("endpoint_test", {{"id", broken}});
  ASSERT_TRUE(tested.ok()) << tested.error().text();
  EXPECT_EQ((*tested)["success"], true);
  auto added = call("endpoint_add_model", {{"id", good}, {"model", model("hand")}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ((*added)["models"].size(), 2u);
  // The default model is looked for past the endpoint that lists none.
  EXPECT_EQ(*call("chat_current_endpoint", {{"session_id", "s1"}}), json(good));

  // A save that brings its own catalogue replaces the damaged text.
  json fresh = round_trip;
  fresh["models"] = json::array({model("new")});
  fresh["defaultModel"] = "new";
  auto repaired = call("endpoint_save", {{"endpoint", fresh}});
  ASSERT_TRUE(repaired.ok()) << repaired.error().text();
  ASSERT_EQ((*repaired)["models"].size(), 1u);
  EXPECT_EQ((*repaired)["models"][0]["id"], "new");
  EXPECT_EQ((*call("endpoint_list"))[0]["models"], (*repaired)["models"]);

  // And a damaged endpoint can be deleted.
  sql("UPDATE api_endpoints SET models = 'not json' WHERE id = '" + broken + "'");
  ASSERT_TRUE(call("endpoint_delete", {{"id", broken}}).ok());
  auto left = call("endpoint_list");
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["id"], good);
}

TEST_F(EndpointCommands, BuiltinModelsDefaultModelAndCurrentEndpoint) {
  auto list = call("model_list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2]["id"], "claude-haiku-4-5-20251001");

  EXPECT_EQ(fails("chat_current_endpoint", {{"session_id", "s1"}}),
            "MODEL_SELECTION_FAILED: 未配置 API 端点，请先添加端点");
  const std::string first = save_new();
  json second = endpoint();
  second["models"] = json::array({model("other")});
  second["defaultModel"] = "other";
  auto s2 = call("endpoint_save", {{"endpoint", second}});
  ASSERT_TRUE(s2.ok());
  const std::string id2 = (*s2)["id"].get<std::string>();

  ASSERT_TRUE(call("model_select", {{"model_id", "other"}}).ok());
  EXPECT_EQ(*call("chat_current_endpoint", {{"session_id", "s1"}}), json(id2));
  // Bound now: a new default does not move it.
  ASSERT_TRUE(call("model_select", {{"model_id", "m1"}}).ok());
  EXPECT_EQ(*call("chat_current_endpoint", {{"session_id", "s1"}}), json(id2));
  EXPECT_EQ(*call("chat_current_endpoint", {{"session_id", "s2"}}), json(first));
  ASSERT_TRUE(call("endpoint_delete", {{"id", id2}}).ok());
  // The binding outlives the endpoint: the session must be given another one explicitly.
  EXPECT_EQ(fails("chat_current_endpoint", {{"session_id", "s1"}}),
            "MODEL_SELECTION_FAILED: 会话绑定的端点已不可用，请明确选择端点");
  EXPECT_EQ(*call("chat_current_endpoint", {{"session_id", "s2"}}), json(first));
  ASSERT_TRUE(call("model_select", {{"model_id", ""}}).ok());
  EXPECT_EQ(fails("model_select", json::object()),
            "invalid args `model_id` for command `model_select`: command model_select missing required key model_id");
}

}  // namespace
}  // namespace corvane::app
