// Runtime preparation on a real SQLite file with the neighbours' seams in their empty state or
// replaced by small fakes: the plain session's entry and meta, the refusal of a blank resume
// id, the default-model setting, expert checks, the MCP and credential rules, and one project
// work shared by two launches.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "acp/runtime_prep/runtime_config_entries.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "core/timer.h"
#include "services/db/db_test_util.h"

namespace corvane::acp {
namespace prep_runtime_preparation_test {

namespace fs = std::filesystem;
using services::test::DbTest;

// Each model has its own active flag, so a test can ask for one that exists but is switched off,
// such as "claude-old".
services::ApiEndpoint endpoint(const std::string& id,
                               std::vector<std::pair<std::string, bool>> models) {
  services::ApiEndpoint e;
  e.id = id;
  e.name = id;
  e.url = "https://api.example.test";
  for (auto& [m, active] : models) {
    services::ApiModel model;
    model.id = m;
    model.name = m;
    model.is_active = active;
    model.context_window = 200000;
    e.models.push_back(model);
  }
  return e;
}

// The history text passes through classify(), which keeps three cases apart: absent means no
// resume, an id is resumed, and a blank text makes the preparation fail.
RuntimePreparationTarget target(const std::string& session, fs::path project,
                                std::optional<std::string> endpoint_id = std::nullopt,
                                std::optional<std::string> model_id = std::nullopt,
                                std::optional<std::string> history = std::nullopt) {
  return {session, std::move(project), std::move(endpoint_id), std::move(model_id),
          HistoryRequest::classify(history)};
}

// Counts what the preparation asks of the extension subsystem.
class CountingExtensions final : public RuntimeExtensions {
 public:
  Task<Result<std::vector<services::McpServerConfig>>> list_mcp_servers() override {
    co_return servers;
  }
  std::optional<nlohmann::json> bind_mcp_server(const services::McpServerConfig& server,
                                                const McpBindingInputs& inputs) override {
    // Copied, because the reference is only promised for the call and the tests look at the inputs
    // after the capture is over.
    last_inputs = inputs;
    return nlohmann::json{{"name", server.id}, {"type", "stdio"}};
  }
  // Counts the call and then runs the base class's own implementation, so the general folder
  // really appears on disk and tests can check for it.
  Task<Result<fs::path>> publish_general_view(Runtime& runtime, services::DiagnosticContext context,
                                               fs::path root,
                                               std::shared_ptr<services::extensions::RuntimeWork> work) override {
    ++published;
    co_return co_await RuntimeExtensions::publish_general_view(runtime, std::move(context),
                                                               std::move(root), std::move(work));
  }
  // Hands out the same consumer each time, so its run count covers all works of a test.
  std::shared_ptr<ProjectPreparationConsumer> project_consumer() override { return consumer; }

