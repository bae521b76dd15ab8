// The launch road with real child processes: a resource folder laid out as the production rule
// expects, with the ACP test agent as the adapter, and a provisioned Node (the machine's, with its
// completion mark) in a temporary agent-runtime folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/runtime_prep/agent_launcher.h"
#include "acp/connection/connection_task.h"
#include "acp/runtime_prep/extension_views.h"
#include "acp/connection/launch_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_config_entries.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "acp/protocol/client.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/project_runtime.h"
#include "acp/worker/support.h"
#include "chat/permissions/connection_requests.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timer.h"
#include "platform/file_lock.h"
#include "platform/temp_files.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/sidecar/package_spec.h"
#include "services/sidecar/sidecar_service.h"
#include "launch_fixture.h"
#include "support/agent_runtime_layout.h"
#include "support/recording_sink.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::acp::connection_launch_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool process_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Live processes whose command line mentions `marker`.
std::vector<int> processes_mentioning(const std::string& marker) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process may end while it is read: test::read_file gives what it got, never throws.
    const std::string cmd = test::read_file(e.path() / "cmdline");
    if (cmd.find(marker) != std::string::npos && process_alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

class ConnectionLaunchTest : public test_fixture::LaunchFixture {
 protected:
  void SetUp() override {
    open_launch_services(1000000);
    if (IsSkipped() || HasFatalFailure()) return;
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    pool_ = AcpPool::create(rt_.executor());
    pool_->set_timeouts(timeouts_);
    rt_.block_on([](std::shared_ptr<AcpPool> pool) -> Task<void> {
      auto lock = co_await pool->lock();
      AcpPoolTestPeer::manager(pool).startup_recovery_pending = false;
    }(pool_));
  }

  void TearDown() override {
    LaunchFixture::TearDown();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // Rules that name their project, so a session `_meta` built from the runtime entry shows.
  class ProjectRules final : public RuntimeRules {
   public:
    Task<services::endpoints::SessionInstructions> instructions_for(const fs::path& dir) override {
      co_return services::endpoints::SessionInstructions{{}, "rules of " + dir.string()};
    }
  };

  void install_agent(const json& scenario) { test::install_test_agent(res_, scenario, record_); }

  void add_endpoint(std::string url = "http://127.0.0.1:9", std::string key = "",
                    bool encode = true) {
    services::ApiEndpoint e = services::test::one_model_endpoint("e1", std::move(url), "sonnet");
    e.api_key = key.empty() || !encode ? key : db_->credentials().encode(key);
    auto s = rt_.block_on(db_->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  void select_endpoint(const std::string& session) {
    rt_.block_on([](std::shared_ptr<AcpPool> pool, std::string s) -> Task<void> {
      auto lock = co_await pool->lock();
      AcpPoolTestPeer::manager(pool).set_session_endpoint(s, "e1");
    }(pool_, session));
  }

  std::shared_ptr<ConnectionLauncher> launcher() {
    if (!launcher_) {
      LaunchServices s;
      s.runtime = &rt_;
      s.events = &sink_;
      s.db = db_;
      s.sidecar = sidecar_.get();
      s.resource_root = res_;
      s.timeouts = timeouts_;
      s.preparer = preparer_;
      s.neighbours = neighbours_;
      launcher_ = ConnectionLauncher::create(pool_, std::move(s));
    }
    return launcher_;
  }

  // A chat session row; `agent_session` is the stored agent session it restores.
  void add_session(const std::string& session, std::optional<std::string> agent_session = std::nullopt) {
    auto s = rt_.block_on(db_->run([session, agent_session, project = project_.string()](
                                       services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT OR IGNORE INTO sessions (id, title, project_path, model, created_at, updated_at, acp_session_id) "
          "VALUES (?1, 't', ?2, 'sonnet', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?3)",
          {session, project, agent_session});
      if (!r) return std::move(r).error();
      return {};
    }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  Status preheat(const std::string& session = "s1") {
    select_endpoint(session);
    add_session(session);
    return rt_.block_on(launcher()->preheat(session, ProjectPath{project_.string(), false}, std::nullopt));
  }

  AcpRuntimeHandlePtr handle(const std::string& session = "s1") {
    return rt_.block_on([](std::shared_ptr<AcpPool> pool, std::string s) -> Task<AcpRuntimeHandlePtr> {
      auto lock = co_await pool->lock();
      co_return AcpPoolTestPeer::manager(pool).connection(s);
    }(pool_, session));
  }

  Status wait_ready(const AcpRuntimeHandlePtr& h) {
    return rt_.block_on(
        await_connection_ready(services::DiagnosticContext{std::nullopt, h->instance_id, h->generation}, *h->ready,
                               std::string(kEntrySend), *timeouts_));
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = ::corvane::test::kEventWaitLimit) {
    return ::corvane::test::wait_until(done, limit);
  }

  // The agents' own pids and every GRANDCHILD pid they reported in the standard-error log
  // (the test's own private folder, so only this test's agents).
  std::set<int> agent_tree() {
    std::set<int> pids;
    for (int pid : processes_mentioning(res_.string())) pids.insert(pid);
    if (auto dir = platform::private_temp_dir()) {
      std::ifstream log(*dir / std::string(services::kAgentDiagnosticLog));
      std::regex re("(?:GRANDCHILD|DETACHED) (\\d+)");
      for (std::string l; std::getline(log, l);) {
        std::smatch m;
        if (std::regex_search(l, m, re)) pids.insert(std::stoi(m[1]));
      }
    }
    return pids;
  }

  void expect_tree_gone(const std::set<int>& pids) {
    for (int pid : pids) EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 3s)) << "pid " << pid;
    EXPECT_TRUE(processes_mentioning(res_.string()).empty());
  }

  // The runtime preparation of a normal launch over this fixture's database, with the agent
  // configuration root and the home folder (where the run's view links go) under the test folder.
  // With `views`, the extension registry's runtime views over the same database.
  void use_runtime_preparation(bool views = false) {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    const fs::path home = dir_.path() / "prep-home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    PreparationServices p;
    p.db = db_;
    p.runtime = &rt_;
    p.claude_dir = home / ".corvane" / ".claude";
    claude_dir_ = p.claude_dir;
    p.node_program = [node = node_]() -> std::optional<fs::path> { return fs::path(node); };
    p.rules = std::make_shared<ProjectRules>();
    if (views) p.extensions = std::make_shared<ExtensionViews>(db_, rt_, timeouts_, p.claude_dir, nullptr);
    p.projects = std::make_shared<ProjectPreparations>(rt_.executor(), p.extensions->project_consumer(), timeouts_,
                                                       projects_);
    preparer_ = snapshot_runtime_preparer(std::move(p));
  }

  // An enabled skill row of the registry over a folder with its SKILL.md in the app's store.
  fs::path add_registry_skill(const std::string& id) {
    const fs::path stored = claude_dir_ / "skills" / id;
    fs::create_directories(stored);
    test::write_file(stored / "SKILL.md", "---\nname: " + id + "\ndescription: stored\n---\n");
    auto put = rt_.block_on(db_->run([stored, id](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO extension_resources (id, kind, source, name, manifest_json, storage_path, enabled, "
          "validation_status, validation_errors) VALUES (?1, 'skill', 'local', ?1, '{}', ?2, 1, 'valid', '[]')",
          {id, stored.string()});
      if (!r) return std::move(r).error();
      return {};
    }));
    EXPECT_TRUE(put.ok()) << put.error().text();
    return stored;
  }

  // The messages of `method` the agent received, in order.
  std::vector<json> received(const std::string& method) {
    std::vector<json> out;
    std::ifstream rec(record_);
    for (std::string l; std::getline(rec, l);) {
      json m = json::parse(l, nullptr, false);
      if (m.is_object() && m.value("method", "") == method) out.push_back(std::move(m));
    }
    return out;
  }

  // "status" of every chat://startup event of the session, in order.
  std::vector<std::string> startup_phases(const std::string& session = "s1") {
    std::vector<std::string> out;
    for (const auto& [name, e] : sink_.events()) {
      if (name != kStartupEventName) continue;
      if (e["session_id"] == session) out.push_back(e["status"]["phase"].get<std::string>());
    }
    return out;
  }
  // "type" (":status" for a status change) and the number of every acp://event of the session.
  std::vector<std::pair<std::string, std::uint64_t>> acp_kinds(const std::string& session = "s1") {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& [name, text] : sink_.texts()) {
      if (name != "acp://event") continue;
      json e = json::parse(text);
      if (e["connectionId"] != session) continue;
      std::string kind = e["type"].get<std::string>();
      if (kind == "status_changed") kind += ":" + e["status"].get<std::string>();
      out.emplace_back(std::move(kind), e["seq"].get<std::uint64_t>());
    }
    return out;
  }
  // The chat's own notices (role "system") of the session, in order.
  std::vector<services::Message> notices(const std::string& session) {
    auto all = rt_.block_on(db_->run([session](services::db::Connection& c) { return services::db::query_message(c, session); }));
    EXPECT_TRUE(all.ok()) << all.error().text();
    std::vector<services::Message> out;
    if (all)
      for (auto& m : *all)
        if (m.role == "system") out.push_back(std::move(m));
    return out;
  }
  std::vector<std::string> acp_errors(const std::string& session = "s1") {
    std::vector<std::string> out;
    for (const auto& [name, text] : sink_.texts()) {
      if (name != "acp://event") continue;
      json e = json::parse(text);
      if (e["connectionId"] == session && e["type"] == "error") out.push_back(e["error"].get<std::string>());
    }
    return out;
  }

  fs::path project_;
  fs::path claude_dir_;
  std::shared_ptr<RuntimePreparer> preparer_;  // none: the plain preparation
  // The project runtimes the runtime preparation's project slots live in.
  std::shared_ptr<services::extensions::ProjectRuntimeCache> projects_ =
      std::make_shared<services::extensions::ProjectRuntimeCache>();
  worker::WorkerNeighbours neighbours_;          // the launcher's, as set-up gives them
  std::optional<std::string> saved_home_;
};

const json kGatewayInit = {
    {"result",
     {{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

TEST_F(ConnectionLaunchTest, PreheatStartsTheAgentUpToReadyAndRemovalEndsItsTree) {
  install_agent({{"initialize", kGatewayInit}, {"onStart", {{{"forkGrandchild", true}}}}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  EXPECT_TRUE(h->is_ready());
  EXPECT_TRUE(h->accepts_control());
  auto phases = startup_phases();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.front(), "connecting");
  EXPECT_EQ(phases.back(), "ready");
  // The window hears that the agent is starting before it hears that it is connected, numbered
  // from the same counter.
  const auto kinds = acp_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].first, "status_changed:connecting");
  EXPECT_EQ(kinds[1].first, "status_changed:connected");
  EXPECT_LT(kinds[0].second, kinds[1].second);

  // A second preheat finds the pooled connection: nothing new starts.
  ASSERT_TRUE(preheat().ok());
  EXPECT_EQ(handle()->instance_id, h->instance_id);

  // What the agent was given: the gateway credentials and the session `_meta` with the model.
  bool saw_auth = false, saw_new = false;
  std::ifstream rec(record_);
  for (std::string l; std::getline(rec, l);) {
    json m = json::parse(l, nullptr, false);
    if (m.value("method", "") == "authenticate") {
      saw_auth = true;
      EXPECT_EQ(m["params"]["methodId"], "gateway");
    }
    if (m.value("method", "") == "session/new") {
      saw_new = true;
      EXPECT_EQ(m["params"]["cwd"], project_.string());
      EXPECT_EQ(m["params"]["_meta"]["claudeCode"]["options"]["model"], "sonnet");
      EXPECT_EQ(m["params"]["_meta"]["claudeCode"]["options"]["allowDangerouslySkipPermissions"], false);
    }
  }
  EXPECT_TRUE(saw_auth);
  EXPECT_TRUE(saw_new);

  // The agent and its grandchild, whose pid reaches the agent's log through the stderr reader.
  EXPECT_TRUE(wait_until([&] { return agent_tree().size() >= 2; }));
  const auto tree = agent_tree();
  auto report = rt_.block_on(launcher()->remove_session_and_dispose("s1"));
  ASSERT_TRUE(report && *report);
  EXPECT_TRUE((*report)->errors.empty());
  EXPECT_EQ((*report)->disposed_scopes, 2u);  // session and instance
  expect_tree_gone(tree);
  EXPECT_FALSE(handle());
}

// An endpoint's key reaches the agent in its environment only: no authenticate request carries
// it, and neither the session's options nor any command line of the agent's tree holds it.
TEST_F(ConnectionLaunchTest, AnEndpointKeyIsHandedOverInTheEnvironmentOnly) {
  const std::string key = "sk-env-only-7Q";
  install_agent({{"initialize", kGatewayInit}, {"onStart", {{{"forkGrandchild", true}}}}});
  add_endpoint("http://127.0.0.1:9", key);
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  EXPECT_TRUE(received("authenticate").empty());
  const auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].dump().find(key), std::string::npos);
  EXPECT_EQ(news[0]["params"]["_meta"]["claudeCode"]["options"]["settings"]["env"]["ANTHROPIC_BASE_URL"],
            "http://127.0.0.1:9");
  ASSERT_TRUE(wait_until([&] { return agent_tree().size() >= 2; }));
  const auto read_all = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int pid : agent_tree()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(read_all(proc + "/cmdline").find(key), std::string::npos) << pid;
    const std::string environ = read_all(proc + "/environ");
    EXPECT_NE(environ.find(std::string("ANTHROPIC_CUSTOM_HEADERS=x-api-key: ") + key + '\0'), std::string::npos) << pid;
    EXPECT_NE(environ.find("ANTHROPIC_BASE_URL=http://127.0.0.1:9"), std::string::npos) << pid;
  }
  auto report = rt_.block_on(launcher()->remove_session_and_dispose("s1"));
  ASSERT_TRUE(report && *report);
}

// The agent's standard error goes to the one log it shares with the diagnostic records: its
// SDK's marked lines become records of this connection (instance and generation) in place of
// the raw line, a mention of an SDK debug log leaves a record of its file name, and a
// credential on a line is redacted before anything is written.
TEST_F(ConnectionLaunchTest, TheAgentsSdkDiagnosticLinesBecomeRecordsOfItsConnection) {
  const std::string query = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const json valid = {{"kind", "sdk_logging_policy"}, {"schema", 1},
                      {"fields", {{"queryId", query}, {"status", "callback_enabled"}, {"sequence", 0},
                                  {"detailedFile", "disabled_by_policy"}}}};
  const std::string sdk_log = "sdk-" + query + ".txt";
  const std::string bearer = "Bearer abcdefghijklmnop0123456789";
  const std::string bare_key = "sk-ant-api03-" + std::string(40, 'K');
  const std::string github_token = "ghp_" + std::string(36, 'G');
  install_agent({{"initialize", kGatewayInit},
                 {"onStart", json::array({{{"sdkDiagnostic", {{"envelope", valid}}}},
                                          {{"sdkDiagnostic", {{"payload", "[]"}}}},
                                          {{"sdkDiagnostic", {{"envelope", valid}, {"padTo", 4097}}}},
                                          {{"stderr", "SDK debug logs: /home/u/.claude/debug/" + sdk_log}},
                                          {{"stderr", "plain agent line"}},
                                          {{"stderr", "auth failed: Authorization: " + bearer}},
                                          {{"stderr", "error: upstream refused " + bare_key + " as expired"}},
                                          {{"stderr", "clone failed with " + github_token}},
                                          {{"stderr", "the last start-up line"}}})}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir.ok());
  const fs::path log_path = *dir / std::string(services::kAgentDiagnosticLog);
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    (void)services::flush_diagnostics_timeline();
    log = corvane::test::read_file(log_path);
    return log.find("the last start-up line") != std::string::npos;
  }));
  EXPECT_NE(log.find("=== ACP session start ["), std::string::npos);
  EXPECT_NE(log.find("\nplain agent line\n"), std::string::npos);
  EXPECT_NE(log.find("SDK debug logs: /home/u/.claude/debug/" + sdk_log), std::string::npos);
  EXPECT_EQ(log.find("CORVANE_SDK_DIAGNOSTIC"), std::string::npos);
  EXPECT_EQ(log.find(bearer), std::string::npos);
  std::map<std::string, std::vector<json>> sdk;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    json r = json::parse(l, nullptr, false);
    if (!r.is_object() || !r.value("kind", "").starts_with("sdk_")) continue;
    EXPECT_EQ(r["context"]["instance"], h->instance_id) << l;
    EXPECT_EQ(r["context"]["generation"], h->generation) << l;
    EXPECT_TRUE(r["context"]["batch"].is_null()) << l;
    sdk[r["kind"].get<std::string>()].push_back(r["fields"]);
  }
  ASSERT_EQ(sdk["sdk_logging_policy"].size(), 1u);
  EXPECT_EQ(sdk["sdk_logging_policy"][0], valid["fields"]);
  ASSERT_EQ(sdk["sdk_diagnostic_invalid"].size(), 2u);
  EXPECT_EQ(sdk["sdk_diagnostic_invalid"][0], (json{{"reason", "invalid_envelope"}, {"sourceBytes", 2}}));
  EXPECT_EQ(sdk["sdk_diagnostic_invalid"][1], (json{{"reason", "invalid_envelope"}, {"sourceBytes", 4097}}));
  EXPECT_EQ(sdk["sdk_debug_log"], (std::vector<json>{json{{"filename", sdk_log}}}));
  // A bare key on a line, with no name before it, is caught by its shape.
  EXPECT_NE(log.find("error: upstream refused "), std::string::npos);
  EXPECT_EQ(log.find(bare_key), std::string::npos);
  EXPECT_EQ(log.find(github_token), std::string::npos);
}

