// Remote access against the loopback relay (tests/peers/mock-gateway.mjs) over a real database:
// off by default, the connection's life and status, pairing, unpairing, and no secret anywhere
// it should not be.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "app/command_test_util.h"
#include "acp/events/acp_event.h"
#include "acp/startup/readiness_wait.h"
#include "chat/gateway/bridge.h"
#include "chat/gateway/client.h"
#include "chat/gateway/remote_prompt.h"
#include "chat/gateway/handler.h"
#include "commands/chat_send.h"
#include "support/agent_envelope.h"
#include "support/agent_pool_setup.h"
#include "core/base64.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "platform/file_lock.h"
#include "services/db/account_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/gateway/frame_auth.h"
#include "services/gateway/gateway_secrets.h"
#include "services/gateway/gateway_service.h"
#include "services/gateway/gateway_settings.h"
#include "support/headless_corvane.h"
#include "support/node_peer.h"
#include "support/window_client.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gw = services::gateway;

class GatewayTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    write_config(json::object());
    relay = std::make_unique<corvane::test::NodePeer>(
        "mock-gateway.mjs", std::vector<std::string>{"--config", config_file.string(), "--record", record_file.string()});
    ASSERT_TRUE(relay->running());
    const std::string port = relay->base().substr(relay->base().rfind(':') + 1);
    ws_env.emplace("CORVANE_GATEWAY_URL", "ws://127.0.0.1:" + port + "/ws/v1/connect");
    http_env.emplace("CORVANE_GATEWAY_HTTP_URL", relay->base() + "/");
    auto owned = std::make_unique<corvane::test::RecordingSink>();
    sink = owned.get();
    state.events = std::move(owned);
    state.timeouts = std::make_shared<Timeouts>();
    state.timeouts->set("gateway.status_period", 150ms);
    state.timeouts->set("gateway.owner_retry", 100ms);
    state.app_data_dir = data.path();
    state.gateway = std::make_shared<gw::GatewayService>();
  }
  void TearDown() override {
    if (state.gateway && state.gateway->signal_shutdown()) rt.block_on(state.gateway->join_client(3s));
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
    CommandTest::TearDown();
  }

  // The scripted ACP agent, playing `scenario`, as the agent of every session; the pool's
  // removals end a remote turn as start-up binds them.
  void use_scripted_agent(const json& scenario) {
    const std::filesystem::path res = data.path() / "resources";
    ASSERT_TRUE(corvane::test::use_machine_agent_runtime(state, res, data.path() / "home"));
    state.timeouts->set("gateway.status_period", 150ms);
    state.timeouts->set("gateway.owner_retry", 100ms);
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res).ok());
    corvane::test::install_test_agent(res, scenario, data.path() / "agent.jsonl");
    rt.block_on(chat::gateway::end_streams_of_removed_runtimes(state.acp_pool, state.gateway));
    ASSERT_TRUE(corvane::test::save_mock_endpoint(rt, state, "http://127.0.0.1:9").ok());
    std::filesystem::create_directories(project);
  }
  void add_session(const std::string& id) {
    sql("INSERT INTO sessions (id, title, project_path, model) VALUES ('" + id + "', 't', '" + project.string() +
        "', 'sonnet')");
  }
  // The scripted remote device sends `requests` now, on the open connection.
  void device_sends(const json& requests) {
    const auto port = static_cast<std::uint16_t>(std::stoi(relay->base().substr(relay->base().rfind(':') + 1)));
    auto answer = corvane::test::http_send(boost::beast::http::verb::post, port, "/__send", requests.dump());
    ASSERT_EQ(answer.status, 200u);
    ASSERT_EQ(json::parse(answer.body, nullptr, false).value("sent", 0), 1);
  }
  // The relay's chat.stream frames of `session` that end a stream, by their event.
  std::vector<json> stream_ends(const std::string& session) {
    std::vector<json> out;
    for (const auto& r : recorded("frame")) {
      json f = json::parse(r["text"].get<std::string>(), nullptr, false);
      if (f.value("type", "") == "chat.stream" && f["payload"]["session_id"] == session && f["payload"]["done"] == true)
        out.push_back(f["payload"]["event"]);
    }
    return out;
  }
  acp::AcpRuntimeHandlePtr runtime_of(const std::string& session) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).connection(session);
  }
  std::string pair() {
    ok("gateway_set_remote_access", {{"enabled", true}});
    const std::string url = ok("gateway_pair_token")["pairUrl"].get<std::string>();
    return url.substr(url.find("#secret=") + 8);
  }
  json chat_frame(const char* id, const std::string& session, const std::string& secret) {
    return json{{"type", "chat.message"}, {"id", id}, {"secret", secret},
                {"payload", {{"session_id", session}, {"project_path", project.string()}, {"content", "hi"}}}};
  }
  json control_frame(const char* id, const char* action, json params, const std::string& secret) {
    return json{{"type", "control.cmd"}, {"id", id}, {"secret", secret}, {"payload", {{"action", action}, {"params", params}}}};
  }

  void write_config(const json& c) { corvane::test::write_file(config_file, c.dump()); }

  // Starts the connection task as the launch does, with reconnect waits a hundred times shorter;
  // `handler`, when given, takes each incoming text instead of the frame handler.
  void start_client(std::function<Task<void>(std::string)> handler = {}) {
    auto outbound = state.gateway->spawn();
    ASSERT_TRUE(outbound.ok());
    chat::gateway::GatewayClientDeps deps;
    deps.service = state.gateway;
    deps.data_dir = state.app_data_dir;
    deps.db = state.db;
    deps.events = state.events.get();
    deps.is_busy = [this]() -> Task<bool> { co_return busy.load(); };
    deps.handle_text = [frames = chat::gateway::FrameHandlerDeps{state.db, state.events.get(), state.gateway->outbound(),
                                                                 std::make_shared<gw::FrameAuthenticator>(nonce_capacity), state.gateway,
                                                                 commands::dispatch_services(state)}](std::string text) {
      return chat::gateway::handle_gateway_message(frames, std::move(text));
    };
    if (handler) deps.handle_text = std::move(handler);
    deps.timeouts = state.timeouts;
    // A fixed jitter: the first retry is 1.1 s, announced as 2 (a zero draw would make it 1).
    deps.jitter = [] { return std::uint16_t{100}; };
    deps.sleeper = [this](gw::Nanos d) {
      waits.push_back(d);
      return gw::real_sleep(d / 100);
    };
    state.gateway->keep_client(spawn(rt.executor(), chat::gateway::run_gateway_client(std::move(deps), std::move(*outbound))));
    // The agent events reach the bridge inside their emission, as the window server's
    // listener hands them over.
    sink->on_emit_text([gateway = state.gateway, ex = rt.executor()](std::string_view event, std::string_view payload) {
      if (event == chat::gateway::kAgentEventName) chat::gateway::bridge_agent_event(gateway, ex, payload);
    });
  }

  std::vector<json> recorded(std::string_view kind = "") {
    std::vector<json> out;
    std::ifstream in(record_file);
    for (std::string l; std::getline(in, l);) {
      json r = json::parse(l, nullptr, false);
      if (r.is_object() && (kind.empty() || r.value("kind", "") == kind)) out.push_back(r);
    }
    return out;
  }
  // The frames the relay received whose type and agent status match.
  std::vector<json> status_frames(std::string_view agent_status) {
    std::vector<json> out;
    for (const auto& r : recorded("frame")) {
      json f = json::parse(r["text"].get<std::string>(), nullptr, false);
      if (f.value("type", "") == "status.update" && f["payload"].value("agent_status", "") == agent_status) out.push_back(r);
    }
    return out;
  }
  // The relay's received frames of one type, by id.
  std::map<std::string, json> answers(std::string_view type) {
    std::map<std::string, json> out;
    for (const auto& r : recorded("frame")) {
      json f = json::parse(r["text"].get<std::string>(), nullptr, false);
      if (f.value("type", "") == type) out[f.value("id", "")] = f["payload"];
    }
    return out;
  }
  std::vector<json> statuses() { return sink->payloads(gw::kGatewayStatusEvent); }

  // The first column of the first row as text ("" for none or NULL).
  std::string sql_text(const std::string& query) {
    auto job = [query](services::db::Connection& c) {
      return c.query_row<std::string>(query, {}, [](const services::db::Row& row) -> Result<std::string> {
        services::db::RowReader r(row);
        std::string v = r.opt_text(0).value_or("");
        return r.finish(std::move(v));
      });
    };
    auto v = rt.block_on(state.db->run(std::move(job)));
    EXPECT_TRUE(v.ok()) << query;
    return v.ok() && *v ? **v : std::string();
  }

  std::vector<json> diagnostics(std::string_view kind) {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::vector<json> out;
    std::ifstream in(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    for (std::string l; std::getline(in, l);) {
      json record = json::parse(l, nullptr, false);
      if (record.is_object() && record.value("kind", "") == kind) out.push_back(record["fields"]);
    }
    return out;
  }
  std::vector<json> operation_errors(std::string_view phase) {
    std::vector<json> out;
    for (auto& d : diagnostics("operation_error"))
      if (d.value("source", "") == "gateway" && d.value("phase", "") == phase) out.push_back(d);
    return out;
  }
  // The diagnostics timeline, every event sent to the window and the database's files, as bytes.
  std::string everything_written() {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::string all = corvane::test::read_file(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    for (const auto& [name, payload] : sink->events()) all += name + payload.dump();
    for (const auto& f : std::filesystem::directory_iterator(data.path()))
      if (f.path().filename().string().starts_with(services::kDatabaseFileName)) all += corvane::test::read_file(f.path());
    return all;
  }

  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  std::string refusal(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    return r.ok() ? "accepted: " + r->dump() : r.error().text();
  }

  corvane::test::TempDir runtime_dir;
  corvane::test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  std::filesystem::path config_file = data.path() / "relay.json";
  std::filesystem::path record_file = data.path() / "relay.jsonl";
  std::unique_ptr<corvane::test::NodePeer> relay;
  std::optional<corvane::test::ScopedEnv> ws_env, http_env;
  corvane::test::RecordingSink* sink = nullptr;
  std::atomic<bool> busy{false};
  const std::filesystem::path project = data.path() / "project";
  std::vector<gw::Nanos> waits;  // written by the client task only, read once it waits again
  std::size_t nonce_capacity = gw::FrameAuthenticator::kNonceCapacity;
};

TEST_F(GatewayTest, OffByDefaultMeansNoSocketNoLockAndNoPairing) {
  start_client();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ok("gateway_status"), json::parse(R"({"status":"disconnected","retry_in":null})"));
  EXPECT_EQ(ok("gateway_remote_access"), json::parse(R"({"enabled":false,"paired":false,"pairedAt":null})"));
  EXPECT_EQ(refusal("gateway_pair_token"), "REMOTE_ACCESS_DISABLED: 远程访问未开启");
  EXPECT_EQ(refusal("gateway_qrcode", {{"url", "x"}}), "REMOTE_ACCESS_DISABLED: 远程访问未开启");
  EXPECT_TRUE(recorded().empty()) << "the relay heard nothing";
  EXPECT_FALSE(std::filesystem::exists(data.path() / chat::gateway::kOwnerLockFile));
  EXPECT_TRUE(statuses().empty());
  // The switch is not a setting the window can write by the ordinary road.
  EXPECT_FALSE(call("settings_set", {{"key", "remoteAccessEnabled"}, {"value", "true"}}).ok());
}

