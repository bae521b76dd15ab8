// Host actions end to end with the ACP test agent as a real child: every refusal of the
// handler's checks, the window's acknowledgement and its time-out, the busy and turn-end
// paths, and artifact registration through a store seam. The project-file and artifact seams
// are test doubles over the test's real project folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "chat/permissions/request_flow_fixture.h"

namespace corvane::acp::testing {
namespace host_action_flow_test {

namespace ha = chat::host_actions;
namespace art = services::artifacts;

// The kind of a file of the project, read from the disk.
class DiskFiles final : public ha::HostActionProjectFiles {
 public:
  std::function<void()> on_read;  // runs before each read (a turn ending meanwhile)
  Result<ha::ProjectEntryKind> read_project_file_kind(const std::string& root,
                                                      const std::string& relative) const override {
    if (on_read) on_read();
    std::error_code ec;
    // The overload with an error code turns a failed lookup into an answer instead of an
    // exception. A set code and a not-found status give the same refusal text.
    const auto status = fs::status(fs::path(root) / relative, ec);
    if (ec || !fs::exists(status)) return Error::plain("No such file or directory");
    if (fs::is_directory(status)) return ha::ProjectEntryKind::Directory;
    // Whatever is not a directory counts as text here, whatever its bytes. FIFOs and binary files
    // are covered by the test that uses the build's own project files.
    return ha::ProjectEntryKind::Text;
  }
};

// An artifact store in memory: one row per relative path, ids kept on update.
class MemoryArtifacts final : public ha::HostActionArtifacts {
 public:
  std::function<void()> on_prepare;
  std::optional<std::string> prepare_error;
  std::optional<std::string> store_error;
  std::map<std::string, art::ArtifactRecord> rows;

  // The double copies what it is given and checks nothing, not even that the file exists. A title
  // that reaches the result trimmed was therefore trimmed by the handler.
  Task<Result<art::ArtifactRegistration>> prepare(std::string session_id, art::ExpectedProject expected,
                                                  std::string relative, std::string title) override {
    if (on_prepare) on_prepare();
    if (prepare_error) co_return Error::plain(*prepare_error);
    art::ArtifactRegistration r;
    r.project_path = expected.path;
    r.project_key = expected.key;
    r.relative_path = relative;
    r.title = title;
    r.origin_session_id = session_id;
    co_return r;
  }
  Task<Result<std::optional<art::ArtifactRecord>>> store(art::ArtifactRegistration p,
                                                         std::function<bool()> still_current) override {
    // The turn is asked about before anything is written, and before store_error. An empty
    // optional means the turn is over, which the handler reports differently from an error.
    if (!still_current()) co_return std::optional<art::ArtifactRecord>();
    if (store_error) co_return Error::plain(*store_error);
    auto& row = rows[p.relative_path];
    // The lookup above has already inserted the row, so the size counts it: the first path becomes
    // artifact-1, a second path artifact-2. Registering the first path again finds its id set and
    // keeps it.
    if (row.row.id.empty()) row.row.id = "artifact-" + std::to_string(rows.size());
    row.row.project_key = p.project_key;
    row.row.relative_path = p.relative_path;
    row.row.title = p.title;
    co_return std::optional<art::ArtifactRecord>(row);
  }
};

// A sink that cannot deliver the host-action event.
struct RefusingSink final : EventSink {
  void emit(std::string_view, const nlohmann::json&) override {}
  // This text has to show up at the end of the message the agent gets.
  Status emit_text(std::string_view, std::string) override { return Error::plain("window gone"); }
};

// Runs the handler against a real agent process, with files, artifacts and instance checks
// replaced by doubles that a test steers through the members at the end. Steering is done before
// the agent starts or from the doubles' hooks.
class HostActionFlowTest : public RequestFlowTest {
 protected:
  void SetUp() override {
    RequestFlowTest::SetUp();
    std::ofstream(project_ / "README.md") << "# hello\n";
    fs::create_directories(project_ / "docs");
    // Short, because many tests let the window stay silent and wait the deadline out; the
    // fixture's own value is replaced.
    timeouts_->set(ha::kHostActionDeadlineName, 300ms);
    adjust_services_ = [this](perm::RequestServices& rs) {
      rs.files = files_;
      rs.artifacts = artifacts_;
      rs.instance_current = [this](std::string, std::uint64_t) -> Task<bool> {
        // fetch_sub gives the value before the subtraction: with current_ at 1 the first check
        // sees 1 and passes, the second sees 0 and fails.
        co_return current_.fetch_sub(1) > 0;
      };
      rs.hold_if_current = [this](std::string, std::uint64_t) -> Task<std::shared_ptr<void>> {
        // A null hold means the instance is no longer current. Otherwise only the pointer matters,
        // not the int behind it.
        if (!hold_) co_return nullptr;
        co_return std::make_shared<int>(0);
      };
    };
  }