TEST_F(ConnectionLaunchTest, PreheatThroughTheRuntimePreparationGivesTheAgentTheSessionEntry) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  use_runtime_preparation();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  EXPECT_EQ(startup_phases().back(), "ready");

  const auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  const json& params = news[0]["params"];
  // The entry's `_meta`: the endpoint's models it resolved and the project's rules, which the
  // plain session meta never carries.
  EXPECT_EQ(params["_meta"]["availableModels"], json::array({"sonnet"})) << params.dump();
  EXPECT_EQ(params["_meta"]["corvaneModelContextWindows"]["sonnet"], 200000) << params.dump();
  EXPECT_EQ(params["_meta"]["systemPrompt"]["append"], "rules of " + project_.string()) << params.dump();
  EXPECT_EQ(params["cwd"], project_.string());
  EXPECT_TRUE(params["mcpServers"].is_array());
  EXPECT_TRUE(received("session/load").empty());
}

// The extension registry's views on the launch road: the general view of an empty registry holds
// only its marker; a registered skill and a project's own skill reach the run's view as links,
// and session/new names the run's view folders.
TEST_F(ConnectionLaunchTest, RuntimeViewsReachTheAgentAsAdditionalDirectories) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  use_runtime_preparation(true);
  ASSERT_TRUE(preheat().ok());
  ASSERT_TRUE(wait_ready(handle()).ok());
  const fs::path views = claude_dir_ / ".runtime-views";
  std::vector<fs::path> generals;
  for (const auto& e : fs::directory_iterator(views))
    if (e.path().filename().string().starts_with("general-scope-v1-")) generals.push_back(e.path());
  ASSERT_EQ(generals.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(generals[0] / ".ready"));
  EXPECT_FALSE(fs::exists(generals[0] / ".claude")) << "an empty registry links nothing";
  EXPECT_TRUE(!fs::exists(views / "projects") || fs::is_empty(views / "projects")) << "no project view";
  auto first = received("session/new");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0]["params"]["additionalDirectories"].is_array()) << first[0].dump();
  ASSERT_EQ(first[0]["params"]["additionalDirectories"].size(), 1u);
  const fs::path run_view = first[0]["params"]["additionalDirectories"][0].get<std::string>();
  EXPECT_EQ(run_view.filename(), generals[0].filename());
  EXPECT_EQ(run_view.parent_path().parent_path(), claude_dir_ / ".runtime-links");

  // A skill row of the registry and a skill of the project's own .claude/skills.
  const fs::path stored = add_registry_skill("notes");
  const fs::path own = project_ / ".claude" / "skills" / "x";
  fs::create_directories(own);
  test::write_file(own / "SKILL.md", "---\nname: x\ndescription: the project's own\n---\n");

  ASSERT_TRUE(preheat("s2").ok());
  ASSERT_TRUE(wait_ready(handle("s2")).ok());
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 2u);
  const json& dirs = news[1]["params"]["additionalDirectories"];
  ASSERT_EQ(dirs.size(), 1u) << news[1].dump();
  const fs::path view = dirs[0].get<std::string>();
  EXPECT_TRUE(view.filename().string().starts_with("project-")) << view;
  EXPECT_TRUE(fs::is_regular_file(view / ".ready"));
  EXPECT_EQ(fs::read_symlink(view / ".claude" / "skills" / "notes"), fs::canonical(stored));
  EXPECT_EQ(fs::read_symlink(view / ".claude" / "skills" / "x"), fs::canonical(own));
  EXPECT_TRUE(fs::exists(run_view)) << "the first run's view lives as long as its connection";
}