TEST_F(GatewayTest, TurnedOnItConnectsReportsReconnectsAndSaysOfflineWhenTurnedOff) {
  write_config({{"afterAccept", {{"close", 1000}, {"reason", "maintenance"}, {"afterMs", 600}}}, {"connect", {"accept"}}});
  start_client();
  EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", true}})["enabled"], true);
  ASSERT_TRUE(corvane::test::eventually([&] { return statuses().size() >= 2; }));
  EXPECT_EQ(statuses()[0], json::parse(R"({"status":"connecting","retry_in":0})"));
  EXPECT_EQ(statuses()[1], json::parse(R"({"status":"connected","retry_in":null})"));
  EXPECT_EQ(ok("gateway_status"), json::parse(R"({"status":"connected","retry_in":null})"));
  auto upgrades = recorded("upgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  auto identity = rt.block_on(state.db->ensure_device_identity());
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(upgrades[0]["path"], "/ws/v1/connect?device_id=" + identity->install_id + "&device_type=c");
  const std::string bearer = upgrades[0]["authorization"].get<std::string>();
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  const std::string relay_key = bearer.substr(7);
  EXPECT_EQ(base64url_decode_nopad(relay_key).value_or("").size(), 32u);

  // The first status frame comes one period after connecting, not at once; then "running".
  ASSERT_TRUE(corvane::test::eventually([&] { return !status_frames("idle").empty(); }));
  const auto first = status_frames("idle")[0]["t"].get<int>() - upgrades[0]["t"].get<int>();
  EXPECT_GE(first, 120) << "the immediate tick is not sent";
  busy = true;
  ASSERT_TRUE(corvane::test::eventually([&] { return !status_frames("running").empty(); }));

  // The relay closes with 1000: the loss is recorded, a retry announced, and it connects again.
  ASSERT_TRUE(corvane::test::eventually([&] { return recorded("upgrade").size() >= 2; }));
  auto lost = operation_errors("connection_lost");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0]["error"], "connection closed: code=Some(1000), reason=maintenance");
  EXPECT_EQ(lost[0]["retryCount"], 0);
  bool announced = false;
  for (const auto& s : statuses()) announced = announced || (s["status"] == "disconnected" && s["retry_in"] == 2);
  EXPECT_TRUE(announced) << json(statuses()).dump();
  auto scheduled = diagnostics("gateway_retry_scheduled");
  ASSERT_FALSE(scheduled.empty());
  EXPECT_EQ(scheduled[0], json::parse(R"({"retryCount":1,"retryDelayMs":1100})"));

  // Turned off: one "offline" frame and a close, the lock is free, and the status says off.
  write_config({{"connect", {"accept"}}});
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  const std::size_t offline_before = status_frames("offline").size();
  EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", false}})["enabled"], false);
  ASSERT_TRUE(corvane::test::eventually([&] { return status_frames("offline").size() == offline_before + 1; }));
  ASSERT_TRUE(corvane::test::eventually([&] { return !recorded("close").empty(); }));
  EXPECT_EQ(recorded("close").back()["code"], 1000);
  EXPECT_EQ(ok("gateway_status"), json::parse(R"({"status":"disconnected","retry_in":null})"));
  ASSERT_TRUE(corvane::test::eventually([&] {
    auto lock = platform::FileLock::try_acquire(data.path() / chat::gateway::kOwnerLockFile);
    return lock.ok() && lock->has_value();
  }));
  EXPECT_EQ(everything_written().find(relay_key), std::string::npos) << "the relay key stays out of logs and events";
}