  // The agent's host actions, one per prompt action list entry; their results in order.
  std::vector<json> run_host_actions(const json& steps, std::uint8_t origin = 1) {
    json actions = json::array();
    for (const json& s : steps) actions.push_back({{"hostAction", s}});
    start_agent(prompt_with(actions));
    Status sent = origin == 1 ? prompt("go")
                              : await(w_.connection->send_gateway_prompt("go", std::nullopt, origin));
    EXPECT_TRUE(sent.ok()) << sent.error().text();
    // The turn ends only after the agent has gone through its list, so the answers are on record
    // when they are read below.
    EXPECT_TRUE(wait_event("turn_complete:end_turn"));
    return results(steps.size());
  }
  // Answers without a status are left out, so fewer than n may come back; callers check the size
  // or use at(). The order is that of the answers, which for parallel actions need not be that of
  // the requests.
  std::vector<json> results(std::size_t n) {
    std::vector<json> out;
    for (auto& a : recorded_answers(n))
      if (a.contains("result") && a["result"].contains("status")) out.push_back(a["result"]);
    return out;
  }
  // "status: message" of a result.
  static std::string outcome(const json& r) {
    // A null message becomes empty text, so the comparison fails readably instead of throwing.
    return r["status"].get<std::string>() + ": " + (r["message"].is_string() ? r["message"].get<std::string>() : "");
  }
  std::vector<json> window_events(std::string_view name) {
    std::vector<json> out;
    for (const auto& [event, text] : sink_.texts())
      if (event == name) out.push_back(json::parse(text));
    return out;
  }

  // No version is given, and the handler accepts that; a version of 2 is refused.
  static json open_file(const std::string& path) {
    return {{"action", "open_file"}, {"arguments", {{"path", path}}}};
  }
  static json artifact(const std::string& path, const std::string& title = "Plan") {
    return {{"action", "register_artifact"}, {"arguments", {{"path", path}, {"title", title}}}};
  }