// Two sessions of one project that start together share one project preparation.
// Every prompt's "request_sent" phase carries what its runtime's preparation measured: how long
// it took, when it ended, and the skills and MCP servers of the views its agent was given (none
// of an empty registry, then a registry skill and the project's own).
TEST_F(ConnectionLaunchTest, ThePromptsRequestSentPhaseCarriesItsRuntimesPreparationFigures) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  use_runtime_preparation(true);
  auto sent_measurements = [&](const std::string& session) -> std::optional<json> {
    auto h = handle(session);
    if (!h || !wait_ready(h).ok()) return std::nullopt;
    auto* live = dynamic_cast<worker::AcpConnection*>(h->control->context_channel());
    if (!live || !rt_.block_on(live->send_chat_prompt("go", std::nullopt, "in-" + session)).ok())
      return std::nullopt;
    std::optional<json> found;
    wait_until([&] {
      for (const auto& [name, e] : sink_.events())
        if (name == "chat://phase" && e["sessionId"] == session && e["phase"] == "request_sent")
          found = e["measurements"];
      return found.has_value();
    });
    return found;
  };
  auto epoch_now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before_ms = epoch_now_ms();
  ASSERT_TRUE(preheat().ok());
  auto empty = sent_measurements("s1");
  ASSERT_TRUE(empty) << "no request_sent phase";
  EXPECT_EQ((*empty)["availableSkillCount"], 0) << empty->dump();
  EXPECT_EQ((*empty)["configuredMcpCount"], 0) << empty->dump();
  ASSERT_TRUE((*empty)["resourcePrepareMs"].is_number_unsigned()) << empty->dump();
  ASSERT_TRUE((*empty)["resourcePreparedAtMs"].is_number_unsigned()) << empty->dump();
  const auto prepared_at = (*empty)["resourcePreparedAtMs"].get<std::uint64_t>();
  EXPECT_GE(prepared_at, before_ms);
  EXPECT_LE(prepared_at, epoch_now_ms());
  EXPECT_FALSE(empty->contains("acpReadyWaitMs")) << "the dispatch's own figure, not the worker's";

  add_registry_skill("notes");
  fs::create_directories(project_ / ".claude" / "skills" / "x");
  test::write_file(project_ / ".claude" / "skills" / "x" / "SKILL.md",
                   "---\nname: x\ndescription: the project's own\n---\n");
  ASSERT_TRUE(preheat("s2").ok());
  auto with_skills = sent_measurements("s2");
  ASSERT_TRUE(with_skills) << "no request_sent phase";
  EXPECT_EQ((*with_skills)["availableSkillCount"], 2) << with_skills->dump();
}

TEST_F(ConnectionLaunchTest, TwoConcurrentLaunchesOfOneProjectPublishItsViewOnce) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  use_runtime_preparation(true);
  const fs::path own = project_ / ".claude" / "skills" / "x";
  fs::create_directories(own);
  test::write_file(own / "SKILL.md", "---\nname: x\ndescription: the project's own\n---\n");
  for (const char* s : {"s1", "s2"}) {
    select_endpoint(s);
    add_session(s);
  }
  // The project view publications recorded so far (a reused view records none).
  auto publications = [] {
    services::flush_diagnostics_timeline();
    std::size_t n = 0;
    if (auto dir = platform::private_temp_dir()) {
      std::ifstream log(*dir / std::string(services::kAgentDiagnosticLog));
      for (std::string l; std::getline(log, l);)
        if (l.find("resource_preparation_stage") != std::string::npos &&
            l.find("project_mapping") != std::string::npos && l.find("\"started\"") != std::string::npos)
          ++n;
    }
    return n;
  };
  const std::size_t before = publications();
  const std::string dir = project_.string();
  auto a = spawn(rt_.executor(), launcher()->preheat("s1", ProjectPath{dir, false}, std::nullopt));
  auto b = spawn(rt_.executor(), launcher()->preheat("s2", ProjectPath{dir, false}, std::nullopt));
  ASSERT_TRUE(rt_.block_on(a.join()).ok());
  ASSERT_TRUE(rt_.block_on(b.join()).ok());
  ASSERT_TRUE(wait_ready(handle("s1")).ok());
  ASSERT_TRUE(wait_ready(handle("s2")).ok());
  std::vector<std::string> projects;
  for (const auto& e : fs::directory_iterator(claude_dir_ / ".runtime-views" / "projects"))
    projects.push_back(e.path().filename().string());
  ASSERT_EQ(projects.size(), 1u) << "one view, no staging folder left";
  EXPECT_EQ(publications() - before, 1u) << "the second launch joined or reused the first one's view";
  EXPECT_TRUE(projects[0].starts_with("project-"));
  const auto news = received("session/new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(fs::path(news[0]["params"]["additionalDirectories"][0].get<std::string>()).filename(),
            fs::path(news[1]["params"]["additionalDirectories"][0].get<std::string>()).filename());
}