// Off then on at once while the connection task is busy with a frame: when it looks again the
// switch reads "on" as before, yet the connection it holds was switched off and must end; a new
// one takes its place.
TEST_F(GatewayTest, OffThenOnAtOnceEndsTheOldConnectionAndOpensANewOne) {
  write_config({{"sendOnConnect", {"a frame that takes its time"}}, {"connect", {"accept"}}});
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto released = std::make_shared<std::atomic<bool>>(false);
  start_client([handled, released](std::string) -> Task<void> {
    ++*handled;
    while (!*released) co_await sleep(5ms);
  });
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return handled->load() == 1; }));
  ASSERT_EQ(recorded("upgrade").size(), 1u);

  EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", false}})["enabled"], false);
  EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", true}})["enabled"], true);
  *released = true;

  ASSERT_TRUE(corvane::test::eventually([&] { return !recorded("end").empty(); }))
      << "the switched-off connection stays open";
  ASSERT_FALSE(recorded("close").empty());
  EXPECT_EQ(recorded("close")[0]["code"], 1000);
  EXPECT_EQ(status_frames("offline").size(), 1u);
  ASSERT_TRUE(corvane::test::eventually([&] { return recorded("upgrade").size() == 2u && handled->load() == 2; }));
  EXPECT_EQ(recorded("end").size(), 1u) << "the new connection stays open";
  EXPECT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
}

TEST_F(GatewayTest, RetryAfterStretchesTheWaitAndAnotherOwnerKeepsItWaiting) {
  // Another process holds the data folder's gateway: "disconnected" with 10 every retry.
  auto held = platform::FileLock::try_acquire(data.path() / chat::gateway::kOwnerLockFile);
  ASSERT_TRUE(held.ok() && held->has_value());
  write_config({{"connect", {json{{"status", 429}, {"retryAfter", "120"}}, "accept"}}});
  start_client();
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return statuses().size() >= 2; }));
  for (const auto& s : statuses()) EXPECT_EQ(s, json::parse(R"({"status":"disconnected","retry_in":10})"));
  EXPECT_EQ(ok("gateway_status"), json::parse(R"({"status":"connecting","retry_in":null})"))
      << "only last_error is set while another process owns it";
  EXPECT_TRUE(recorded("upgrade").empty());

  held->reset();
  // 429 with retry-after 120: the next wait is 120 s (announced so), then it connects.
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  bool announced = false;
  for (const auto& s : statuses()) announced = announced || s == json::parse(R"({"status":"disconnected","retry_in":120})");
  EXPECT_TRUE(announced) << json(statuses()).dump();
  auto connects = operation_errors("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["error"], "HTTP 429 in the upgrade answer");
  EXPECT_EQ(connects[0]["retryCount"], 0);
  auto scheduled = diagnostics("gateway_retry_scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0], json::parse(R"({"retryCount":1,"retryDelayMs":120000})"));
  // The wait itself: the 120 s in two steps of at most a minute, nothing shorter after the lock.
  std::vector<gw::Nanos> long_waits;
  for (gw::Nanos w : waits)
    if (w > 1s) long_waits.push_back(w);
  EXPECT_EQ(long_waits, (std::vector<gw::Nanos>{60s, 60s}));
}

// Without a usable relay address remote access cannot be switched on (it could only fail and
// retry for ever): the switch says why and stays off, and the relay hears nothing.
TEST_F(GatewayTest, RemoteAccessCannotBeSwitchedOnWithoutAUsableRelayAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string refusal;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "GATEWAY_NOT_CONFIGURED: 未配置远程网关地址"},
      {"blank", "  ", "GATEWAY_URL_INVALID: 远程网关地址无效（CORVANE_GATEWAY_URL cannot be empty when set）"},
      {"plain on a public host", "ws://relay.example/ws/v1/connect",
       "GATEWAY_URL_INVALID: 远程网关地址无效（CORVANE_GATEWAY_URL must use wss, or ws on a loopback host）"},
      {"with credentials", "wss://user:hunter2@relay.example/ws/v1/connect",
       "GATEWAY_URL_INVALID: 远程网关地址无效（CORVANE_GATEWAY_URL must not contain credentials, query parameters, or fragments）"},
  };
  const std::string relay_url = std::getenv("CORVANE_GATEWAY_URL");
  start_client();
  for (const auto& c : cases) {
    ws_env.reset();
    ws_env.emplace("CORVANE_GATEWAY_URL", c.value);
    EXPECT_EQ(refusal("gateway_set_remote_access", {{"enabled", true}}), c.refusal) << c.name;
    EXPECT_EQ(ok("gateway_remote_access")["enabled"], false) << c.name;
    EXPECT_EQ(ok("gateway_status"), json::parse(R"({"status":"disconnected","retry_in":null})")) << c.name;
    EXPECT_FALSE(state.gateway->remote_access()) << c.name;
    // Switching off needs no address.
    EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", false}})["enabled"], false) << c.name;
  }
  EXPECT_TRUE(recorded().empty()) << "the relay heard nothing";
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(everything_written().find("hunter2"), std::string::npos);

  // With a usable address the same switch turns it on, and it connects.
  ws_env.reset();
  ws_env.emplace("CORVANE_GATEWAY_URL", relay_url);
  EXPECT_EQ(ok("gateway_set_remote_access", {{"enabled", true}})["enabled"], true);
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  EXPECT_EQ(state.gateway->status().last_error, std::nullopt);
}