  std::shared_ptr<DiskFiles> files_ = std::make_shared<DiskFiles>();
  std::shared_ptr<MemoryArtifacts> artifacts_ = std::make_shared<MemoryArtifacts>();
  std::atomic<int> current_{1 << 20};  // instance checks that still succeed
  bool hold_ = true;
};

TEST_F(HostActionFlowTest, RefusalsOfTheChecksBeforeTheWindow) {
  // Each step breaks one rule, and all run in one turn, which also shows that a refusal does not
  // leave the handler busy for the next action.
  auto r = run_host_actions(json::array({
      {{"action", "open_file"}, {"version", 2}, {"arguments", {{"path", "README.md"}}}},
      open_file("missing.md"),
      open_file("docs"),
      open_file("notes.pdf"),
      artifact("notes.txt"),
  }));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(outcome(r[0]), "error: Unsupported Corvane host action protocol version: 2");
  EXPECT_EQ(outcome(r[1]), "error: Cannot open the requested project file: No such file or directory");
  EXPECT_EQ(outcome(r[2]), "error: The requested path is a directory");
  EXPECT_EQ(outcome(r[3]), "error: This file type cannot be opened by an Agent host action");
  EXPECT_EQ(outcome(r[4]), "error: Only Markdown Artifact files are supported");
  for (const json& x : r) {
    // The request id is null because these refusals come before the action is handed to the
    // window.
    EXPECT_TRUE(x["requestId"].is_null()) << x.dump();
    EXPECT_TRUE(x["details"].is_null()) << x.dump();
  }
  EXPECT_TRUE(window_events(ha::kHostActionEventName).empty());
}

TEST_F(HostActionFlowTest, OnlyTheActiveLocalDesktopTurnMayAsk) {
  // The same README.md opens for origin 1, so the refusal is due to the origin alone.
  auto r = run_host_actions(json::array({open_file("README.md")}), 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(outcome(r[0]), "unavailable: Corvane host actions are available only for the active local desktop turn");
}

TEST_F(HostActionFlowTest, AReplacedInstanceIsRefused) {
  // Even the first instance check sees 0 and fails.
  current_ = 0;
  auto r = run_host_actions(json::array({open_file("README.md")}));
  EXPECT_EQ(outcome(r.at(0)), "unavailable: The owning ACP instance is no longer current");
}

TEST_F(HostActionFlowTest, InstanceChangedWhilePreparing) {
  current_ = 1;  // the first check passes, the one before the hand-over does not
  auto r = run_host_actions(json::array({open_file("README.md")}));
  EXPECT_EQ(outcome(r.at(0)), "unavailable: The owning ACP instance changed while preparing the host action");
}

TEST_F(HostActionFlowTest, AMissingProjectIsUnavailable) {
  // Set before the agent starts, so that the session's project points to a folder that was never
  // made.
  project_dir_ = (dir_.path() / "gone").string();
  auto r = run_host_actions(json::array({open_file("README.md")}));
  EXPECT_EQ(r.at(0)["status"], "unavailable");
  // rfind with position 0 is a starts-with test. The rest of the message is the system's reason
  // and is not compared.
  EXPECT_EQ(r.at(0)["message"].get<std::string>().rfind("Current project is unavailable: ", 0), 0u);
}

TEST_F(HostActionFlowTest, WindowAcknowledgesTheAction) {
  json step = open_file("README.md");
  // The prompt is sent by hand because run_host_actions returns only after the turn, and the
  // acknowledgement has to come in between, before the 300 ms deadline.
  start_agent(prompt_with(json::array({{{"hostAction", step}}})));
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_until([&] { return !window_events(ha::kHostActionEventName).empty(); }));
  const json event = window_events(ha::kHostActionEventName)[0];
  // The agent gave only the path; the "source" view is filled in by the handler.
  EXPECT_EQ(event["arguments"], (json{{"path", "README.md"}, {"view", "source"}}));
  EXPECT_EQ(event["instanceId"], 7);
  EXPECT_EQ(event["sessionId"], "s1");
  // The window gets the resolved path, so a temporary folder reached through a symbolic link has
  // to be resolved here too.
  EXPECT_EQ(event["projectPath"], fs::canonical(project_).string());
  // The acknowledgement repeats the event's request id, session, project key and instance, which
  // tie it to the pending action.
  ha::HostActionAck ack{1, event["requestId"].get<std::string>(), "s1", event["projectKey"].get<std::string>(), 7, ha::HostActionName::OpenFile,
                        ha::HostActionResultStatus::Displayed, "shown"};
  EXPECT_EQ(broker_->acknowledge(ack), ha::AckOutcome::Accepted);
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  // The status and message the agent reads are those of the acknowledgement, under the request id
  // the window saw.
  const json r = results(1).at(0);
  EXPECT_EQ(r, (json{{"version", 1}, {"requestId", event["requestId"]}, {"action", "open_file"},
                     {"status", "displayed"}, {"message", "shown"}, {"details", nullptr}}));
}

TEST_F(HostActionFlowTest, UnansweredActionTimesOutWithANotice) {
  auto r = run_host_actions(json::array({{{"action", "open_turn_review"}, {"arguments", json::object()}}}));
  EXPECT_EQ(outcome(r.at(0)), "timeout: Corvane host action timed out before a matching UI acknowledgement");
  auto events = window_events(ha::kHostActionEventName);
  ASSERT_EQ(events.size(), 1u);
  // A missing path reaches the window as an explicit null and not as an absent key.
  EXPECT_EQ(events[0]["arguments"], (json{{"path", nullptr}}));
  // The window did get this action, so it is told once that the action is void.
  auto notices = window_events(ha::kHostActionCancelledEventName);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["reason"], "timeout");
}

TEST_F(HostActionFlowTest, ASecondActionWhileOneIsPendingIsBusy) {
  // The first action must still be pending when the second comes 100 ms later: a deadline of a
  // few times that gap holds on a busy machine too.
  timeouts_->set(ha::kHostActionDeadlineName, 1500ms);
  start_agent(prompt_with(json::array({{{"parallel", json::array({
      json::array({{{"hostAction", open_file("README.md")}}}),
      json::array({{{"sleepMs", 100}}, {{"hostAction", open_file("README.md")}}}),
  })}}})));
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  auto r = results(2);
  ASSERT_EQ(r.size(), 2u);
  // The busy answer belongs to the second action: it comes at once, while the first waits out its
  // 1500 ms and is therefore recorded last.
  EXPECT_EQ(outcome(r[0]), "busy: Another Corvane host action is still pending");
  EXPECT_TRUE(r[0]["requestId"].is_null());
  EXPECT_EQ(r[1]["status"], "timeout") << "the first one was never acknowledged";
}

TEST_F(HostActionFlowTest, TurnEndingBeforeDeliveryCancels) {
  // Clears the two low bits and keeps the higher ones, so 7 would become 4. The handler then takes
  // the turn as ended, here in the middle of its file check.
  files_->on_read = [this] { w_.cells->host_action_turn.fetch_and(~std::uint64_t{3}); };
  auto r = run_host_actions(json::array({open_file("README.md")}));
  EXPECT_EQ(outcome(r.at(0)), "cancelled: The owning ACP turn or instance ended");
  // The cancellation notice goes out even though the action's own event was never sent.
  auto notices = window_events(ha::kHostActionCancelledEventName);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["reason"], "cancelled");
  EXPECT_TRUE(window_events(ha::kHostActionEventName).empty());
}