  struct SlowConsumer final : ProjectPreparationConsumer {
    Task<void> run(ProjectPreparationPublisher p) override {
      ++runs;
      // Keeps the work open for 40 ms, so that a second launch in the same project can find it
      // running and join it.
      co_await sleep(std::chrono::milliseconds(40));
      p.publish(ProjectPreparationNoView{});
    }
    // Atomic, since the works run on the executor's threads while the test reads the count.
    std::atomic<int> runs{0};
  };
  std::vector<services::McpServerConfig> servers;
  // Stays empty until a server is bound.
  std::optional<McpBindingInputs> last_inputs;
  std::atomic<int> published{0};
  std::shared_ptr<SlowConsumer> consumer = std::make_shared<SlowConsumer>();
};

// Supplies one credential and lacks the other, so a test can check both the filled and the empty
// input. Each lookup counts, whether it finds something or not.
class CountingCredentials final : public RuntimeCredentials {
 public:
  Task<std::optional<TfsCredentials>> tfs() override {
    ++reads;
    co_return TfsCredentials{"pat", "QUENMARK-6.0"};
  }
  Task<std::optional<LumidexCredentials>> lumidex() override {
    ++reads;
    co_return std::nullopt;
  }
  int reads = 0;
};

class FakeExperts final : public RuntimeExperts {
 public:
  // A session without a stored binding gets an empty one, with no expert in it, and is then
  // prepared as a plain session.
  Task<Result<services::experts::SessionExpertBinding>> session_binding(const std::string& id) override {
    if (auto it = bindings.find(id); it != bindings.end()) co_return it->second;
    co_return services::experts::SessionExpertBinding{};
  }
  // Builds the entry from the binding alone, so the servers an expert selects are exactly those
  // the test wrote into it. The binding must hold an expert, as it is read without a check.
  Task<ExpertResult<services::endpoints::ExpertRuntimeEntry>> refresh_expert_snapshot(
      const services::experts::SessionExpertBinding& b) override {
    services::endpoints::ExpertRuntimeEntry e;
    e.profile.id = b.expert->id;
    e.profile.name = "Reviewer";
    e.profile.mcp_ids = b.expert->mcp_ids;
    e.view_root = view_root;
    co_return e;
  }
  Task<ExpertResult<services::endpoints::ExpertRuntimeEntry>> prepare_expert_runtime_view(
      const services::experts::SessionExpertBinding& b) override {
    // Both ways of getting an entry give the same result here, so tests need not care which of
    // them the preparation takes.
    co_return co_await refresh_expert_snapshot(b);
  }
  std::map<std::string, services::experts::SessionExpertBinding> bindings;
  fs::path view_root;
};

class CountingRules final : public RuntimeRules {
 public:
  // The returned text names the project, which lets a test see from the finished system prompt
  // whose rules were used.
  Task<services::endpoints::SessionInstructions> instructions_for(
      const fs::path& project) override {
    {
      // Launches run side by side on the io threads.
      std::lock_guard lk(mu);
      projects.push_back(project);
    }
    co_return services::endpoints::SessionInstructions{{},
                                                       std::string("rules of ") + project.string()};
  }
  std::mutex mu;
  std::vector<fs::path> projects;
};

// Wires the fakes into one PreparationServices. No expert service is set here; the expert tests
// add theirs in a derived fixture.
class RuntimePreparationTest : public DbTest {
 protected:
  void SetUp() override {
    // The base class comes first: the sessions and the endpoint stored below need its database.
    DbTest::SetUp();
    fs::create_directories(project);
    add_session("s", "2026-01-01", "2026-01-01");
    add_session("t", "2026-01-01", "2026-01-01");
    ASSERT_TRUE(
        await(db->save_endpoint(endpoint("e", {{"claude-x", true}, {"claude-old", false}}))).ok());
    services.db = db;
    services.runtime = &rt;
    services.claude_dir = dir.path() / "claude";
    services.extensions = extensions;
    services.credentials = credentials;
    services.rules = rules;
    // Must follow the assignment of the extensions, because the table asks them for its consumer.
    rebuild_projects();
  }
  // The consumer is fetched once, when the table is built, so a test that replaces
  // services.extensions has to call this again.
  void rebuild_projects() {
    services.projects = std::make_shared<ProjectPreparations>(
        rt.executor(), services.extensions->project_consumer(), std::make_shared<Timeouts>());
  }
  Result<CapturedRuntime> capture(std::vector<RuntimePreparationTarget> targets,
                                  services::DiagnosticContext caller = {}) {
    // The 4 is the generation, which comes back as config.generation.
    return await(capture_runtime_snapshot(services, caller, std::move(targets), 4));
  }