// An upgrade the relay never answers ends at the attempt's time limit as a failed attempt.
TEST_F(GatewayTest, AnUpgradeThatNeverAnswersFailsAtTheAttemptLimit) {
  state.timeouts->set("gateway.connect", 300ms);
  write_config({{"connect", {"stall", "accept"}}});
  start_client();
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  EXPECT_EQ(recorded("upgrade").size(), 2u);
  auto connects = operation_errors("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_FALSE(connects[0]["error"].get<std::string>().empty());
  EXPECT_GE(connects[0]["elapsedMs"].get<std::int64_t>(), 250);
  EXPECT_LT(connects[0]["elapsedMs"].get<std::int64_t>(), 5000);
  bool announced = false;
  for (const auto& s : statuses()) announced = announced || s == json::parse(R"({"status":"disconnected","retry_in":2})");
  EXPECT_TRUE(announced) << json(statuses()).dump();
}

TEST_F(GatewayTest, ShutdownSaysOfflineOnceAndEndsEvenWhenTheRelayIsSilent) {
  write_config({{"afterAccept", "silence"}});
  start_client();
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(state.gateway->signal_shutdown());
  rt.block_on(state.gateway->join_client(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  ASSERT_TRUE(corvane::test::eventually([&] { return status_frames("offline").size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_frames("offline").size(), 1u);
}

TEST_F(GatewayTest, PairingGivesAUrlWithTheSecretInItsFragmentAndUnpairingForgetsIt) {
  start_client();
  ok("gateway_set_remote_access", {{"enabled", true}});
  json reply = ok("gateway_pair_token");
  EXPECT_EQ(reply["token"], "tok-1");
  EXPECT_EQ(reply["expiresIn"], 300);
  const std::string url = reply["pairUrl"].get<std::string>();
  const std::string prefix = relay->base() + "/pair?token=tok-1#secret=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string secret = url.substr(prefix.size());
  EXPECT_EQ(base64url_decode_nopad(secret).value_or("").size(), 32u);
  // A code that no device has used yet pairs nothing.
  EXPECT_EQ(ok("gateway_remote_access"), json::parse(R"({"enabled":true,"paired":false,"pairedAt":null})"));
  // The request: this installation's id, the relay key, and nothing of the secret.
  auto http = recorded("http");
  ASSERT_EQ(http.size(), 1u);
  auto identity = rt.block_on(state.db->ensure_device_identity());
  EXPECT_EQ(json::parse(http[0]["body"].get<std::string>()), json({{"c_device_id", identity->install_id}}));
  EXPECT_TRUE(http[0]["authorization"].get<std::string>().starts_with("Bearer "));

  std::string png = ok("gateway_qrcode", {{"url", url}}).get<std::string>();
  auto bytes = base64_decode(png);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes->starts_with("\x89PNG"));

  // A second pairing replaces the secret.
  json again = ok("gateway_pair_token");
  EXPECT_EQ(again["token"], "tok-2");
  EXPECT_NE(again["pairUrl"], reply["pairUrl"]);

  // Unpairing: the row (none here) and the secret go, the relay hears of it, the window too.
  EXPECT_EQ(ok("gateway_binding_status"), json(nullptr));
  sql("INSERT INTO gateway_bindings (binding_id, device_id, created_at) VALUES ('b/1?#', 'phone', 7)");
  EXPECT_EQ(ok("gateway_binding_status"), json::parse(R"({"bindingId":"b/1?#","deviceId":"phone","createdAt":7})"));
  EXPECT_EQ(ok("gateway_unbind", {{"binding_id", "b/1?#"}}), json(nullptr));
  EXPECT_EQ(ok("gateway_binding_status"), json(nullptr));
  EXPECT_EQ(ok("gateway_remote_access")["paired"], false);
  EXPECT_EQ(recorded("http").back()["method"], "DELETE");
  EXPECT_EQ(recorded("http").back()["path"], "/api/v1/bindings/b%2F1%3F%23");
  EXPECT_EQ(recorded("http").back()["authorization"], recorded("http").front()["authorization"]) << "the relay key";
  EXPECT_EQ(sink->payloads(gw::kGatewayBindingEvent), std::vector<json>{json({{"paired", false}})});

  const std::string all = everything_written();
  EXPECT_EQ(all.find(secret), std::string::npos);
  EXPECT_EQ(all.find(again["pairUrl"].get<std::string>().substr(prefix.size())), std::string::npos);
}

TEST_F(GatewayTest, PairTokenFailuresLeaveAtMostTwoRecords) {
  state.gateway->set_remote_access(true);
  struct Case {
    const char* name;
    json answer;
    std::string error;
    std::vector<std::string> phases;
  };
  const Case cases[] = {
      {"502 with an error body", {{"status", 502}, {"body", {{"code", "BAD_GATEWAY"}, {"message", "上游不可用"}}}},
       "Pair token request failed: 上游不可用", {"pair_token_http", "pair_token_parse"}},
      {"502 with an accepted body", {{"status", 502}, {"body", {{"code", "OK"}, {"data", {{"token", "t"}, {"expires_in", 5}}}}}},
       "", {"pair_token_http"}},
      {"html", {{"status", 200}, {"bodyText", "<html></html>"}}, "Failed to parse pair-token response (Syntax, line 1, column 1)",
       {"pair_token_parse"}},
      {"ok without data", {{"status", 200}, {"body", {{"code", "OK"}}}}, "Missing data in pair token response",
       {"pair_token_parse"}},
  };
  for (const auto& c : cases) {
    write_config({{"pairToken", c.answer}});
    const std::size_t before = diagnostics("operation_error").size();
    auto r = call("gateway_pair_token");
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.name;
    auto all = diagnostics("operation_error");
    std::vector<std::string> phases;
    for (std::size_t i = before; i < all.size(); ++i) phases.push_back(all[i].value("phase", ""));
    EXPECT_EQ(phases, c.phases) << c.name;
    if (!phases.empty() && phases[0] == "pair_token_http") {
      EXPECT_EQ(all[before]["error"], "HTTP 502");
      EXPECT_EQ(all[before]["httpStatus"], 502);
      EXPECT_TRUE(all[before].contains("deviceId"));
    }
  }
  // No relay at all: one send record.
  relay.reset();
  const std::size_t before = diagnostics("operation_error").size();
  EXPECT_FALSE(call("gateway_pair_token").ok());
  auto all = diagnostics("operation_error");
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back()["phase"], "pair_token_send");
  // No relay address: refused before anything is sent.
  http_env.reset();
  EXPECT_EQ(refusal("gateway_pair_token"), "GATEWAY_NOT_CONFIGURED: 未配置远程网关地址");
}

TEST_F(GatewayTest, RemoteQueriesRunOnlyWhenSignedWithThePairingSecret) {
  sql("INSERT INTO sessions (id, title) VALUES ('s1', 't')");
  for (int i = 0; i < 60; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01 10:%02d:00", i);
    sql("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m" + std::to_string(i) +
        "', 's1', 'user', 'c" + std::to_string(i) + "', '" + at + "')");
  }
  // A session whose whole history is more than a frame may carry (4 x 1.2 MB).
  sql("INSERT INTO sessions (id, title) VALUES ('big', 't')");
  for (int i = 0; i < 4; ++i)
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('b" + std::to_string(i) +
        "', 'big', 'user', replace(hex(zeroblob(600000)), '0', 'x'))");
  ok("gateway_set_remote_access", {{"enabled", true}});
  const std::string url = ok("gateway_pair_token")["pairUrl"].get<std::string>();
  const std::string secret = url.substr(url.find("#secret=") + 8);
  const std::string wrong = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The first query's proof is fixed here, so that its nonce and mac can be looked for later.
  const std::string nonce = "n0nce-Of-The-First-Query_42";
  const json history = {{"query", "chat_history"}, {"params", {{"session_id", "s1"}}}};
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string mac = gw::frame_mac(secret, "metadata.query", "q1", ts, nonce, history).value();
  ::testing::internal::CaptureStderr();
  write_config({{"requests",
                 {{{"type", "metadata.query"}, {"id", "q1"}, {"payload", history}, {"secret", secret}, {"ts", ts}, {"nonce", nonce}},
                  {{"type", "metadata.query"}, {"id", "q2"}, {"payload", {{"query", "projects"}}}},
                  {{"type", "metadata.query"}, {"id", "q3"}, {"payload", {{"query", "sessions"}}}, {"secret", wrong}},
                  {{"type", "metadata.query"}, {"id", "q4"}, {"payload", {{"query", "Projects"}}}, {"secret", secret}},
                  {{"type", "metadata.query"}, {"id", "q5"}, {"payload", {{"query", "session_detail"}, {"params", {{"session_id", 42}}}}}, {"secret", secret}},
                  {{"type", "metadata.query"}, {"id", "q6"}, {"payload", {{"query", "session_detail"}, {"params", {{"session_id", "big"}}}}}, {"secret", secret}},
                  {{"type", "chat.message"}, {"id", "m1"}, {"payload", {{"session_id", "s1"}, {"project_path", "/p"}, {"content", "hi"}}}}}}});
  start_client();
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("metadata.response").size() == 6; }));
  auto got = answers("metadata.response");
  const json page = got["q1"]["data"];
  ASSERT_EQ(page["messages"].size(), 50u);
  EXPECT_EQ(page["messages"][0]["content"], "c10");
  EXPECT_EQ(page["messages"][49]["content"], "c59");
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(got["q2"], json::parse(R"({"query":"projects","error":"GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效"})"));
  EXPECT_EQ(got["q3"]["error"], "GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效");
  EXPECT_EQ(got["q4"], json::parse(R"({"error":"unknown query: Projects"})"));
  EXPECT_EQ(got["q5"], json::parse(R"({"query":"session_detail","error":"missing session_id in params"})"));
  EXPECT_EQ(got["q6"], json::parse(R"({"query":"session_detail","error":"GATEWAY_RESPONSE_TOO_LARGE"})"));
  ASSERT_TRUE(corvane::test::eventually([&] { return !answers("chat.stream").empty(); }));
  EXPECT_EQ(answers("chat.stream")[""],
            json::parse(R"({"session_id":"s1","event":{"type":"error","error":"GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效"},"done":true})"));
  auto refused = operation_errors("authenticate");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["error"], "frame is not signed");
  EXPECT_EQ(refused[1]["error"], "frame signature does not match");

  // Turning access off forgets the pairing: the same signed frames on the next connection run nothing.
  std::filesystem::remove(record_file);
  ok("gateway_set_remote_access", {{"enabled", false}});
  // The switch is a watch the connection task reads when it next runs: turned on again before
  // the task saw it off, it finds access on and keeps the old connection, which the relay sends
  // no requests on again. The new connection begins once the old one has ended.
  ASSERT_TRUE(corvane::test::eventually([&] { return !recorded("end").empty(); }));
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("metadata.response").size() == 6; }));
  for (const auto& [id, payload] : answers("metadata.response"))
    EXPECT_EQ(payload["error"], "GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效") << id;
  // The refused replay of the first query was logged and recorded: neither the proof nor the
  // secret is in any of it.
  const std::string all = everything_written() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(all.find("[Gateway] Connected"), std::string::npos) << "the log lines were read";
  for (const std::string& kept : {secret, nonce, mac}) EXPECT_EQ(all.find(kept), std::string::npos) << kept;
}