// Later starts of one project reuse its prepared view; a skill folder deleted in between makes the
// next start prepare again, and that start's view no longer links it.
TEST_F(ConnectionLaunchTest, StartsOfOneProjectReuseItsViewUntilOneOfItsSkillFoldersGoes) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  use_runtime_preparation(true);
  const fs::path skills = project_ / ".claude" / "skills";
  for (const char* name : {"x", "y"}) {
    fs::create_directories(skills / name);
    test::write_file(skills / name / "SKILL.md",
                     std::string("---\nname: ") + name + "\ndescription: the project's own\n---\n");
  }
  for (const char* s : {"s1", "s2"}) {
    ASSERT_TRUE(preheat(s).ok()) << s;
    ASSERT_TRUE(wait_ready(handle(s)).ok()) << s;
  }
  auto project = projects_->find(project_);
  ASSERT_TRUE(project) << "the pool's slot is the table's handle of the project";
  EXPECT_EQ(project->entry->publish_revision.load(), 1u) << "the second start reused the first one's view";
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 2u);
  const fs::path first = news[0]["params"]["additionalDirectories"][0].get<std::string>();
  EXPECT_TRUE(fs::is_symlink(first / ".claude" / "skills" / "y"));
  EXPECT_EQ(fs::path(news[1]["params"]["additionalDirectories"][0].get<std::string>()).filename(),
            first.filename());

  const std::uint64_t generation = project->entry->signals->change_generation.load();
  fs::remove_all(skills / "y");
  ASSERT_TRUE(wait_until([&] { return project->entry->signals->change_generation.load() != generation; }))
      << "the watcher saw the deletion";
  ASSERT_TRUE(preheat("s3").ok());
  ASSERT_TRUE(wait_ready(handle("s3")).ok());
  EXPECT_EQ(project->entry->publish_revision.load(), 2u) << "the change made the start prepare again";
  news = received("session/new");
  ASSERT_EQ(news.size(), 3u);
  const fs::path third = news[2]["params"]["additionalDirectories"][0].get<std::string>();
  EXPECT_NE(third.filename(), first.filename());
  EXPECT_TRUE(fs::is_symlink(third / ".claude" / "skills" / "x"));
  EXPECT_FALSE(fs::is_symlink(third / ".claude" / "skills" / "y"));
}

// What a new connection restores is decided from the stored session when the caller names no
// history: the stored agent session, or a new one. A chat whose messages reached an agent but
// that has no stored agent session (an imported chat) gets a new one and a notice, kept in the
// chat, that the agent does not remember those messages; a second start before anything else
// happened in the chat adds no second notice.
TEST_F(ConnectionLaunchTest, StoredAgentSessionIsRestoredAndAChatWithoutOneIsToldItIsForgotten) {
  json init = kGatewayInit;
  init["result"]["agentCapabilities"]["loadSession"] = true;
  install_agent({{"initialize", init}});
  add_endpoint();
  use_runtime_preparation();

  add_session("s1", "agent-7");
  ASSERT_TRUE(preheat("s1").ok());
  auto h = handle("s1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  const auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "agent-7");
  EXPECT_TRUE(received("session/new").empty());
  EXPECT_TRUE(notices("s1").empty());

  add_session("s2");
  auto put = rt_.block_on(db_->run([](services::db::Connection& c) -> Status {
    auto r = c.execute("INSERT INTO messages (id, session_id, role, content, created_at) "
                       "VALUES ('m1', 's2', 'assistant', 'hi', '2026-01-01T00:00:00Z')");
    if (!r) return std::move(r).error();
    return {};
  }));
  ASSERT_TRUE(put.ok()) << put.error().text();
  for (int start = 1; start <= 2; ++start) {
    ASSERT_TRUE(preheat("s2").ok());
    auto fresh = handle("s2");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(wait_ready(fresh).ok()) << "start " << start;
    EXPECT_EQ(received("session/new").size(), static_cast<std::size_t>(start));
    EXPECT_EQ(received("session/load").size(), 1u);
    EXPECT_TRUE(acp_errors("s2").empty()) << acp_errors("s2").front();
    ASSERT_TRUE(rt_.block_on(launcher()->remove_session_and_dispose("s2")));
  }
  const auto kept = notices("s2");
  ASSERT_EQ(kept.size(), 1u) << "one notice for two starts";
  EXPECT_EQ(kept[0].content, worker::kHistoryForgottenNotice);
  std::vector<json> shown;
  for (const auto& [name, e] : sink_.events())
    if (name == worker::kChatNoticeEvent) shown.push_back(e);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["id"], kept[0].id);
  EXPECT_EQ(shown[0]["role"], "system");
  EXPECT_EQ(shown[0]["sessionId"], "s2");
}

// The agent answers the load of a conversation it does not hold (its session folder is gone)
// with "Resource not found": the chat goes on in a new agent conversation, with the notice. Any
// other refusal of the load still ends the start with the history kept as it was.
TEST_F(ConnectionLaunchTest, AConversationTheAgentNoLongerHoldsContinuesInANewOneWithTheNotice) {
  json init = kGatewayInit;
  init["result"]["agentCapabilities"]["loadSession"] = true;
  install_agent({{"initialize", init},
                 {"loadSession", {{"fail", {{"code", -32002}, {"message", "Resource not found"},
                                            {"data", {{"sessionId", "agent-gone"}}}}}}}});
  add_endpoint();
  add_session("s1", "agent-gone");
  ASSERT_TRUE(preheat("s1").ok());
  auto h = handle("s1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  ASSERT_EQ(received("session/load").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_TRUE(acp_errors().empty()) << acp_errors().front();
  const auto kept = notices("s1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content, worker::kHistoryForgottenNotice);
}

TEST_F(ConnectionLaunchTest, MissingAgentProgramIsAStartupFailureNotAMock) {
  add_endpoint();
  auto st = preheat();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kAgentNotFound);
  EXPECT_FALSE(handle());
}

TEST_F(ConnectionLaunchTest, AnAgentStartedDuringProvisioningWaitsForTheRuntime) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  select_endpoint("s1");
  add_session("s1");
  // The same manifest and home, with lock tries short enough to follow the test closely.
  sidecar::SidecarServiceOptions o;
  o.home_dir = dir_.path() / "home";
  o.progress_line = [](std::string_view) {};
  o.timeouts.lock_retry_interval = 5ms;
  o.timeouts.lock_tries = 20000;
  auto made = sidecar::SidecarService::create(res_, o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  sidecar_ = std::move(*made);
  // The Node is not there yet, and another instance holds the download lock: the run waits.
  const fs::path node = *sidecar_->binary_path("node");
  fs::remove(node);
  auto held = platform::FileLock::try_acquire(sidecar_->sidecar_dir() / ".lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  auto run = spawn(rt_.executor(), sidecar_->ensure_ready(rt_, sink_));
  ASSERT_TRUE(rt_.block_on([](sidecar::SidecarService& s) -> Task<bool> {
    for (int i = 0; i < 5000 && !s.provisioning(); ++i) co_await corvane::sleep(2ms);
    co_return s.provisioning();
  }(*sidecar_)));

  auto started = spawn(rt_.executor(), launcher()->preheat("s1", ProjectPath{project_.string(), false}, std::nullopt));
  // While the run goes on the agent does not start (it used to fail at once, its Node missing).
  rt_.block_on([](const JoinHandle<Status>& h) -> Task<void> {
    for (int i = 0; i < 40 && !h.is_finished(); ++i) co_await corvane::sleep(5ms);
  }(started));
  EXPECT_FALSE(started.is_finished());
  EXPECT_FALSE(handle());

  // The other instance installs the Node and lets go: the run finds it, and the agent starts.
  fs::create_symlink(node_, node);
  held->reset();
  auto provisioned = rt_.block_on(run.join());
  EXPECT_TRUE(provisioned.ok()) << provisioned.error().text();
  auto preheated = rt_.block_on(started.join());
  ASSERT_TRUE(preheated.ok()) << preheated.error().text();
  auto h = handle();
  ASSERT_TRUE(h);
  EXPECT_TRUE(wait_ready(h).ok());
}

TEST_F(ConnectionLaunchTest, MissingEndpointSelectionIsRefusedBeforeAnythingStarts) {
  install_agent(json::object());
  auto st = rt_.block_on(launcher()->preheat("s1", ProjectPath{project_.string(), false}, std::nullopt));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kSessionEndpointUnresolved);
}

// Each start-up failure ends with the window told, readiness refused, the instance removed and
// nothing of the agent's tree left.
TEST_F(ConnectionLaunchTest, StartupFailuresAreCapturedAndLeaveNoProcess) {
  struct Case {
    const char* name;
    json scenario;
    std::string expect_error_part;  // in the window's error text
  };
  const std::vector<Case> cases = {
      {"crash during initialize",
       {{"onStart", {{{"forkGrandchild", true}}, {{"stderr", "about to crash"}}, {{"sleepMs", 200}}, {{"crash", true}}}}},
       "ACP_STARTUP_FAILED: connection preparation failed"},
      {"no gateway auth method", {{"onStart", {{{"forkGrandchild", true}}}}},
       "agent does not accept the configured endpoint credentials"},
      // Its detached child is orphaned the moment it starts: nothing can have seen it before.
      {"a detached child and an exit at once",
       {{"initialize", kGatewayInit}, {"onStart", {{{"forkDetached", true}}, {{"exit", 0}}}}},
       ""},
  };
  add_endpoint();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "fail" + std::to_string(n++);
    install_agent(c.scenario);
    ASSERT_TRUE(preheat(session).ok());
    auto h = handle(session);
    ASSERT_TRUE(h);
    auto ready = wait_ready(h);
    EXPECT_FALSE(ready.ok());
    // The clean-up task removes the instance on its own.
    EXPECT_TRUE(wait_until([&] { return !handle(session); }));
    EXPECT_TRUE(wait_until([&] { return !acp_errors(session).empty(); }));
    auto errors = acp_errors(session);
    ASSERT_FALSE(errors.empty());
    if (!c.expect_error_part.empty()) EXPECT_NE(errors.front().find(c.expect_error_part), std::string::npos) << errors.front();
    auto phases = startup_phases(session);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "failed");
    // Every scenario starts a child that announces itself, so the tree is never empty.
    const auto tree = agent_tree();
    EXPECT_FALSE(tree.empty());
    expect_tree_gone(tree);
  }
}