  // Only the path is formed here, from the base class's temporary folder; SetUp creates the
  // directory.
  fs::path project = dir.path() / "project";
  std::shared_ptr<CountingExtensions> extensions = std::make_shared<CountingExtensions>();
  std::shared_ptr<CountingCredentials> credentials = std::make_shared<CountingCredentials>();
  std::shared_ptr<CountingRules> rules = std::make_shared<CountingRules>();
  PreparationServices services;
};

TEST_F(RuntimePreparationTest, PlainSessionGetsItsEntryMetaAndTheGeneralView) {
  // The target below names no model, so this setting decides which one the entry gets.
  ASSERT_TRUE(await(db->set_setting("defaultModel", "claude-x")).ok());
  // Registered under 11 and 4, the same two numbers the caller's context carries below; through
  // them the capture finds this progress object and moves its phases.
  auto progress = RuntimeProgress::register_for(11, 4, std::chrono::seconds(120));
  std::vector<std::string> phases;
  progress->set_listener(
      [&](const RuntimeSnapshot& s) { phases.emplace_back(phase_text(s.phase)); });
  auto r = capture({target("s", project, "e")}, services::DiagnosticContext{std::nullopt, 11, 4});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& config = r->config;
  EXPECT_EQ(config.generation, 4u);
  EXPECT_TRUE(config.batch.has_value());
  // Checked with ASSERT, because at() below would throw for a missing session.
  ASSERT_EQ(config.session_entries.count("s"), 1u);
  const auto& entry = config.session_entries.at("s");
  ASSERT_TRUE(entry.endpoint);
  EXPECT_EQ(entry.endpoint->id, "e");
  EXPECT_EQ(entry.model, std::optional<std::string>("claude-x"));
  EXPECT_EQ(entry.project_directory, project);
  EXPECT_FALSE(entry.resume_session_id);
  ASSERT_TRUE(entry.session_meta);
  const auto& options = entry.session_meta->at("claudeCode").at("options");
  // The model must show up twice: as an option of its own and again among the extra arguments.
  EXPECT_EQ(options.at("model"), "claude-x");
  EXPECT_EQ(options.at("extraArgs"), (nlohmann::json{{"model", "claude-x"}}));
  EXPECT_EQ(options.at("settingSources"), nlohmann::json::array({"project"}));
  EXPECT_EQ(options.at("strictMcpConfig"), true);
  EXPECT_TRUE(entry.session_meta->contains("availableModels"));
  EXPECT_EQ(entry.session_meta->at("systemPrompt").at("append"), "rules of " + project.string());

  const fs::path general = services.claude_dir / ".runtime-views" / "general";
  EXPECT_TRUE(fs::is_directory(general));
  EXPECT_EQ(extensions->published.load(), 1);
  EXPECT_EQ(extensions->consumer->runs.load(), 1) << "one project preparation";
  // The project's consumer publishes "no view", so the lookup falls back to the general folder.
  EXPECT_EQ(services::endpoints::view_directories_for(config, project),
            std::vector<fs::path>{general})
      << "a project without a view of its own gets the general view";
  EXPECT_TRUE(config.mcp_servers.empty());
  EXPECT_EQ(credentials->reads, 0) << "no enabled MCP server: no credential is read";
  // Setting the listener reports the current phase at once, which accounts for the first
  // "connecting"; the capture itself adds "resources" and the return to "connecting".
  EXPECT_EQ(phases, (std::vector<std::string>{"connecting", "resources", "connecting"}))
      << "the listener's first snapshot, then resources while it ran";
}

TEST_F(RuntimePreparationTest, StoredResumeIdReachesTheEntry) {
  // The endpoint and an active model are given, so the resume id is the only thing under test.
  auto r = capture({target("s", project, "e", "claude-x", "agent-7")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->config.session_entries.at("s").resume_session_id,
            std::optional<std::string>("agent-7"));
}

TEST_F(RuntimePreparationTest, BlankResumeIdFailsBeforeAnyRead) {
  services.db = nullptr;  // any read would crash
  // Three spaces are a history text that is present but holds no id, which differs from the absent
  // history of the other tests.
  auto r = capture({target("s", project, "e", std::nullopt, "   ")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kHistoryIdMissing);
  // The check comes before the resource work too, so no view was published for a launch that
  // cannot go on.
  EXPECT_EQ(extensions->published.load(), 0);
}

TEST_F(RuntimePreparationTest, DefaultModelSettingTable) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> model;
  };
  // The order counts: a setting stays in the database for the following cases, so the absent one
  // has to come first. Blank and "__auto__" both mean no model, while "claude-x " keeps its
  // trailing space, since the value is used as written.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{std::string("  "), std::nullopt},
                        Case{std::string("__auto__"), std::nullopt},
                        Case{std::string("claude-x "), std::string("claude-x ")}}) {
    if (c.setting) {
      ASSERT_TRUE(await(db->set_setting("defaultModel", *c.setting)).ok());
    }
    auto r = capture({target("s", project, "e")});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->config.session_entries.at("s").model, c.model) << c.setting.value_or("<absent>");
  }
}