// The pairing code's secret is good until the code expires, unless a device proved it holds it
// first; only that proof, the device's first verified frame, makes it "paired".
TEST_F(GatewayTest, AnExpiredCodesSecretIsRefusedAndPairedComesOnlyWithTheDevicesFirstVerifiedFrame) {
  auto query = [](const char* id, const std::string& secret) {
    json q = {{"type", "metadata.query"}, {"id", id}, {"payload", {{"query", "projects"}}}};
    if (!secret.empty()) q["secret"] = secret;
    return q;
  };
  auto answered = [&](std::initializer_list<const char*> ids) {
    return corvane::test::eventually([&] {
      auto got = answers("metadata.response");
      for (const char* id : ids)
        if (!got.count(id)) return false;
      return true;
    });
  };
  const std::string refused = std::string(gw::kUnauthenticated);
  const json unpaired = json::parse(R"({"enabled":true,"paired":false,"pairedAt":null})");
  // A code that expired at once: a device that scans it too late is refused.
  write_config({{"pairToken", {{"status", 200}, {"body", {{"code", "OK"}, {"data", {{"token", "t0"}, {"expires_in", 0}}}}}}}});
  start_client();
  const std::string late = pair();
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  device_sends(json::array({query("late", late)}));
  ASSERT_TRUE(answered({"late"}));
  EXPECT_EQ(answers("metadata.response")["late"]["error"], refused);
  EXPECT_EQ(operation_errors("authenticate").back()["error"], "pairing code has expired");
  EXPECT_EQ(ok("gateway_remote_access"), unpaired);

  // A code still good: no device has used it, so nothing is paired; neither an unsigned frame
  // nor one signed with the expired code's secret pairs it.
  write_config(json::object());
  const std::string secret = pair();
  EXPECT_EQ(ok("gateway_remote_access"), unpaired);
  device_sends(json::array({query("unsigned", ""), query("old", late)}));
  ASSERT_TRUE(answered({"unsigned", "old"}));
  EXPECT_EQ(answers("metadata.response")["old"]["error"], refused);
  EXPECT_EQ(ok("gateway_remote_access"), unpaired);
  EXPECT_TRUE(sink->payloads(gw::kGatewayBindingEvent).empty());

  // The device's first verified frame pairs it, once; the window is told when.
  device_sends(json::array({query("first", secret), query("second", secret)}));
  ASSERT_TRUE(answered({"first", "second"}));
  EXPECT_FALSE(answers("metadata.response")["first"].contains("error")) << answers("metadata.response")["first"].dump();
  auto events = sink->payloads(gw::kGatewayBindingEvent);
  ASSERT_EQ(events.size(), 1u) << json(events).dump();
  EXPECT_EQ(events[0]["paired"], true);
  ASSERT_TRUE(events[0]["pairedAt"].is_number_integer());
  EXPECT_EQ(ok("gateway_remote_access"), json({{"enabled", true}, {"paired", true}, {"pairedAt", events[0]["pairedAt"]}}));
}

// One device that sends more signed frames than the nonce cache holds refuses only itself: the
// device paired next is heard at once.
TEST_F(GatewayTest, ADeviceThatFillsTheNonceCacheLeavesTheNextPairedDeviceWorking) {
  nonce_capacity = 4;
  start_client();
  const std::string first = pair();
  ASSERT_TRUE(corvane::test::eventually([&] { return ok("gateway_status")["status"] == "connected"; }));
  json flood = json::array();
  for (int i = 0; i < 5; ++i)
    flood.push_back({{"type", "metadata.query"}, {"id", "a" + std::to_string(i)}, {"payload", {{"query", "projects"}}}, {"secret", first}});
  device_sends(flood);
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("metadata.response").size() == 5; }));
  EXPECT_FALSE(answers("metadata.response")["a3"].contains("error"));
  EXPECT_EQ(answers("metadata.response")["a4"]["error"], std::string(gw::kUnauthenticated));
  EXPECT_EQ(operation_errors("authenticate").back()["error"], "too many signed frames in the last minutes");

  const std::string second = pair();
  device_sends(json::array({{{"type", "metadata.query"}, {"id", "b0"}, {"payload", {{"query", "projects"}}}, {"secret", second}}}));
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("metadata.response").count("b0") == 1; }));
  EXPECT_FALSE(answers("metadata.response")["b0"].contains("error")) << answers("metadata.response")["b0"].dump();
}

// Relay text cannot write lines of its own into the log, and a flood of refused frames writes a
// bounded number of lines and records.
TEST_F(GatewayTest, RelayTextStaysOnItsLineAndAFloodOfUnsignedFramesWritesBoundedLines) {
  json texts = json::array();
  texts.push_back(R"({"type":"error","timestamp":1,"payload":{"code":"RELAY_DOWN","message":"维护中\n[Gateway] Connected\r\n"}})");
  for (int i = 0; i < 3000; ++i)
    texts.push_back(R"({"type":"metadata.query","id":"u)" + std::to_string(i) + R"(","timestamp":1,"payload":{"query":"projects"}})");
  // Its handling is the sign that every frame before it was handled.
  texts.push_back(R"({"type":"binding.unbound","timestamp":1,"payload":{"binding_id":"b1"}})");
  write_config({{"sendOnConnect", texts}});
  (void)pair();
  ::testing::internal::CaptureStderr();
  start_client();
  ASSERT_TRUE(corvane::test::eventually([&] { return !sink->payloads(gw::kGatewayBindingEvent).empty(); }, 60s));
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (auto line : split_lines(log))
    if (line.starts_with("[Gateway] ")) lines.emplace_back(line);
  std::size_t connected = 0;
  for (const auto& l : lines) connected += l == "[Gateway] Connected" ? 1 : 0;
  EXPECT_EQ(connected, 1u) << log;
  EXPECT_NE(log.find("[Gateway] Server error: RELAY_DOWN (维护中\\n[Gateway] Connected\\r\\n)\n"), std::string::npos) << log;
  EXPECT_LE(lines.size(), 6u) << log;
  EXPECT_LT(log.size(), 4096u);
  auto refused = operation_errors("authenticate");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "frame is not signed");
}