TEST_F(ConnectionLaunchTest, AStartupRequestThatNeverAnswersEndsTheStartupAtItsLimit) {
  timeouts_->set(protocol::kSessionSetupTimeoutName, 200ms);
  install_agent({{"initialize", kGatewayInit}, {"newSession", {{"stall", true}}}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  auto ready = wait_ready(h);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().text().find("Connection ready timeout"), std::string::npos) << ready.error().text();
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !handle(); }));
  EXPECT_TRUE(wait_until([&] { return !acp_errors().empty(); }));
  // The window is sent to the log this start wrote to, by its real path.
  const std::string shown = acp_errors().front();
  const std::string lead = std::string(kStartupFailedWindow) + " in ";
  ASSERT_EQ(shown.rfind(lead, 0), 0u) << shown;
  EXPECT_EQ(fs::path(shown.substr(lead.size())).filename(), "corvane-acp-stderr.log");
  EXPECT_NE(test::read_file(shown.substr(lead.size())).find("=== ACP session start"), std::string::npos);
  EXPECT_EQ(startup_phases().back(), "failed");
  expect_tree_gone(agent_tree());
}

TEST_F(ConnectionLaunchTest, TheAgentGetsTheUsersSetUpButNeitherOurConfigurationNorTheEndpointOverrides) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"SSH_AUTH_SOCK", "/tmp/ssh-corvane-test/agent.1"}, {"VIRTUAL_ENV", "/home/u/.venv"},
      {"JAVA_HOME", "/opt/jdk-21"},                        {"GOPATH", "/home/u/go"},
      {"https_proxy", "http://127.0.0.1:3128"},
  };
  // Corvane's own configuration and what no tool of the agent's needs.
  const std::vector<std::pair<std::string, std::string>> withheld = {
      {"CORVANE_PROVISION_CLIENT_SECRET", "provision-s3cret"}, {"CORVANE_GATEWAY_URL", "wss://gateway.example"},
      {"OPENAI_API_KEY", "another-programs-key"},
  };
  const std::vector<std::string> removed = {
      "ANTHROPIC_API_KEY",          "ANTHROPIC_AUTH_TOKEN",       "ANTHROPIC_CUSTOM_HEADERS",
      "ANTHROPIC_BASE_URL",         "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
      "ANTHROPIC_DEFAULT_OPUS_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL_FORCE",
  };
  // Ours, replaced by the launch's own entries.
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"LANG", "C"}, {"DEBUG", "*"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "0"}};
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const auto& [name, value] : kept) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  for (const auto& [name, value] : replaced) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  for (const auto& [name, value] : withheld) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  for (const auto& name : removed) env.push_back(std::make_unique<test::ScopedEnv>(name, "from-the-users-shell"));

  // A stray line before any message is one error of the stream; the start-up goes on.
  install_agent({{"initialize", kGatewayInit},
                 {"onStart", {{{"garbage", "(node:1) Warning: printed before the connection"}}}}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  ASSERT_TRUE(h->control);
  const auto group = h->control->process_group();
  ASSERT_TRUE(group);

  // The agent leads its group: its own environment as it was started.
  std::map<std::string, std::string> seen;
  const std::string block = test::read_file("/proc/" + std::to_string(group->pgid) + "/environ");
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\0', at), block.size());
    const std::string entry = block.substr(at, end - at);
    if (const auto eq = entry.find('='); eq != std::string::npos) seen[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  ASSERT_TRUE(seen.contains("PATH"));
  for (const auto& [name, value] : kept) EXPECT_EQ(seen[name], value) << name;
  for (const auto& [name, value] : withheld) EXPECT_FALSE(seen.contains(name)) << name;
  // None of the user's values of the nine; the launch sets one of them again, its own way.
  for (const auto& name : removed) {
    if (name == "CLAUDE_CODE_SUBAGENT_MODEL") continue;
    EXPECT_FALSE(seen.contains(name)) << name;
  }
  EXPECT_EQ(seen["CLAUDE_CODE_SUBAGENT_MODEL"], "sonnet");
  EXPECT_EQ(seen["LANG"], "zh_CN.UTF-8");
  EXPECT_EQ(seen["DEBUG"], "");
  EXPECT_EQ(seen["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"], "1");
  EXPECT_EQ(seen["ANTHROPIC_MODEL"], "sonnet");
}

TEST_F(ConnectionLaunchTest, HangPastTheReadyTimeoutIsReportedAndRemovalEndsTheTree) {
  timeouts_->set(kReadyTimeoutName, 400ms);
  install_agent({{"onStart", {{{"forkGrandchild", true}}}}, {"initialize", {{"sleepMs", 600000}}}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  auto ready = wait_ready(h);
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().text().rfind("Connection ready timeout", 0), 0u) << ready.error().text();
  ASSERT_TRUE(wait_until([&] { return agent_tree().size() >= 2; }));
  const auto tree = agent_tree();
  auto report = rt_.block_on(timeout(10s, launcher()->remove_session_and_dispose("s1")));
  ASSERT_TRUE(report.ok());
  expect_tree_gone(tree);
}

TEST_F(ConnectionLaunchTest, CredentialRefusalsFailTheLaunchBeforeSpawning) {
  struct Case {
    const char* name;
    std::string url, key;
    bool encode;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"undecodable stored key", "https://api.example.com", "plain-text-key", false,
       "API_KEY_UNREADABLE: 已保存的 API Key 无法解密，请重新输入"},
      {"key for plain http", "http://api.example.com", "sk-secret", true, kEndpointNotSecure},
  };
  install_agent({{"initialize", kGatewayInit}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_endpoint(c.url, c.key, c.encode);
    const std::string session = "cred" + std::to_string(n++);
    ASSERT_TRUE(preheat(session).ok());
    EXPECT_TRUE(wait_until([&] { return !acp_errors(session).empty(); }));
    auto errors = acp_errors(session);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), c.expected);
    EXPECT_TRUE(wait_until([&] { return !handle(session); }));
  }
  EXPECT_TRUE(processes_mentioning(res_.string()).empty());
}

TEST_F(ConnectionLaunchTest, ExitDisposesEveryConnectionWithinItsBound) {
  install_agent({{"initialize", kGatewayInit}, {"onStart", {{{"forkGrandchild", true}}}}});
  add_endpoint();
  for (const char* s : {"a", "b", "c"}) {
    ASSERT_TRUE(preheat(s).ok());
    ASSERT_TRUE(wait_ready(handle(s)).ok());
  }
  // Three agents and the grandchild each announced.
  std::set<int> all;
  ASSERT_TRUE(wait_until([&] { return (all = agent_tree()).size() >= 6; }));
  const auto started = std::chrono::steady_clock::now();
  auto st = rt_.block_on(launcher()->dispose_all(5s));
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expect_tree_gone(all);
  // Nothing starts behind the exit: a late preheat (as a reload switch's launch would be) is
  // refused before any agent is spawned.
  auto late = preheat("d");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), kLauncherExiting);
  EXPECT_FALSE(handle("d"));
  auto job = std::make_shared<IsolatedReloadJob>();
  job->session_id = "a";
  job->request.session_id = "a";
  job->request.project_path = ProjectPath{project_.string(), false};
  auto switched = rt_.block_on(launcher()->launch_reload(job, nullptr));
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error().text(), kLauncherExiting);
  EXPECT_FALSE(handle("a"));
  EXPECT_TRUE(processes_mentioning(res_.string()).empty());
  launcher_.reset();
}