TEST_F(HostActionFlowTest, EmissionFailureIsAnError) {
  // Static, because the broker holds a bare pointer to the sink and the fixture keeps the broker
  // beyond the end of this body.
  static RefusingSink refusing;
  // The replacement has to be in place before the agent starts below.
  broker_ = std::make_shared<ha::HostActionBroker>(&refusing);
  auto r = run_host_actions(json::array({open_file("README.md")}));
  EXPECT_EQ(outcome(r.at(0)), "error: Failed to deliver Corvane host action to the desktop UI: window gone");
}

TEST_F(HostActionFlowTest, ArtifactsAreRegisteredOnceAndRefusedWhenTheTurnOrInstanceMoves) {
  auto r = run_host_actions(json::array({artifact("notes/plan.md", "  Plan  "), artifact("notes/plan.md", "Plan 2")}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["status"], "registered");
  EXPECT_EQ(r[0]["message"], "Artifact registered");
  // The padding of "  Plan  " is gone, and the path is given relative to the project.
  EXPECT_EQ(r[0]["details"], (json{{"artifactId", "artifact-1"}, {"relativePath", "notes/plan.md"},
                                   {"title", "Plan"}, {"kind", "markdown"}}));
  EXPECT_EQ(r[1]["details"]["artifactId"], "artifact-1") << "the same row, updated";
  // The row is shared but each call is a request of its own, with an id as long as a UUID in text
  // form.
  EXPECT_NE(r[0]["requestId"], r[1]["requestId"]);
  EXPECT_EQ(r[0]["requestId"].get<std::string>().size(), 36u);
  // An update is announced to the window just like a new row.
  EXPECT_EQ(window_events(art::kArtifactsChangedEvent).size(), 2u);
}

TEST_F(HostActionFlowTest, ArtifactRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"preparation fails",
       [this] { artifacts_->prepare_error = "Artifact file exceeds the text size limit"; },
       "error: Cannot register the Artifact: Artifact file exceeds the text size limit"},
      {"store fails", [this] { artifacts_->store_error = "database is locked"; },
       "error: Cannot register the Artifact: database is locked"},
      {"turn ends during preparation",
       [this] {
         // The turn ends after the handler has begun to prepare but before anything is stored. The
         // cells are looked up when the hook runs, so it acts on the agent of this round.
         artifacts_->on_prepare = [this] { w_.cells->host_action_turn.fetch_and(~std::uint64_t{3}); };
       },
       "cancelled: The local turn ended before the Artifact could be registered"},
      {"instance changed", [this] { hold_ = false; },
       "unavailable: The owning ACP instance changed before the Artifact could be registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *artifacts_ = MemoryArtifacts();
    // The artifact double was just reset in place, so the services still see the same object. This
    // flag lives outside it and needs its own reset.
    hold_ = true;
    c.arrange();
    // Events of the earlier round would otherwise satisfy the wait for the turn's end before this
    // round's turn is over.
    sink_.clear();
    auto r = run_host_actions(json::array({artifact("plan.md")}));
    EXPECT_EQ(outcome(r.at(0)), c.expected);
    // Whichever step refuses, no row may be left behind.
    EXPECT_TRUE(artifacts_->rows.empty());
    // The round's agent is taken down from the connection to the process, with the worker joined
    // before the client and process are closed, so the next round can start a new one.
    w_.connection.reset();
    (void)join_worker();
    client_->close();
    (void)rt_.block_on(process_->close());
    // With the old record in place, the next round would read the previous answer as its own.
    std::filesystem::remove(record_);
    w_.cells = std::make_shared<worker::ConnectionCells>();  // the next agent's own cells
  }
}