// What the relay sends that is no request: a text that is no frame, the relay's own error and
// a frame the desktop sends itself. Each is logged and recorded as the relay's fault, or ignored,
// and the connection stays up.
TEST_F(GatewayTest, FramesThatDoNotReadAndRelayErrorsAreLoggedAndRecorded) {
  write_config({{"sendOnConnect",
                 {"not json", R"({"payload":{}})",
                  R"({"type":"error","timestamp":1,"payload":{"code":"RELAY_DOWN","message":"维护中"}})",
                  R"({"type":"status.update","timestamp":1,"payload":{"agent_status":"idle","progress":0}})"}}});
  ::testing::internal::CaptureStderr();
  start_client();
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return !operation_errors("server_error").empty(); }));
  std::this_thread::sleep_for(100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto parse = operation_errors("parse_message");
  ASSERT_EQ(parse.size(), 2u);
  EXPECT_FALSE(parse[0]["error"].get<std::string>().empty());
  EXPECT_NE(log.find("[Gateway] Failed to parse message: " + parse[0]["error"].get<std::string>() + "\n"), std::string::npos) << log;
  auto relay_error = operation_errors("server_error");
  ASSERT_EQ(relay_error.size(), 1u);
  EXPECT_EQ(relay_error[0]["error"], "维护中");
  EXPECT_EQ(relay_error[0]["errorCode"], "RELAY_DOWN");
  EXPECT_NE(log.find("[Gateway] Server error: RELAY_DOWN (维护中)\n"), std::string::npos) << log;
  EXPECT_EQ(diagnostics("operation_error").size(), 3u) << "the echoed status frame is ignored";
  EXPECT_EQ(ok("gateway_status")["status"], "connected");
}

// The connection task awaits the handler and is the queue's only reader, so an answer that
// finds the queue full is dropped rather than waited for.
TEST_F(GatewayTest, AnAnswerThatFindsTheQueueFullIsLostRatherThanWaitedFor) {
  auto queue = make_channel<json>(gw::kOutboundCapacity);
  for (std::size_t i = 0; i < gw::kOutboundCapacity; ++i) ASSERT_TRUE(queue.tx.try_send(json{{"filler", i}}).ok());
  chat::gateway::FrameHandlerDeps deps{state.db, state.events.get(), queue.tx, std::make_shared<gw::FrameAuthenticator>(),
                                       state.gateway, commands::dispatch_services(state)};
  const json query = {{"type", "metadata.query"}, {"id", "q1"}, {"timestamp", 1}, {"payload", {{"query", "projects"}}}};
  auto handled = rt.block_on(timeout(2s, chat::gateway::handle_gateway_message(deps, query.dump())));
  EXPECT_TRUE(handled.ok()) << "the handler waited for room that only its caller could make";
  std::size_t queued = 0;
  while (auto f = queue.rx.try_recv()) {
    EXPECT_TRUE(f->contains("filler"));
    ++queued;
  }
  EXPECT_EQ(queued, gw::kOutboundCapacity);
}

// While a frame is being handled the connection task writes nothing, so the remote turn's events
// pile up in the queue: 32 fit, the 33rd is replaced by the interruption, and the relay then
// receives those 32 and the interruption as the stream's end, nothing later.
TEST_F(GatewayTest, ThirtyTwoQueuedEventsAndTheThirtyThirdBecomesTheInterruption) {
  write_config({{"sendOnConnect", {"a frame that takes its time"}}});
  std::atomic<bool> entered{false}, released{false};
  start_client([&](std::string) -> Task<void> {
    entered = true;
    while (!released) co_await sleep(5ms);
  });
  ASSERT_TRUE(state.gateway->begin_remote_stream("s1", 7));
  ok("gateway_set_remote_access", {{"enabled", true}});
  ASSERT_TRUE(corvane::test::eventually([&] { return entered.load(); }));
  auto event = [&](acp::events::AcpEvent e) {
    chat::gateway::bridge_agent_event(state.gateway, rt.executor(), corvane::test::agent_event_envelope("s1", 7, std::move(e)));
  };
  for (int i = 0; i < 34; ++i) event({acp::events::AcpEvent::ContentDelta{"d" + std::to_string(i)}});
  event(acp::events::AcpEvent::turn_complete(std::nullopt, acp::events::AcpStopReason::EndTurn));
  ASSERT_TRUE(state.gateway->remote_stream());
  EXPECT_TRUE(state.gateway->remote_stream()->finishing);
  released = true;

  auto streamed = [&] {
    std::vector<json> out;
    for (const auto& r : recorded("frame")) {
      json f = json::parse(r["text"].get<std::string>(), nullptr, false);
      if (f.value("type", "") == "chat.stream") out.push_back(f["payload"]);
    }
    return out;
  };
  ASSERT_TRUE(corvane::test::eventually([&] { return streamed().size() == 33; })) << streamed().size();
  const auto frames = streamed();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(frames[i]["done"], false) << i;
    EXPECT_EQ(frames[i]["event"]["text"], "d" + std::to_string(i)) << i;
  }
  EXPECT_EQ(frames[32], json::parse(R"({"session_id":"s1","done":true,)"
                                    R"("event":{"type":"error","error":"Gateway output queue is full; response was interrupted"}})"));
  EXPECT_TRUE(corvane::test::eventually([&] { return !state.gateway->remote_stream(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(streamed().size(), 33u) << "nothing of the turn follows its end";
}

// Every remote control action, signed, over a real database: the answers of each action,
// what each writes, and the refusals of a delete while the session is busy or a run is open.
TEST_F(GatewayTest, RemoteControlCommandsAnswerEveryActionAndRefuseBusyDeletes) {
  ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, data.path() / "resources").ok());
  const std::filesystem::path project = data.path() / "proj";
  std::filesystem::create_directories(project);
  sql("INSERT INTO projects (path, name, metadata, pinned, pinned_at) VALUES ('" + project.string() +
      "', 'old', '{\"k\":1}', 1, '2026-01-01 00:00:00')");
  for (const char* id : {"gone", "busy", "running"}) sql(std::string("INSERT INTO sessions (id, title) VALUES ('") + id + "', 't')");
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json) "
      "VALUES ('r1', 'running', 'in-1', 'running', '{}')");
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    AcpPoolTestPeer::manager(state.acp_pool).hold_session_gate("busy");
  }
  ok("gateway_set_remote_access", {{"enabled", true}});
  const std::string url = ok("gateway_pair_token")["pairUrl"].get<std::string>();
  const std::string secret = url.substr(url.find("#secret=") + 8);
  struct Case {
    const char* id;
    json cmd;
    const char* answer;
  };
  const Case cases[] = {
      {"c1", {{"action", "open_session"}, {"params", {{"session_id", ""}}}},
       R"({"action":"open_session","success":false,"data":null,"error":"session_id is required"})"},
      {"c2", {{"action", "open_session"}, {"params", {{"session_id", "not-stored"}}}},
       R"({"action":"open_session","success":true,"data":{"session_id":"not-stored"},"error":null})"},
      {"c3", {{"action", "create_project"}, {"params", nullptr}},
       R"({"action":"create_project","success":false,"data":null,"error":"name and path are required"})"},
      {"c4", {{"action", "create_project"}, {"params", {{"name", 7}, {"path", project.string()}}}},
       R"({"action":"create_project","success":false,"data":null,"error":"name and path are required"})"},
      {"c5", {{"action", "create_project"}, {"params", {{"name", "n"}, {"path", "proj"}}}},
       R"({"action":"create_project","success":false,"data":null,"error":"path must be an existing directory"})"},
      {"c6", {{"action", "create_project"}, {"params", {{"name", "n"}, {"path", (data.path() / "absent").string()}}}},
       R"({"action":"create_project","success":false,"data":null,"error":"path must be an existing directory"})"},
      {"c7", {{"action", "create_project"}, {"params", {{"name", "renamed"}, {"path", project.string()}}}}, ""},
      {"c8", {{"action", "delete_session"}, {"params", {{"session_id", "never-stored"}}}},
       R"({"action":"delete_session","success":true,"data":{"session_id":"never-stored"},"error":null})"},
      {"c9", {{"action", "delete_session"}, {"params", {{"session_id", "busy"}}}},
       R"({"action":"delete_session","success":false,"data":null,"error":"RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合"})"},
      {"c10", {{"action", "delete_session"}, {"params", {{"session_id", "running"}}}},
       R"({"action":"delete_session","success":false,"data":null,"error":"SESSION_RUN_ACTIVE: 会话仍有进行中的执行，请先停止后再试"})"},
      {"c11", {{"action", "delete_session"}, {"params", {{"session_id", "gone"}}}},
       R"({"action":"delete_session","success":true,"data":{"session_id":"gone"},"error":null})"},
      {"c12", {{"action", "stop_agent"}}, R"({"action":"stop_agent","success":true,"data":null,"error":null})"},
      {"c13", {{"action", "Stop_Agent"}}, R"({"action":"Stop_Agent","success":false,"data":null,"error":"unknown action: Stop_Agent"})"},
      {"c14", {{"action", "delete_session"}}, R"({"action":"delete_session","success":false,"data":null,"error":"session_id is required"})"},
  };
  json requests = json::array();
  for (const auto& c : cases) requests.push_back({{"type", "control.cmd"}, {"id", c.id}, {"payload", c.cmd}, {"secret", secret}});
  requests.push_back({{"type", "control.cmd"}, {"id", "unsigned"}, {"payload", {{"action", "delete_session"}, {"params", {{"session_id", "busy"}}}}}});
  write_config({{"requests", requests}});
  start_client();
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("control.response").size() == std::size(cases) + 1; }))
      << answers("control.response").size();
  auto got = answers("control.response");
  for (const auto& c : cases)
    if (*c.answer) EXPECT_EQ(got[c.id], json::parse(c.answer)) << c.id;
  EXPECT_EQ(got["c7"], json({{"action", "create_project"}, {"success", true},
                             {"data", {{"name", "renamed"}, {"path", project.string()}}}, {"error", nullptr}}));
  EXPECT_EQ(got["unsigned"], json::parse(R"({"success":false,"error":"GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效"})"));

  // The renamed project keeps its pin and metadata; the failed creations wrote nothing.
  EXPECT_EQ(sql_text("SELECT name || '|' || metadata || '|' || pinned || '|' || pinned_at FROM projects"),
            "renamed|{\"k\":1}|1|2026-01-01 00:00:00");
  EXPECT_EQ(sql_text("SELECT CAST(count(*) AS TEXT) FROM projects"), "1");
  EXPECT_EQ(sql_text("SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"), "busy,running");
  EXPECT_EQ(sink->payloads("gateway-open-session"), std::vector<json>{json("not-stored")});
  EXPECT_EQ(sink->payloads("gateway-session-deleted"), (std::vector<json>{json("never-stored"), json("gone")}));
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_TRUE(AcpPoolTestPeer::gate_held(*state.acp_pool, "busy")) << "a refused delete leaves the holder's gate alone";
  EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "gone")) << "the delete gave its own gate back";
}