// ---- creation for prepared work ------------------------------------------------------------------

// A preparation that must not run: a launch given a frozen configuration prepares nothing again.
class RefusingPreparer final : public RuntimePreparer {
 public:
  Task<Result<PreparedLaunch>> prepare(PreparationRequest) override {
    ++calls;
    co_return Error::plain("prepared again");
  }
  int calls = 0;
};

class PreparedCreationTest : public ConnectionLaunchTest {
 protected:
  void SetUp() override {
    ConnectionLaunchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    refusing_ = std::make_shared<RefusingPreparer>();
    preparer_ = refusing_;
  }
  void TearDown() override {
    guard_.reset();
    ConnectionLaunchTest::TearDown();
  }

  // Admits the session and begins its dispatch preparation (the guard is kept by the fixture).
  void prepare(const std::string& session) {
    auto g = rt_.block_on([](std::shared_ptr<AcpPool> pool, std::string s, std::string project)
                              -> Task<Result<PreparationGuard>> {
      auto lock = co_await pool->lock();
      AcpPoolTestPeer::manager(pool).hold_session_gate(s);
      co_return AcpPoolTestPeer::manager(pool).begin_dispatch_preparation(s, ProjectPath{project, false}, std::nullopt);
    }(pool_, session, project_.string()));
    ASSERT_TRUE(g.ok()) << g.error().text();
    guard_.emplace(std::move(*g));
  }

  // The captured configuration of `session` as dispatch would hand it over.
  std::shared_ptr<services::endpoints::AgentRuntimeConfig> frozen(const std::string& session,
                                                                  std::optional<std::string> model) {
    auto c = std::make_shared<services::endpoints::AgentRuntimeConfig>();
    c->generation = guard_ ? guard_->generation() : 0;
    services::endpoints::SessionRuntimeEntry e;
    e.endpoint = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "sonnet");
    e.model = std::move(model);
    e.session_meta = json{{"frozenMarker", session}};
    e.project_directory = project_;
    c->session_entries[session] = e;
    return c;
  }

  void set_model(const std::string& session, const std::string& model) {
    rt_.block_on([](std::shared_ptr<AcpPool> pool, std::string s, std::string m) -> Task<void> {
      auto lock = co_await pool->lock();
      AcpPoolTestPeer::manager(pool).set_session_model(s, m);
    }(pool_, session, model));
  }

  Result<AcpRuntimeHandlePtr> create(const std::string& session, ConnectionOptions options,
                                     std::optional<std::string> history = std::nullopt) {
    return rt_.block_on(launcher()->create_connection(session, ProjectPath{project_.string(), false},
                                                      std::move(history), std::move(options)));
  }

  std::shared_ptr<RefusingPreparer> refusing_;
  std::optional<PreparationGuard> guard_;
};

TEST_F(PreparedCreationTest, AFrozenConfigurationNeedsItsPreparationAndMustStillMatch) {
  install_agent({{"initialize", kGatewayInit}});
  add_endpoint();
  add_session("s1");
  ConnectionOptions no_guard;
  no_guard.frozen_config = frozen("s1", "sonnet");
  // Refused before the endpoint selection is looked at (the session has none yet).
  auto r = create("s1", no_guard);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kPreparationOwnerMissing);

  select_endpoint("s1");
  set_model("s1", "sonnet");
  prepare("s1");
  struct Case {
    const char* name;
    std::optional<std::string> frozen_model;
    std::uint64_t generation_shift;
  } refused[] = {
      {"the entry has no model while the session has one", std::nullopt, 0},
      {"another model", std::string("opus"), 0},
      {"captured for another generation", std::string("sonnet"), 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ConnectionOptions o;
    auto cfg = frozen("s1", c.frozen_model);
    cfg->generation += c.generation_shift;
    o.frozen_config = cfg;
    o.preparation = &*guard_;
    auto refusal = create("s1", o);
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error().text(), kPreparationInvalidated);
    EXPECT_FALSE(handle("s1"));
  }

  ConnectionOptions o;
  o.frozen_config = frozen("s1", "sonnet");
  o.preparation = &*guard_;
  auto made = create("s1", o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(*made);
  EXPECT_EQ((*made)->generation, o.frozen_config->generation);
  ASSERT_TRUE(wait_ready(*made).ok());
  EXPECT_EQ(refusing_->calls, 0) << "the frozen configuration is used as it is";
  const auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0]["params"]["_meta"]["frozenMarker"], "s1") << news[0].dump();

  // The session has its connection: it is handed back, nothing new starts.
  auto again = create("s1", o);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->instance_id, (*made)->instance_id);
  EXPECT_EQ(received("session/new").size(), 1u);

  // Retiring the session spoils its preparation: a creation with it is refused.
  ASSERT_TRUE(rt_.block_on(launcher()->remove_session_and_dispose("s1")));
  auto spoiled = create("s1", o);
  ASSERT_FALSE(spoiled.ok());
  EXPECT_EQ(spoiled.error().text(), kPreparationInvalidated);
}

TEST_F(PreparedCreationTest, TheTransitionTargetIsCreatedOnceWithItsRecordedInstance) {
  json init = kGatewayInit;
  init["result"]["agentCapabilities"]["loadSession"] = true;
  install_agent({{"initialize", init}});
  add_endpoint();
  add_session("s1");
  select_endpoint("s1");
  prepare("s1");
  const std::uint64_t target = 1000000 + ::getpid() * 1000ULL + 500;
  const std::string target_text = std::to_string(target);
  auto record = [&](const std::string& target_instance) {
    return TransitionMaintenance::from_json(json{
        {"operationId", "op"},
        {"sessionId", "s1"},
        {"instanceId", "7"},
        {"closed", false},
        {"recoveryPending", false},
        {"contextTransition",
         {{"phase", "applying"},
          {"source", {{"endpointId", "e1"}, {"modelId", "sonnet"}}},
          {"nativeSessionId", "agent-9"},
          {"targetRuntime", {{"instanceId", target_instance}}}}}});
  };
  // The transition hands over the configuration it captured for its target.
  const auto captured = frozen("s1", std::nullopt);
  auto transition = [&](std::uint64_t instance, const TransitionMaintenance& m) {
    return rt_.block_on(launcher()->create_transition_connection(
        "s1", ProjectPath{project_.string(), false}, "agent-9", *guard_, instance, m, captured));
  };

  // Not claimed yet: the hold check refuses.
  auto unclaimed = transition(target, record(target_text));
  ASSERT_FALSE(unclaimed.ok());
  EXPECT_EQ(unclaimed.error().text(), kTransitionHoldChanged);
  auto claimed = rt_.block_on([](std::shared_ptr<AcpPool> pool, const PreparationGuard* g) -> Task<Status> {
    auto lock = co_await pool->lock();
    co_return AcpPoolTestPeer::manager(pool).check_transition_owner("s1", "op", *g);
  }(pool_, &*guard_));
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();

  struct Case {
    const char* name;
    std::uint64_t instance;
    std::string recorded;
  } refused[] = {
      {"instance 0", 0, "0"},
      {"the maintenance's own instance", 7, "7"},
      {"another target than recorded", target, std::to_string(target + 1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = transition(c.instance, record(c.recorded));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kTransitionTargetChanged);
    EXPECT_FALSE(handle("s1"));
  }

  auto made = transition(target, record(target_text));
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ((*made)->instance_id, target);
  ASSERT_TRUE(wait_ready(*made).ok());
  const auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "agent-9");

  // Created once: the second creation finds the connection and is refused.
  auto twice = transition(target, record(target_text));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), kTransitionTargetChanged);
  EXPECT_EQ(handle("s1")->instance_id, target);
}