TEST_F(HostActionFlowTest, TheProjectFilesOfTheBuildCheckOpenFile) {
  adjust_services_ = nullptr;  // the project files subsystem itself, and no artifact store
  // Two MiB of text, to show that size alone does not stop a file from going to the window.
  std::ofstream(project_ / "big.log") << std::string(2 << 20, 'a');
  // The length is spelled out because of the zero byte: without it the string would end after two
  // bytes.
  std::ofstream(project_ / "image.bin") << std::string("\x01\x02\x00\x03", 4);
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  // The actions run one after another, and the three that reach the window each wait out the 300
  // ms deadline.
  auto r = run_host_actions(json::array({open_file("README.md"), open_file("missing.md"), open_file("docs"),
                                         open_file("pipe"), open_file("big.log"), open_file("image.bin"),
                                         artifact("plan.md")}));
  ASSERT_EQ(r.size(), 7u);
  // A text, a large and a binary file go to the window (which does not answer here).
  EXPECT_EQ(r[0]["status"], "timeout");
  // Only the start is compared, since the reason behind it is left to the project files subsystem.
  EXPECT_EQ(outcome(r[1]).rfind("error: Cannot open the requested project file: ", 0), 0u) << outcome(r[1]);
  EXPECT_EQ(outcome(r[2]), "error: The requested path is a directory");
  // A FIFO is refused before anything could block on it.
  EXPECT_EQ(outcome(r[3]), "error: Cannot open the requested project file: Not a regular file");
  EXPECT_EQ(r[4]["status"], "timeout");
  EXPECT_EQ(r[5]["status"], "timeout");
  EXPECT_EQ(outcome(r[6]), "unavailable: Artifact registration is unavailable");
  EXPECT_EQ(window_events(ha::kHostActionEventName).size(), 3u);
}

TEST_F(HostActionFlowTest, TheProjectChecksRunOnTheBlockingPool) {
  // Atomic, because the hook counts on whichever thread the handler reads the file.
  std::atomic<int> on_io{0};
  std::atomic<int> reads{0};
  files_->on_read = [&] {
    ++reads;
    // True only on a thread that is running the io context at this moment, which is where a
    // blocking read would hold up everything else.
    if (rt_.io().get_executor().running_in_this_thread()) ++on_io;
  };
  // A directory is refused right after the read, so the test does not have to wait for the
  // window's deadline.
  auto r = run_host_actions(json::array({open_file("docs")}));
  EXPECT_EQ(outcome(r.at(0)), "error: The requested path is a directory");
  // Without this check, a zero count on the io threads would also pass if the file had never been
  // read.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(on_io.load(), 0) << "the file was read on an io thread";
}

}  // namespace host_action_flow_test
}  // namespace corvane::acp::testing