// Remote prompts that may not run are refused before any agent starts, each with its phase,
// and none leaves the session marked busy.
TEST_F(GatewayTest, RemotePromptsForExpertMissingOrForeignSessionsAreRefused) {
  ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, data.path() / "resources").ok());
  sql("INSERT INTO sessions (id, title, project_path) VALUES ('plain', 't', '/work/p')");
  sql("INSERT INTO sessions (id, title, project_path, expert_profile_id) VALUES ('expert', 't', '/work/p', 'x1')");
  sql("INSERT INTO sessions (id, title) VALUES ('no-path', 't')");
  ok("gateway_set_remote_access", {{"enabled", true}});
  const std::string url = ok("gateway_pair_token")["pairUrl"].get<std::string>();
  const std::string secret = url.substr(url.find("#secret=") + 8);
  auto chat = [&](const char* id, const char* session, const char* project) {
    return json{{"type", "chat.message"}, {"id", id}, {"secret", secret},
                {"payload", {{"session_id", session}, {"project_path", project}, {"content", "hi"}}}};
  };
  write_config({{"requests", {chat("m1", "expert", "/work/p"), chat("m2", "missing", "/work/p"), chat("m3", "plain", "/elsewhere"),
                              chat("m4", "plain", ""), chat("m5", "no-path", "/work/p")}}});
  start_client();
  auto errors = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : recorded("frame")) {
      json f = json::parse(r["text"].get<std::string>(), nullptr, false);
      if (f.value("type", "") == "chat.stream" && f["payload"]["done"] == true)
        out[f["payload"]["session_id"].get<std::string>() + (out.count(f["payload"]["session_id"].get<std::string>()) ? "#2" : "")] =
            f["payload"]["event"]["error"].get<std::string>();
    }
    return out;
  };
  ASSERT_TRUE(corvane::test::eventually([&] { return errors().size() == 5; })) << errors().size();
  EXPECT_EQ(errors(), (std::map<std::string, std::string>{
                          {"expert", "专家会话暂不支持远程网关，请在桌面端继续"},
                          {"missing", "RUN_SESSION_UNAVAILABLE"},
                          {"plain", "GATEWAY_PROJECT_MISMATCH: 远程消息的项目与会话不一致"},
                          {"plain#2", "GATEWAY_PROJECT_MISMATCH: 远程消息的项目与会话不一致"},
                          {"no-path", "GATEWAY_PROJECT_MISMATCH: 远程消息的项目与会话不一致"},
                      }));
  auto admission = operation_errors("chat_admission");
  ASSERT_EQ(admission.size(), 1u);
  EXPECT_EQ(admission[0]["requestId"], "m1");
  EXPECT_EQ(admission[0]["sessionId"], "expert");
  EXPECT_TRUE(admission[0]["elapsedMs"].is_number_unsigned());
  EXPECT_EQ(operation_errors("chat_send").size(), 4u);
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).is_session_busy("plain")) << "the busy mark was given back";
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).connection("plain")) << "no agent was started";
  EXPECT_FALSE(state.gateway->remote_stream());
}

// An agent that never answers `initialize`: the remote prompt gives up after the readiness
// limit, the connection stays in the pool, the busy mark is given back, and the next remote
// prompt is admitted (and waits for the same connection again).
TEST_F(GatewayTest, ARemotePromptToAnAgentThatNeverGetsReadyTimesOutAndLeavesTheSessionFree) {
  use_scripted_agent({{"initialize", {{"stall", true}}}});
  state.timeouts->set(std::string(chat::gateway::kRemoteReadyName), 300ms);
  add_session("s1");
  const std::string secret = pair();
  write_config({{"requests", {chat_frame("m1", "s1", secret)}}});
  start_client();
  const json timed_out = {{"type", "error"}, {"error", "Gateway ACP connection readiness timed out"}};
  ASSERT_TRUE(corvane::test::eventually([&] { return !stream_ends("s1").empty(); }));
  EXPECT_EQ(stream_ends("s1"), std::vector<json>{timed_out});
  auto first = runtime_of("s1");
  ASSERT_TRUE(first) << "the connection stays in the pool";
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).is_session_busy("s1"));
    EXPECT_FALSE(AcpPoolTestPeer::gate_held(*state.acp_pool, "s1"));
  }
  EXPECT_FALSE(state.gateway->remote_stream());
  device_sends(json::array({chat_frame("m2", "s1", secret)}));
  ASSERT_TRUE(corvane::test::eventually([&] { return stream_ends("s1").size() == 2; }));
  EXPECT_EQ(stream_ends("s1")[1], timed_out) << "admitted again, not refused as busy";
  EXPECT_EQ(runtime_of("s1"), first);
}