// ---- the launch inputs -------------------------------------------------------------------------

// What a launch hands the worker to report: the preparation's figures as given, and the skills
// and MCP servers of the session's own views (another session's views and the project's
// unlinked ones do not count); without a
// blocking pool nothing is scanned, so no count is claimed.
TEST(LaunchFromRuntimeConfig, CountsTheSessionsSkillsAndMcpServersBesideThePreparationsFigures) {
  test::TempDir dir;
  auto view = [&](const std::string& name, std::vector<std::string> skills) {
    for (const auto& s : skills) fs::create_directories(dir.path() / name / ".claude" / "skills" / s);
    fs::create_directories(dir.path() / name);
    return dir.path() / name;
  };
  services::endpoints::AgentRuntimeConfig config;
  config.mcp_servers = {{{"name", "db"}, {"command", "db-server"}}, {{"name", "web"}, {"type", "http"}, {"url", "http://127.0.0.1:9"}}};
  config.session_entries["s"].project_directory = dir.path() / "project";
  config.session_view_roots["s"] = {view("general", {"review", "plan"}), view("project", {"plan", "lint"})};
  config.session_view_roots["other"] = {view("other", {"a", "b", "c", "d"})};
  config.directory_resource_roots[dir.path() / "project"] = {view("unlinked", {"x"})};
  services::PhaseMeasurements figures;
  figures.resource_prepare_ms = 42;
  figures.resource_prepared_at_ms = 1700000000000ull;

  Runtime rt;
  auto launch = rt.block_on(launch_from_runtime_config(config, "s", HistoryRequest::classify(std::nullopt), &rt, figures));
  ASSERT_TRUE(launch.ok()) << launch.error().text();
  const services::PhaseMeasurements& m = launch->resource_measurements;
  EXPECT_EQ(m.resource_prepare_ms, 42u);
  EXPECT_EQ(m.resource_prepared_at_ms, 1700000000000ull);
  EXPECT_EQ(m.available_skill_count, 3u) << "review, plan and lint; a name in two views counts once";
  EXPECT_EQ(m.configured_mcp_count, 2u);
  EXPECT_FALSE(m.acp_ready_wait_ms);

  auto unscanned = rt.block_on(launch_from_runtime_config(config, "s", HistoryRequest::classify(std::nullopt), nullptr, figures));
  ASSERT_TRUE(unscanned.ok());
  EXPECT_EQ(unscanned->resource_measurements.resource_prepare_ms, 42u);
  EXPECT_FALSE(unscanned->resource_measurements.available_skill_count);
}

// The agent finds no plugin in the folders it is given: an ordinary session's meta hands it
// every plugin of the session's own views by path, once each; an expert's options, which name
// what the expert may use, stay as they are.
TEST(LaunchFromRuntimeConfig, HandsTheAgentThePluginsOfTheSessionsViews) {
  struct View : services::endpoints::RuntimeView {
    fs::path dir;
    std::vector<fs::path> plugins;
    fs::path root() const override { return dir; }
    void set_hold(bool) override {}
    std::vector<fs::path> plugin_folders() const override { return plugins; }
  };
  auto view = [](const std::string& dir, std::vector<std::string> ids) {
    auto v = std::make_shared<View>();
    v->dir = dir;
    for (const auto& id : ids) v->plugins.push_back(fs::path(dir) / ".claude" / "plugins" / id);
    return v;
  };
  services::endpoints::AgentRuntimeConfig config;
  services::ApiEndpoint endpoint;
  endpoint.url = "http://127.0.0.1:9";
  for (const char* id : {"s", "e"})
    config.session_entries[id].session_meta = services::endpoints::agent_session_meta(&endpoint, std::nullopt, nullptr);
  config.held_views["s"] = {view("/v/general", {"lint", "review"}), view("/v/general", {"lint"})};
  config.held_views["other"] = {view("/v/other", {"theirs"})};
  config.held_views["e"] = {view("/v/expert", {"lint"})};
  config.experts["e"] = services::endpoints::ExpertRuntimeEntry{};

  const auto plain = apply_runtime_config_entry(config, "s");
  const PreparedLaunch ordinary = prepared_launch_from_config(plain, "s");
  ASSERT_TRUE(ordinary.session_meta);
  EXPECT_EQ(nlohmann::json::parse((*ordinary.session_meta)["claudeCode"]["options"]["plugins"].dump()),
            nlohmann::json::parse(R"([{"type":"local","path":"/v/general/.claude/plugins/lint"},
                                                {"type":"local","path":"/v/general/.claude/plugins/review"}])"));
  const PreparedLaunch expert = prepared_launch_from_config(apply_runtime_config_entry(config, "e"), "e");
  ASSERT_TRUE(expert.session_meta);
  EXPECT_FALSE((*expert.session_meta)["claudeCode"]["options"].contains("plugins"));
}

TEST(AgentLaunchInputs, EnvironmentEntriesKeepTheirOrderAndConditions) {
  AgentLauncher l;
  l.program = "/r/bin/claude-agent-acp";
  l.node = "/n/node";
  LaunchSelection s;
  auto env = agent_environment(std::nullopt, l, s);
  const std::vector<std::string> base = {"CLAUDE_CODE_ATTRIBUTION_HEADER=0", "CLAUDE_CODE_EAGER_FLUSH=1",
                                         "PYTHONUTF8=1", "PYTHONIOENCODING=utf-8", "LANG=zh_CN.UTF-8",
                                         "DEBUG_CLAUDE_AGENT_SDK=", "DEBUG=", "DEBUG_SDK=", "CLAUDE_DEBUG=",
                                         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                         "CLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP=1",
                                         "CLAUDE_CODE_GIT_BASH_PATH="};
  EXPECT_EQ(env, base);
  l.agent_executable = "/c/claude";
  s.agent_model = "sonnet";
  s.subagent_model = "haiku";
  env = agent_environment(isolated_cli_home(std::string("/iso")), l, s);
  ASSERT_EQ(env.size(), 16u);
  EXPECT_EQ(env[9], "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  EXPECT_EQ(env[10], "CLAUDE_CODE_DISABLE_LEGACY_MODEL_REMAP=1");
  EXPECT_EQ(env[11], "HOME=/iso");
  EXPECT_EQ(env[12], "CLAUDE_CODE_GIT_BASH_PATH=");
  EXPECT_EQ(env[13], "CLAUDE_CODE_EXECUTABLE=/c/claude");
  EXPECT_EQ(env[14], "ANTHROPIC_MODEL=sonnet");
  EXPECT_EQ(env[15], "CLAUDE_CODE_SUBAGENT_MODEL=haiku");
  // A key and its URL come last; a keyless endpoint puts neither there.
  s.base_url = "https://api.example.test";
  env = agent_environment(std::nullopt, l, s);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ANTHROPIC_"); }), 1);
  s.api_key = "sk-test-1";
  env = agent_environment(std::nullopt, l, s);
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 3], "ANTHROPIC_BASE_URL=https://api.example.test");
  EXPECT_EQ(env[env.size() - 2], "ANTHROPIC_CUSTOM_HEADERS=x-api-key: sk-test-1");
  EXPECT_EQ(env.back(), "ANTHROPIC_AUTH_TOKEN=acp-proxy");
  // An empty or blank isolated home is no isolated home, never "HOME=".
  EXPECT_FALSE(isolated_cli_home(std::string("")));
  EXPECT_FALSE(isolated_cli_home(std::string("  ")));
  EXPECT_EQ(l.describe(), "/n/node /r/bin/claude-agent-acp");
  l.kind = AgentLauncher::Kind::direct;
  EXPECT_EQ(l.describe(), "direct /r/bin/claude-agent-acp");
}