TEST_F(RuntimePreparationTest, EnabledServersAreBoundWithTheBuiltInCredentials) {
  services::McpServerConfig on;
  on.id = "tfs";
  on.enabled = true;
  services::McpServerConfig off;
  // `enabled` is left at its default, and the single bound server below shows that this one is
  // passed over.
  off.id = "off";
  extensions->servers = {on, off};
  services.node_program = [] { return std::optional<fs::path>("/opt/node"); };
  auto r = capture({target("s", project, "e")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->config.mcp_servers.size(), 1u);
  EXPECT_EQ(r->config.mcp_servers[0].at("name"), "tfs");
  // One read for each of the two credentials, although only a single server is enabled.
  EXPECT_EQ(credentials->reads, 2);
  ASSERT_TRUE(extensions->last_inputs);
  EXPECT_EQ(extensions->last_inputs->tfs_collection, std::optional<std::string>("QUENMARK-6.0"));
  EXPECT_EQ(extensions->last_inputs->node_program, std::optional<fs::path>("/opt/node"));
  // The missing credential leaves its input empty and does not make the capture fail.
  EXPECT_FALSE(extensions->last_inputs->lumidex_token);
}

TEST_F(RuntimePreparationTest, TwoLaunchesInOneProjectShareOneWork) {
  auto both = [this]() -> Task<std::pair<Result<CapturedRuntime>, Result<CapturedRuntime>>> {
    // Two different sessions in the same project. Both launches use the table in `services`, so
    // whichever comes second joins the work the first one started during its 40 ms.
    auto a = spawn(rt.executor(),
                   capture_runtime_snapshot(services, {}, {target("s", project, "e")}, 4));
    auto b = spawn(rt.executor(),
                   capture_runtime_snapshot(services, {}, {target("t", project, "e")}, 4));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::make_pair(std::move(ra), std::move(rb));
  };
  auto [a, b] = await(both());
  EXPECT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(extensions->consumer->runs.load(), 1);
}

// The folders one session of a captured configuration sees.
struct AgentRuntimeConfigView {
  // Held by reference, so the captured result must outlive this view.
  const services::endpoints::AgentRuntimeConfig& config;
  std::string session;
  std::vector<fs::path> folders() const {
    // Reads the folders from the configuration after the session's entry has been applied, so the
    // result is what that session would be started with.
    return apply_runtime_config_entry(config, session).default_resource_roots;
  }
};

// Gives session "s" an intact expert; "t" has no binding and stays a plain session, so one call
// can mix the two kinds.
class ExpertPreparationTest : public RuntimePreparationTest {
 protected:
  void SetUp() override {
    // The base must run first, as it creates the project folder and fills the services this
    // fixture extends.
    RuntimePreparationTest::SetUp();
    experts->view_root = dir.path() / "expert-view";
    fs::create_directories(experts->view_root);
    services.experts = experts;
    services::experts::SessionExpertBinding b;
    // The expert is optional in a binding; without this the session would count as plain.
    b.expert.emplace();
    b.expert->id = "x";
    // Stored in normalised form. A target with another project folder is refused as a mismatch.
    b.expert->project_path = project.lexically_normal().string();
    // Selects a server that no test has enabled yet, so a test that wants the expert to pass has
    // to add "tfs" to the extensions.
    b.expert->mcp_ids = {"tfs"};
    experts->bindings["s"] = b;
  }
  std::shared_ptr<FakeExperts> experts = std::make_shared<FakeExperts>();
};

TEST_F(ExpertPreparationTest, ExpertCheckTexts) {
  struct Case {
    const char* name;
    RuntimePreparationTarget t;
    std::string want;
  };
  // The cases follow the order of the checks. In the second one both endpoint and model are gone
  // and the endpoint's text wins. The last one has nothing wrong in its target: it fails because
  // no server is enabled, and its text names the missing "tfs".
  const std::vector<Case> cases = {
      {"project differs", target("s", dir.path() / "elsewhere", "e"),
       std::string(kExpertProjectMismatch)},
      {"endpoint gone, model too", target("s", project, "gone", "gone-model"),
       std::string(kExpertEndpointGone)},
      {"model inactive", target("s", project, "e", "claude-old"), std::string(kExpertModelGone)},
      {"selected server not bound", target("s", project, "e", "claude-x"),
       "专家 MCP 已停用或无法加载：tfs，请检查扩展配置"},
  };
  for (const Case& c : cases) {
    auto r = capture({c.t});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST_F(ExpertPreparationTest, IntactExpertGetsItsServersNoGeneralViewAndItsProjectsRules) {
  services::McpServerConfig tfs;
  tfs.id = "tfs";
  tfs.enabled = true;
  services::McpServerConfig other;
  other.id = "other";
  other.enabled = true;
  // Both servers are enabled, so the expert's selection alone can keep "other" out of the result.
  extensions->servers = {tfs, other};
  // The empty map means that no expected binding is given, so none is compared with the stored
  // one.
  auto prepared = await(
      prepare_connection_runtime(services, {}, {target("s", project, "e", "claude-x")}, {}, 2));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  EXPECT_TRUE(prepared->failed_targets.empty());
  ASSERT_EQ(prepared->config.mcp_servers.size(), 1u) << "only the expert's selection";
  EXPECT_EQ(prepared->config.mcp_servers[0].at("name"), "tfs");
  // An expert brings its own view, so neither the general view nor a project preparation is
  // started.
  EXPECT_EQ(extensions->published.load(), 0);
  EXPECT_EQ(extensions->consumer->runs.load(), 0);
  // The rules are asked for exactly once, and for the expert's own project.
  EXPECT_EQ(rules->projects, std::vector<fs::path>{project});
  ASSERT_EQ(prepared->config.experts.count("s"), 1u);
  const auto& meta = *prepared->config.session_entries.at("s").session_meta;
  // The role heading carries the name from the expert's profile, so finding it shows that the
  // profile reached the system prompt.
  EXPECT_NE(meta.at("systemPrompt").at("append").get<std::string>().find("专家角色：Reviewer"),
            std::string::npos)
      << "the expert options reach the session meta";
}

TEST_F(ExpertPreparationTest, CapturedExpertSessionSeesItsOwnViewOnce) {
  services::McpServerConfig tfs;
  tfs.id = "tfs";
  tfs.enabled = true;
  extensions->servers = {tfs};
  auto r = capture({target("s", project, "e", "claude-x")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  const AgentRuntimeConfigView cut{r->config, "s"};
  // Compared as a whole list: the general folder must be missing and the expert's view must not be
  // listed twice.
  EXPECT_EQ(cut.folders(), std::vector<fs::path>{experts->view_root});
  const std::string append = r->config.session_entries.at("s")
                                 .session_meta->at("systemPrompt")
                                 .at("append")
                                 .get<std::string>();
  // The first and the last position differ as soon as the heading occurs twice, which would happen
  // if both the capture and a later step appended the role.
  EXPECT_EQ(append.find("专家角色："), append.rfind("专家角色："))
      << "the expert's role is appended once";
}

TEST_F(ExpertPreparationTest, ChangedExpectedBindingFailsTheTargetOnly) {
  services::experts::SessionExpertBinding expected = experts->bindings["s"];
  // The expected binding differs from the stored one in the model id alone, and that is enough to
  // count as changed.
  expected.model_id = "another";
  // Only "s" has an expected binding; "t" is in the same call to show that its neighbour's failure
  // does not touch it.
  auto prepared = await(prepare_connection_runtime(
      services, {}, {target("s", project, "e"), target("t", project, "e")}, {{"s", expected}}, 2));
  // The call as a whole succeeds. The reason for "s" is in failed_targets, whereas the capture in
  // the table of expert checks returns such a refusal as its own error.
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  EXPECT_EQ(prepared->failed_targets,
            (std::map<std::string, std::string>{{"s", std::string(kExpertBindingChanged)}}));
  EXPECT_EQ(prepared->config.session_entries.count("t"), 1u);
  // A failed target leaves no entry behind, so it cannot be launched from this configuration by
  // mistake.
  EXPECT_EQ(prepared->config.session_entries.count("s"), 0u);
}

TEST(TfsCollection, DefaultCollectionTable) {
  using J = nlohmann::json;
  const J closed = {{"name", "first"}, {"accessible", false}};
  const J open = {{"name", "second"}, {"accessible", true}};
  // Marked as not accessible on purpose: the preferred name wins even so, and even from the last
  // place in the list.
  const J preferred = {{"name", "QUENMARK-6.0"}, {"accessible", false}};
  EXPECT_EQ(choose_tfs_collection(J::array({closed, open, preferred}), std::nullopt),
            "QUENMARK-6.0");
  // Without the preferred name the first accessible collection is taken, here the second in the
  // list.
  EXPECT_EQ(choose_tfs_collection(J::array({closed, open}), std::nullopt), "second");
  // A missing "accessible" field does not count as accessible. With no usable candidate left, the
  // first in the list is the answer.
  EXPECT_EQ(choose_tfs_collection(J::array({closed, J{{"name", "third"}}}), std::nullopt), "first");
  // A stored name beats the accessible collection and is taken although the list does not contain
  // it.
  EXPECT_EQ(choose_tfs_collection(J::array({closed, open}), std::string("chosen")), "chosen");
  // An empty list gives no collection at all, even when a name is stored.
  EXPECT_EQ(choose_tfs_collection(J::array(), std::string("chosen")), std::nullopt)
      << "no stored collection";
}

}  // namespace prep_runtime_preparation_test
}  // namespace corvane::acp