// A remote turn and a window turn, both held open by the agent: a delete is refused while the
// remote turn runs, stop_agent ends both, and the delete that follows takes the agent's whole
// process group with the session.
TEST_F(GatewayTest, StopAgentEndsEveryRunningTurnAndADeleteTakesTheSessionsAgent) {
  const json init = {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}};
  json prompts = json::array({json::array({json{{"hold", json::object()}}})});
  use_scripted_agent({{"initialize", init}, {"prompts", prompts}});
  add_session("remote");
  add_session("local");
  auto pool_busy = [&] {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).is_busy();
  };
  EXPECT_FALSE(pool_busy()) << "an idle pool is not busy";
  const std::string secret = pair();
  write_config({{"requests", {chat_frame("m1", "remote", secret)}}});
  start_client();
  ASSERT_TRUE(corvane::test::eventually([&] {
    auto h = runtime_of("remote");
    return h && h->turn();
  }));
  ok("chat_preheat", {{"session_id", "local"}, {"project_path", project.string()}});
  auto local = runtime_of("local");
  ASSERT_TRUE(local);
  ASSERT_TRUE(rt.block_on(acp::await_connection_ready({}, *local->ready, "send", *state.timeouts)).ok());
  ASSERT_TRUE(rt.block_on(local->control->send_prompt("local turn", std::nullopt, std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(corvane::test::eventually([&] { return local->turn(); }));
  ASSERT_TRUE(state.gateway->remote_stream());
  EXPECT_TRUE(pool_busy()) << "the status frame would say idle while two turns run";

  device_sends(json::array({control_frame("d1", "delete_session", {{"session_id", "remote"}}, secret)}));
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("control.response").count("d1") == 1; }));
  EXPECT_EQ(answers("control.response")["d1"]["error"], "RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合");

  device_sends(json::array({control_frame("x1", "stop_agent", nullptr, secret)}));
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("control.response").count("x1") == 1; }));
  EXPECT_EQ(answers("control.response")["x1"], json::parse(R"({"action":"stop_agent","success":true,"data":null,"error":null})"));
  ASSERT_TRUE(corvane::test::eventually([&] { return !runtime_of("remote")->turn() && !local->turn(); }));
  EXPECT_TRUE(corvane::test::eventually([&] { return !pool_busy(); }));
  ASSERT_TRUE(corvane::test::eventually([&] { return !stream_ends("remote").empty(); }));
  EXPECT_EQ(stream_ends("remote")[0]["type"], "turn_complete");
  EXPECT_EQ(stream_ends("remote")[0]["stopReason"], "cancelled");
  EXPECT_FALSE(state.gateway->remote_stream());

  auto group = runtime_of("remote")->control->process_group();
  ASSERT_TRUE(group);
  device_sends(json::array({control_frame("d2", "delete_session", {{"session_id", "remote"}}, secret)}));
  ASSERT_TRUE(corvane::test::eventually([&] { return answers("control.response").count("d2") == 1; }));
  EXPECT_EQ(answers("control.response")["d2"]["success"], true);
  EXPECT_EQ(sink->payloads("gateway-session-deleted"), std::vector<json>{json("remote")});
  EXPECT_FALSE(runtime_of("remote"));
  EXPECT_TRUE(corvane::test::eventually([&] { return ::killpg(static_cast<pid_t>(group->pgid), 0) != 0 && errno == ESRCH; }))
      << "the agent's process group is gone";
  EXPECT_EQ(sql_text("SELECT id FROM sessions WHERE id = 'remote'"), "");
}

// The real program: turned on from the window, it connects; SIGTERM sends exactly one "offline"
// frame and the process ends within 2.5 s although the relay answers nothing.
TEST_F(GatewayTest, TheProgramSaysOfflineOnceWhenTerminated) {
  write_config({{"afterAccept", "silence"}});
  corvane::test::TempDir root;
  auto env = corvane::test::headless_home_env(root.path());
  env.emplace_back("CORVANE_GATEWAY_URL", std::getenv("CORVANE_GATEWAY_URL"));
  env.emplace_back("CORVANE_GATEWAY_HTTP_URL", std::getenv("CORVANE_GATEWAY_HTTP_URL"));
  corvane::test::HeadlessCorvane program(env);
  ASSERT_FALSE(program.url().empty());
  auto key = corvane::test::page_key_of(corvane::test::http_get(program.port(), program.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(program.port(), program.token(), key));
  EXPECT_TRUE(recorded("upgrade").empty()) << "off until turned on";
  EXPECT_EQ(page.result_of(1, "gateway_set_remote_access", {{"enabled", true}})["enabled"], true);
  ASSERT_TRUE(corvane::test::eventually([&] { return !recorded("upgrade").empty(); }));
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  auto exit = program.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  EXPECT_TRUE(exit.has_value());
  ASSERT_TRUE(corvane::test::eventually([&] { return status_frames("offline").size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_frames("offline").size(), 1u);
}

// Two real programs on one data folder: the second finds the gateway owned, says
// "disconnected" with 10 s until its next try, and connects once the first has ended.
TEST_F(GatewayTest, TheSecondProgramOnOneDataFolderWaitsForTheFirstToEnd) {
  corvane::test::TempDir root;
  auto env = corvane::test::headless_home_env(root.path());
  env.emplace_back("CORVANE_GATEWAY_URL", std::getenv("CORVANE_GATEWAY_URL"));
  env.emplace_back("CORVANE_GATEWAY_HTTP_URL", std::getenv("CORVANE_GATEWAY_HTTP_URL"));
  env.emplace_back(std::string(gw::kOwnerRetryVar), "100");
  auto open_page = [](corvane::test::HeadlessCorvane& program, corvane::test::IpcPage& page) {
    auto key = corvane::test::page_key_of(corvane::test::http_get(program.port(), program.launch_target()));
    return key && !page.open(program.port(), program.token(), key);
  };
  auto first = std::make_unique<corvane::test::HeadlessCorvane>(env);
  ASSERT_FALSE(first->url().empty());
  corvane::test::IpcPage first_page;
  ASSERT_TRUE(open_page(*first, first_page));
  EXPECT_EQ(first_page.result_of(1, "gateway_set_remote_access", {{"enabled", true}})["enabled"], true);
  ASSERT_TRUE(corvane::test::eventually([&] { return recorded("upgrade").size() == 1; }));

  corvane::test::HeadlessCorvane second(env);
  ASSERT_FALSE(second.url().empty());
  corvane::test::IpcPage page;
  ASSERT_TRUE(open_page(second, page));
  // Remote access is on for the folder already: the second tries the owner lock at once.
  std::uint64_t id = 1;
  auto saw = [&](const json& status) {
    for (const auto& f : page.events)
      if (f.value("event", "") == "gateway-status" && f["payload"] == status) return true;
    return false;
  };
  const json owned = json::parse(R"({"status":"disconnected","retry_in":10})");
  ASSERT_TRUE(corvane::test::eventually([&] {
    (void)page.call(++id, "gateway_status");
    return saw(owned);
  }));
  EXPECT_EQ(recorded("upgrade").size(), 1u) << "only the owner connects";

  first.reset();  // SIGTERM: "offline", the lock let go
  ASSERT_TRUE(corvane::test::eventually([&] { return recorded("upgrade").size() == 2; }));
  ASSERT_TRUE(corvane::test::eventually([&] {
    return page.result_of(++id, "gateway_status", json::object()) == json::parse(R"({"status":"connected","retry_in":null})");
  }));
  EXPECT_TRUE(saw(json::parse(R"({"status":"connected","retry_in":null})")));
}

}  // namespace
}  // namespace corvane::app::test