TEST(AgentLaunchInputs, TheProjectsNodeModulesIsNeverTheAgentProgram) {
  test::TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project / "node_modules" / ".bin");
  std::ofstream(project / "node_modules" / ".bin" / "claude-agent-acp") << "#!/bin/sh\n";
  fs::create_directories(project / "node_modules/@agentclientprotocol/claude-agent-acp/dist");
  std::ofstream(project / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js") << "";
  // The project folder as resource root has no bin/claude-agent-acp; the current folder holds none.
  auto r = resolve_agent_program(project, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kAgentNotFound);
  EXPECT_TRUE(r.error().is(kAgentNotFoundReason));
  // An entry script alone where the package folder belongs is no adapter.
  fs::create_directories(dir.path() / "res" / "bin");
  std::ofstream(dir.path() / "res" / "bin" / "claude-agent-acp") << "";
  EXPECT_FALSE(resolve_agent_program(dir.path() / "res", nullptr).ok());
  // The adapter present but no provisioned Node: still not found.
  fs::remove(dir.path() / "res" / "bin" / "claude-agent-acp");
  fs::create_directories(dir.path() / "res" / "bin" / "claude-agent-acp" / "dist");
  std::ofstream(dir.path() / "res" / "bin" / "claude-agent-acp" / "dist" / "index.js") << "";
  EXPECT_FALSE(resolve_agent_program(dir.path() / "res", nullptr).ok());
}

TEST(AgentLaunchInputs, OnboardingFlagNeverReplacesAFileItCannotRead) {
  test::TempDir dir;
  const fs::path home = dir.path() / "iso" / "home";
  auto read = [&] {
    std::ifstream in(home / ".claude.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Missing: created with its parents, three lines, no final line end.
  EXPECT_EQ(ensure_claude_onboarding_flag(home), OnboardingOutcome::written);
  EXPECT_EQ(read(), "{\n  \"hasCompletedOnboarding\": true\n}");
  // Already true: left byte for byte.
  std::ofstream(home / ".claude.json") << "{\"hasCompletedOnboarding\":true,\"z\":1}";
  EXPECT_EQ(ensure_claude_onboarding_flag(home), OnboardingOutcome::already_set);
  EXPECT_EQ(read(), "{\"hasCompletedOnboarding\":true,\"z\":1}");
  // Another key and the flag false: both kept, sorted, the flag true, the mode kept.
  std::ofstream(home / ".claude.json") << "{\"zeta\":\"x\",\"hasCompletedOnboarding\":false}";
  ::chmod((home / ".claude.json").c_str(), 0640);
  EXPECT_EQ(ensure_claude_onboarding_flag(home), OnboardingOutcome::written);
  EXPECT_EQ(read(), "{\n  \"hasCompletedOnboarding\": true,\n  \"zeta\": \"x\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Not an object, or half-written: left alone.
  for (const char* text : {"[1,2]", "{\"hasCompleted", "not json"}) {
    std::ofstream(home / ".claude.json", std::ios::trunc) << text;
    EXPECT_EQ(ensure_claude_onboarding_flag(home), OnboardingOutcome::left_unreadable) << text;
    EXPECT_EQ(read(), text);
  }
  // A link is never followed.
  fs::remove(home / ".claude.json");
  std::ofstream(dir.path() / "target") << "{}";
  fs::create_symlink(dir.path() / "target", home / ".claude.json");
  EXPECT_EQ(ensure_claude_onboarding_flag(home), OnboardingOutcome::left_unreadable);
  std::ifstream t(dir.path() / "target");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>()), "{}");
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(home))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(AgentLaunchInputs, EffectiveModelFollowsActiveModelsAndTheDefault) {
  services::ApiModel a;
  a.id = "sonnet";
  a.is_active = true;
  a.supports_1m = true;
  services::ApiModel b;
  b.id = "opus";
  b.is_active = false;
  const std::vector<services::ApiModel> models = {a, b};
  // The catalogue declares the 1M variant of "sonnet": the agent gets the marked id.
  EXPECT_EQ(effective_agent_model(" sonnet ", models, std::nullopt), "sonnet[1m]");
  EXPECT_EQ(effective_agent_model("opus", models, std::string("sonnet")), "sonnet[1m]");  // inactive
  EXPECT_EQ(effective_agent_model("unknown", models, std::string(" haiku ")), "haiku");
  EXPECT_EQ(effective_agent_model("", models, std::nullopt), std::nullopt);
  EXPECT_FALSE(accepted_default_model(std::string("__auto__")));
  EXPECT_FALSE(accepted_default_model(std::string("  ")));
}

TEST(AgentLaunchInputs, StartupErrorClassification) {
  EXPECT_EQ(classify_startup_error("x MODEL_CONFIRMATION_FAILED y", kStartupFailedDefault), kModelConfirmationFailed);
  EXPECT_EQ(classify_startup_error("CONTEXT_WINDOW_TOO_LARGE: big", kStartupFailedDefault).rfind(
                "ACP_STARTUP_FAILED: CONTEXT_WINDOW_TOO_LARGE:", 0),
            0u);
  EXPECT_EQ(classify_startup_error("something else", kStartupFailedWindow), kStartupFailedWindow);
  EXPECT_EQ(classify_startup_error("INSUFFICIENT QUOTA for this key", kStartupFailedDefault),
            "INSUFFICIENT QUOTA for this key");
  EXPECT_EQ(with_stderr_tail("boom", {"a", "b"}), "boom\n\n--- Agent stderr (last 2 lines) ---\na\nb");
  EXPECT_EQ(with_stderr_tail("boom", {}), "boom");
}

// The installed adapter's report that its native program died while no turn ran (its words,
// after a kill -9 of the program): it has dropped the session and answers every later request
// for it "Resource not found". The connection is retired at once with its processes, so the
// next send or model switch goes to a fresh agent that restores the session.
TEST_F(ConnectionLaunchTest, AnAgentWhoseNativeProgramDiedWhileIdleIsRetired) {
  const json died = {{"stderr",
                      "Session test-session-1: Claude Agent process died: Claude Code process terminated by signal "
                      "SIGKILL"}};
  install_agent({{"initialize", kGatewayInit},
                 {"onStart", {{{"forkGrandchild", true}}}},
                 {"prompts", json::array({json::array({{{"detach", json::array({{{"sleepMs", 50}}, died})}},
                                                       {{"stopReason", "end_turn"}}})})}});
  add_endpoint();
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  ASSERT_TRUE(wait_until([&] { return agent_tree().size() >= 2; }));
  const auto tree = agent_tree();
  auto* live = dynamic_cast<worker::AcpConnection*>(h->control->context_channel());
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(rt_.block_on(live->send_chat_prompt("go", std::nullopt, std::string("i1"))).ok());
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [kind, seq] : acp_kinds())
      if (kind == "turn_complete") return true;
    return false;
  }));
  EXPECT_TRUE(wait_until([&] { return !handle(); })) << "the connection of the dead program stayed in the pool";
  expect_tree_gone(tree);
  const auto kinds = acp_kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back().first, "status_changed:disconnected");
  // Nothing failed that the user asked for: the window shows no error.
  EXPECT_TRUE(acp_errors().empty());
}

TEST_F(ConnectionLaunchTest, LaunchedConnectionServesTheAgentsPermissionRequests) {
  json step = {{"toolCall", {{"toolCallId", "call-1"}, {"title", "Write file"}, {"kind", "edit"}}},
               {"allow", json::array({{{"text", "allowed"}}})}};
  install_agent({{"initialize", kGatewayInit}, {"prompts", json::array({json::array({{{"permission", step}}})})}});
  add_endpoint();
  chat::permissions::RequestServices rs;
  rs.executor = rt_.executor();
  rs.events = &sink_;
  rs.timeouts = timeouts_;
  neighbours_.connection_requests = [rs](const worker::ConnectionRequestSetup& setup) {
    return chat::permissions::connection_requests(rs, setup);
  };
  ASSERT_TRUE(preheat().ok());
  auto h = handle();
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_ready(h).ok());
  // The prompt goes in through the worker's own command side (chat dispatch's road).
  auto* live = dynamic_cast<worker::AcpConnection*>(h->control->context_channel());
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(rt_.block_on(live->send_chat_prompt("go", std::nullopt, std::string("i1"))).ok());
  std::string request_id;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [name, text] : sink_.texts()) {
      if (name != "acp://event") continue;
      const json e = json::parse(text);
      if (e["type"] == "permission_request") request_id = e["requestId"].get<std::string>();
    }
    return !request_id.empty();
  }));
  // The answer through the pool's handle, as chat_respond_permission sends it.
  ASSERT_TRUE(rt_.block_on(h->control->respond_permission(request_id, "allow", std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] {
    std::ifstream rec(record_);
    for (std::string l; std::getline(rec, l);) {
      json m = json::parse(l, nullptr, false);
      if (m.contains("result") && m["result"].contains("outcome") &&
          m["result"]["outcome"].value("optionId", "") == "allow")
        return true;
    }
    return false;
  }));
  EXPECT_EQ(rt_.block_on(h->control->respond_permission(request_id, "allow", std::nullopt)).error().text(),
            "NOT_PENDING: 请求已经回答、取消或过期");
}

}  // namespace
}  // namespace corvane::acp::connection_launch_test
