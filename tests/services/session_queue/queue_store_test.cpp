// The session queue against a real database file and real project files: drafts and their
// checks, the configuration capture and its fingerprint, and every store step of the queue
// commands, the claim, the acknowledgement and the listings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"
#include "services/session_queue/queue_capture.h"
#include "services/session_queue/queue_store.h"
#include "services/rules/rule_changes.h"
#include "support/test_util.h"

namespace corvane::services::session_queue {
namespace {

using nlohmann::json;
using run_store::RunCheckpoint;
using run_store::RunPhase;

// Input ids must parse as UUIDs, or the draft check refuses them before the store is reached.
// Tests that need an id absent from the queue use the third one.
constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kId3 = "33333333-3333-4333-8333-333333333333";

// Missing parent folders are created and an existing file is replaced. The stream is a temporary
// that closes at the end of its statement, so a capture on the next line reads the full text.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test starts with session s1 bound to a project folder and with endpoint e1 offering the
// models m1 and m2. The usual path is to capture a configuration, enqueue an input with it, and
// then claim, edit or cancel that input in database jobs. The helpers turn results into strings,
// with "<ok>" for success, so that tables can list refusals and successes alike.
class QueueStoreTest : public run_store::RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    // The temporary folder may be reached through a link. Resolving it first keeps the project
    // path stored with the session and the one in the requests free of links.
    project_ = std::filesystem::canonical(dir.path()) / "project";
    std::filesystem::create_directories(project_);
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00", "t", project_.string());
    ApiEndpoint e = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "m1");
    // The second model is a copy under another id, which lets a test change the default model
    // without creating a new endpoint.
    ApiModel other = e.models[0];
    other.id = "m2";
    e.models.push_back(other);
    e.api_key = "stored-key";
    save(e);
  }

  void save(const ApiEndpoint& e) {
    Status s = await(db->run([e](db::Connection& c) { return db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // Describes a valid input for s1. Tests change one field of it to reach one refusal.
  QueueRequest request(const std::string& id, const std::string& content = "hello") const {
    QueueRequest r;
    r.session_id = "s1";
    r.input_id = id;
    r.project_path = project_.string();
    r.content = content;
    r.endpoint_id = "e1";
    r.model_id = "m1";
    return r;
  }
  Result<QueueConfig> capture(QueueRequest r) { return await(capture_queue_config(CaptureServices{db, &rt}, r)); }
  // A failed capture is reported here and then yields an empty string, so a comparison of two
  // fingerprints cannot pass unnoticed when both captures failed.
  std::string fingerprint(const QueueRequest& r) {
    auto c = capture(r);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? c->fingerprint : "";
  }
  std::string capture_error(const QueueRequest& r) {
    auto c = capture(r);
    return c.ok() ? "<ok>" : c.error().text();
  }

  // Stores the request as a new pending input through the store step.
  Result<QueueSnapshot> enqueue(const QueueRequest& r) {
    // Follows the order of a real enqueue: capture the configuration, check the draft, then
    // insert. A refusal in the first two steps returns before the insert job is started.
    auto config = capture(r);
    if (!config) return std::move(config).error();
    QueueDraft d{r.input_id, r.session_id, r.content, r.blocks, *config};
    if (Status v = validate_queue_draft(d); !v) return std::move(v).error();
    return await(db->run([d](db::Connection& c) { return insert_queue_input(c, d); }));
  }
  // Loads the queue from the database on every call, so assertions see what was stored and not
  // what a command returned.
  QueueSnapshot queue() {
    auto q = await(load_queue_snapshot(db, "s1"));
    EXPECT_TRUE(q.ok()) << q.error().text();
    return q.ok() ? *q : QueueSnapshot{};
  }
  // The reference points into the snapshot passed in. With a temporary, as in input(queue(),
  // id).status, it is valid until the end of the full expression and must not be kept beyond it.
  // An absent id is reported and answered with an empty static input, so the test can run on.
  const QueuedInput& input(const QueueSnapshot& q, const std::string& id) {
    const QueuedInput* in = q.input(id);
    EXPECT_TRUE(in) << id;
    static QueuedInput none;
    return in ? *in : none;
  }
  template <class F>
  std::string outcome(F job) {
    auto r = await(db->run(std::move(job)));
    return r.ok() ? "<ok>" : r.error().text();
  }
  // Claims with the revision the queue has right now, so a refusal seen through this helper is not
  // caused by an old revision. The stale case is tested by calling the store step directly.
  Result<std::optional<QueueClaim>> claim(const QueueConfig& fresh) {
    const std::uint64_t rev = queue().revision;
    return await(db->run([fresh, rev](db::Connection& c) { return claim_queue_head(c, "s1", fresh, rev); }));
  }

  std::filesystem::path project_;
  // The capture reads the global rules under HOME: the user's own never enter a fingerprint.
  corvane::test::TempDir home_;
  // Declared after the folder because it uses its path. Members are destroyed in reverse order, so
  // HOME is put back before the folder is removed, and both are in place before SetUp runs.
  corvane::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST(QueueRecords, RequestsAndDraftsReadStrictlyAndCompareAsValues) {
  auto base = json::parse(R"({"sessionId":"s","inputId":"i","projectPath":"/p","content":"c",
                              "endpointId":"e","modelId":"m","auto":false,"extra":1})");
  // The unknown key "extra" is ignored. Absent blocks and null blocks both read as no blocks,
  // whereas auto has to be present and has to be a boolean.
  auto read = QueueRequest::read_json(base);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->blocks.has_value());
  base["blocks"] = nullptr;
  EXPECT_FALSE(QueueRequest::read_json(base)->blocks.has_value());
  json no_auto = base;
  no_auto.erase("auto");
  EXPECT_EQ(QueueRequest::read_json(no_auto).error().text(), "missing field `auto`");
  json text_auto = base;
  text_auto["auto"] = "false";
  EXPECT_FALSE(QueueRequest::read_json(text_auto).ok());

  // Blocks whose objects list their keys in another order are equal and stored alike.
  QueueDraft a{"i", "s", "c", json::parse(R"([{"type":"text","text":"x"}])"), {"/p", "e", "m", false, "f"}};
  QueueDraft b = a;
  b.blocks = json::parse(R"([{"text":"x","type":"text"}])");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.to_text(), b.to_text());
  // The keys of a block come out sorted while the draft's own keys keep a fixed order. Equal
  // drafts therefore give the same bytes, whatever key order the sender used.
  EXPECT_EQ(a.to_text(),
            R"({"inputId":"i","sessionId":"s","content":"c","blocks":[{"text":"x","type":"text"}],)"
            R"("config":{"projectPath":"/p","endpointId":"e","modelId":"m","auto":false,"fingerprint":"f"}})");
  // The fingerprint takes part in the comparison, so the same text under another configuration is
  // a different draft.
  b.config.fingerprint = "g";
  EXPECT_FALSE(a == b);
  // The configuration is required when a stored draft is parsed, while blocks may be missing. An
  // empty project path is accepted, as the next case shows.
  EXPECT_FALSE(QueueDraft::parse(R"({"inputId":"i","sessionId":"s","content":"c"})").ok());
  EXPECT_TRUE(QueueDraft::parse(R"({"inputId":"i","sessionId":"s","content":"c","config":)"
                                R"({"projectPath":"","endpointId":"e","modelId":"m","auto":true,"fingerprint":"f"}})")
                  .ok());
}

// The checks look at the draft alone, so the rows can name a session that does not exist. The
// command is refused as the first word after leading blanks, not later in the text and not as part
// of a longer word. Blank covers the ideographic space U+3000, and an empty array of blocks counts
// as no content.
TEST(QueueRecords, DraftChecksTable) {
  struct Case {
    const char* name;
    std::string id;
    std::string content;
    std::optional<json> blocks;
    std::string fingerprint;
    std::string expected;
  };
  const std::string uuid = kId1;
  const std::vector<Case> cases = {
      {"plain text", uuid, "hi", std::nullopt, "f", "<ok>"},
      {"/compact first", uuid, "  /compact now", std::nullopt, "f", "COMPACTION_ENTRY_REQUIRED: 请使用原生压缩维护入口"},
      {"/compact later", uuid, "please /compact", std::nullopt, "f", "<ok>"},
      {"/compacted", uuid, "/compacted", std::nullopt, "f", "<ok>"},
      {"braced id", "{" + uuid + "}", "hi", std::nullopt, "f", "<ok>"},
      {"urn id", "urn:uuid:" + uuid, "hi", std::nullopt, "f", "<ok>"},
      {"simple id", "11111111111141118111111111111111", "hi", std::nullopt, "f", "<ok>"},
      {"not an id", "in-1", "hi", std::nullopt, "f", "QUEUE_INPUT_ID_INVALID"},
      {"blank, no blocks", uuid, " \n\u3000", std::nullopt, "f", "QUEUE_INPUT_EMPTY"},
      {"blank, empty blocks", uuid, "", json::array(), "f", "QUEUE_INPUT_EMPTY"},
      {"blank with a block", uuid, "", json::parse(R"([{"type":"text","text":"x"}])"), "f", "<ok>"},
      {"no fingerprint", uuid, "hi", std::nullopt, "", "QUEUE_CONFIG_REQUIRED"},
      {"blocks not objects", uuid, "hi", json::parse("[1]"), "f", "QUEUE_BLOCKS_INVALID"},
      {"blocks not an array", uuid, "hi", json::object(), "f", "QUEUE_BLOCKS_INVALID"},
  };
  for (const Case& c : cases) {
    QueueDraft d{c.id, "s", c.content, c.blocks, {"", "e", "m", false, c.fingerprint}};
    Status s = validate_queue_draft(d);
    EXPECT_EQ(s.ok() ? "<ok>" : s.error().text(), c.expected) << c.name;
  }
}

// A reference is a line whose marker stands at the start or follows words that begin with a slash.
// Four of the eight lines qualify. The others fail because of a plain word before the marker, a
// leading space, no space between the slash word and the marker, or an empty path. Line ends and
// surrounding blanks are cut from the path, and a blank after the marker is optional.
TEST(QueueRecords, ReferenceLinesTable) {
  const auto refs = find_queue_references(
      "/review [项目文件] src/a.cpp\r\n"
      "[外部文件]   /tmp/x.txt  \n"
      "see [项目文件] b.cpp\n"
      " [项目文件] c.cpp\n"
      "/x/y /z [项目文件]d.cpp\n"
      "/bare[项目文件] e.cpp\n"
      "[项目文件]   \n"
      "[外部文件] rel/path");
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_TRUE(refs[0].project);
  EXPECT_EQ(refs[0].path, "src/a.cpp");
  EXPECT_FALSE(refs[1].project);
  EXPECT_EQ(refs[1].path, "/tmp/x.txt");
  EXPECT_EQ(refs[2].path, "d.cpp");
  EXPECT_EQ(refs[3].path, "rel/path");
  // Nothing to read gives an empty list and no error.
  EXPECT_TRUE(find_queue_references("").empty());
}

TEST_F(QueueStoreTest, CaptureIsStableAndFollowsEverythingTheTurnDependsOn) {
  write(project_ / "src/a.txt", "one");
  write(project_ / "unrelated.txt", "u");
  // The first line of the content is a project reference, so the bytes of src/a.txt become part of
  // the fingerprint. The second line is ordinary text.
  QueueRequest r = request(kId1, "[项目文件] src/a.txt\nplease look");
  const std::string first = fingerprint(r);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(fingerprint(r), first);

  write(project_ / "unrelated.txt", "changed");
  EXPECT_EQ(fingerprint(r), first) << "a file no line references";
  write(project_ / "src/a.txt", "two");
  const std::string edited = fingerprint(r);
  EXPECT_NE(edited, first);

  write(project_ / "CLAUDE.md", "rules");
  EXPECT_NE(fingerprint(r), edited) << "a CLAUDE.md that appeared";
  sql("INSERT INTO settings(key,value) VALUES('rules.includeClaudeMd','false')");
  const std::string without = fingerprint(r);
  // The file is edited while the setting is off, so an equal fingerprint shows that its text was
  // left out, not merely that it stayed the same.
  write(project_ / "CLAUDE.md", "other rules");
  EXPECT_EQ(fingerprint(r), without) << "CLAUDE.md is not read while switched off";
  // The value is compared exactly: upper-case FALSE does not switch the file off, so its text
  // enters the fingerprint again.
  sql("UPDATE settings SET value='FALSE' WHERE key='rules.includeClaudeMd'");
  EXPECT_NE(fingerprint(r), without);

  // The endpoint: its key changes the fingerprint, its default model does not.
  const std::string before = fingerprint(r);
  auto endpoints = await(db->run([](db::Connection& c) { return db::query_api_endpoints(c); }));
  ASSERT_TRUE(endpoints.ok());
  // The stored row is read back and changed, so the two saves differ from it in the default model
  // first and in the key second.
  ApiEndpoint e = endpoints->at(0);
  e.default_model = "m2";
  save(e);
  EXPECT_EQ(fingerprint(r), before);
  e.api_key = "another";
  save(e);
  EXPECT_NE(fingerprint(r), before);

  // Automatic choice: any model id, every active model.
  QueueRequest a = r;
  a.auto_model = true;
  a.model_id = "none-such";
  EXPECT_EQ(capture_error(a), "<ok>");
  // The model id is still the unknown one. With the automatic choice off it is looked up, and the
  // capture is refused.
  a.auto_model = false;
  EXPECT_EQ(capture_error(a), "QUEUE_MODEL_UNAVAILABLE: 所选模型已不可用");
}

TEST_F(QueueStoreTest, CaptureFollowsTheRulesTextAndTheEnabledProjectRules) {
  const std::filesystem::path global = home_.path() / ".claude" / "rules";
  const std::filesystem::path project_rules = project_ / ".claude" / "rules";
  QueueRequest r = request(kId1);
  // HOME points at an empty folder and the project has no rules yet, so this is the fingerprint
  // without any rule text.
  const std::string bare = fingerprint(r);

  write(global / "g.md", "global rule");
  const std::string with_global = fingerprint(r);
  EXPECT_NE(with_global, bare) << "a global rule enters the rules text";
  write(global / "g.md", "global rule, edited");
  EXPECT_NE(fingerprint(r), with_global);

  write(project_rules / "p.md", "project rule");
  const std::string with_project = fingerprint(r);
  write(project_rules / "p.md", "project rule, edited");
  const std::string edited = fingerprint(r);
  EXPECT_NE(edited, with_project) << "an enabled project rule is hashed";
  // The rule is addressed by its file name without the extension: p for p.md.
  ASSERT_TRUE(await(rules::set_rule_enabled(*db, &rt, "project", "p", false, project_.string())).ok());
  const std::string disabled = fingerprint(r);
  EXPECT_NE(disabled, edited);
  write(project_rules / "p.md", "project rule, edited while off");
  EXPECT_EQ(fingerprint(r), disabled) << "a disabled project rule is not hashed";

  // A FIFO checked in as AGENTS.md is skipped, not waited on.
  ASSERT_EQ(::mkfifo((project_ / "AGENTS.md").c_str(), 0600), 0);
  sql("INSERT OR REPLACE INTO settings(key,value) VALUES('rules.includeAgentsMd','true')");
  EXPECT_EQ(capture_error(r), "<ok>");
}

TEST_F(QueueStoreTest, CaptureRefusalsTable) {
  write(project_ / "in.txt", "x");
  write(dir.path() / "outside.txt", "o");
  std::filesystem::create_directories(project_ / "folder");
  const std::string outside = (std::filesystem::canonical(dir.path()) / "outside.txt").string();
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  // Session s2 belongs to another project than the request names, and s3 is archived below. Each
  // serves one row of the table.
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00", "t", "/");
  add_session("s3", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  sql("UPDATE sessions SET archived_at='2024-01-02 00:00:00' WHERE id='s3'");

  struct Case {
    const char* name;
    std::function<void(QueueRequest&)> change;
    std::string expected;
  };
  // The last row also names a project other than the session's, yet the answer is that the folder
  // does not exist: the folder is checked before it is compared with the session. An external
  // reference must be absolute and may lie outside the project, while a project reference may not
  // climb out of it.
  const std::vector<Case> cases = {
      {"project reference", [](QueueRequest& r) { r.content = "[项目文件] in.txt"; }, "<ok>"},
      {"external reference outside", [&](QueueRequest& r) { r.content = "[外部文件] " + outside; }, "<ok>"},
      {"project reference climbing out", [](QueueRequest& r) { r.content = "[项目文件] ../outside.txt"; },
       "QUEUE_CONTEXT_UNAVAILABLE: 引用文件已超出项目"},
      {"external relative", [](QueueRequest& r) { r.content = "[外部文件] in.txt"; },
       "QUEUE_CONTEXT_UNAVAILABLE: 外部文件引用不是绝对路径"},
      {"gone", [](QueueRequest& r) { r.content = "[项目文件] missing.txt"; }, "QUEUE_CONTEXT_UNAVAILABLE: 引用文件已失效"},
      {"folder", [](QueueRequest& r) { r.content = "[项目文件] folder"; }, "QUEUE_CONTEXT_UNAVAILABLE: 引用目标不是文件"},
      {"fifo", [](QueueRequest& r) { r.content = "[项目文件] pipe"; }, "QUEUE_CONTEXT_UNAVAILABLE: 引用目标不是文件"},
      {"device", [](QueueRequest& r) { r.content = "[外部文件] /dev/zero"; },
       "QUEUE_CONTEXT_UNAVAILABLE: 引用目标不是文件"},
      {"no endpoint", [](QueueRequest& r) { r.endpoint_id = "e9"; }, "QUEUE_ENDPOINT_UNAVAILABLE"},
      {"no session", [](QueueRequest& r) { r.session_id = "s9"; }, "QUEUE_SESSION_UNAVAILABLE"},
      {"archived session", [](QueueRequest& r) { r.session_id = "s3"; }, "QUEUE_SESSION_UNAVAILABLE"},
      {"another project", [](QueueRequest& r) { r.session_id = "s2"; },
       "QUEUE_PROJECT_CHANGED: 会话项目已变更，请重新查看"},
      {"project gone", [&](QueueRequest& r) { r.project_path = (project_ / "nope").string(); }, "项目目录不存在"},
  };
  for (const Case& c : cases) {
    // Every row changes a fresh request, so no row depends on the one before it.
    QueueRequest r = request(kId1);
    c.change(r);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture_error(r), c.expected) << c.name;
    // /dev/zero has no end and a FIFO can block when opened. The bound shows that the kind of file
    // is settled before its content is read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

// A caller that reads the capture's stored sources in a job of its own gets the capture of what
// that job read, with the refusals of the capture in their order; no sources (the job never ran)
// fail as the capture's first read.
TEST_F(QueueStoreTest, ACaptureFromSourcesReadInTheCallersJobIsTheCaptureOfThoseSources) {
  write(project_ / "CLAUDE.md", "rules");
  const QueueRequest r = request(kId1, "hello");
  // Gives the fingerprint on success and otherwise the error text of whichever step refused, so
  // one string can be compared with both fingerprint and capture_error.
  auto from_sources = [this](const QueueRequest& req) -> std::string {
    auto read = await(db->run([session = req.session_id](db::Connection& c) {
      return Result<std::shared_ptr<CaptureSources>>(read_capture_sources(c, session));
    }));
    if (!read.ok()) return read.error().text();
    auto c = await(capture_bound_queue_config(CaptureServices{db, &rt}, req, *read));
    return c.ok() ? c->config.fingerprint : c.error().text();
  };
  // Reading the stored rows in a separate job and binding them afterwards must give the same
  // fingerprint as the capture in one call. Otherwise an input queued one way would look changed
  // when checked the other way.
  EXPECT_EQ(from_sources(r), fingerprint(r));
  QueueRequest missing = r;
  missing.session_id = "s9";
  EXPECT_EQ(from_sources(missing), "QUEUE_SESSION_UNAVAILABLE");
  QueueRequest gone = r;
  gone.project_path = (project_ / "nope").string();
  EXPECT_EQ(from_sources(gone), capture_error(gone)) << "the project is checked before the stored rows";
  auto none = await(capture_bound_queue_config(CaptureServices{db, &rt}, r, nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "QUEUE_SESSION_READ_FAILED");
}

TEST_F(QueueStoreTest, ALargeReferencedFileIsHashedToItsLastByte) {
  // The length stays at 200000 bytes and one byte changes, so a capture that hashed the size or
  // just the first piece would miss it. Byte 150000 lies in the third piece, which starts at
  // 131072.
  std::string big(200000, 'a');
  write(project_ / "big.bin", big);
  QueueRequest r = request(kId1, "[项目文件] big.bin");
  const std::string whole = fingerprint(r);
  big[150000] = 'b';  // well past the first 64 KiB piece
  write(project_ / "big.bin", big);
  EXPECT_NE(fingerprint(r), whole);
}

// An input id is bound to one content and configuration. Repeating the same request is harmless,
// but the id is refused when its content differs, when it belongs to a steering input, or when a
// message already uses it.
TEST_F(QueueStoreTest, EnqueueRepeatsConflictsAndIdentitiesTable) {
  auto first = enqueue(request(kId1));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  auto again = enqueue(request(kId1));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 1u) << "a repeat writes nothing";
  EXPECT_EQ(again->inputs.size(), 1u);

  EXPECT_EQ(enqueue(request(kId1, "other")).error().text(), "QUEUE_INPUT_CONFLICT: 输入身份已绑定其他内容或配置");
  // The row is inserted directly because the enqueue step cannot create one with the purpose
  // "steering".
  sql(std::string("INSERT INTO session_inputs(input_id,session_id,status,draft_json,purpose) VALUES('") + kId2 +
      "','s1','pending','" + QueueDraft{kId2, "s1", "s", std::nullopt, {"/p", "e1", "m1", false, "f"}}.to_text() +
      "','steering')");
  EXPECT_EQ(enqueue(request(kId2)).error().text(), "QUEUE_INPUT_CONFLICT: 引导输入不能隐式改投队列");
  sql(std::string("INSERT INTO messages(id,session_id,role,content,created_at) VALUES('") + kId3 +
      "','s1','user','x','2024-01-01T00:00:00Z')");
  EXPECT_EQ(enqueue(request(kId3)).error().text(), "QUEUE_INPUT_CONFLICT: 输入身份已被使用");

  // Sequences come from one counter over all sessions.
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00", "t", project_.string());
  QueueRequest other = request("44444444-4444-4444-8444-444444444444");
  other.session_id = "s2";
  auto second = enqueue(other);
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto third = enqueue(request("55555555-5555-4555-8555-555555555555"));
  ASSERT_TRUE(third.ok());
  // The three inputs were queued in the order s1, s2, s1, and their numbers rise in that order
  // across both sessions. A counter kept per session could give s2 the same number as the first
  // input of s1.
  EXPECT_LT(second->inputs[0].sequence, third->inputs.back().sequence);
  EXPECT_LT(third->inputs.front().sequence, second->inputs[0].sequence);
}

TEST_F(QueueStoreTest, EditCancelAndTheirRevisions) {
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  ASSERT_TRUE(enqueue(request(kId2)).ok());
  QueueSnapshot q = queue();
  QueueDraft edited = *QueueDraft::read_json(json(input(q, kId1).draft));
  edited.content = "edited";
  // The revision checked here belongs to the input and starts at 0. The queue has its own, which
  // stands at 2 after the two enqueues and at 3 after the edit.
  auto edit = [&](QueueDraft d, std::uint64_t rev) {
    return outcome([d, rev](db::Connection& c) { return update_queue_draft(c, d, rev); });
  };
  EXPECT_EQ(edit(edited, 0), "<ok>");
  // The first edit raised the input to revision 1, so repeating it with 0 is refused although the
  // text is the same.
  EXPECT_EQ(edit(edited, 0), "QUEUE_INPUT_STALE: 输入已更新，请重新查看");
  QueueDraft reconfigured = edited;
  // An edit may change the text but not the configuration, even with the right revision. A new
  // configuration goes through confirm_queue_configuration.
  reconfigured.config.fingerprint = "other";
  EXPECT_EQ(edit(reconfigured, 1), "QUEUE_CONFIG_CHANGED: 修改正文不能隐式确认配置变化");
  q = queue();
  EXPECT_EQ(input(q, kId1).draft["content"], "edited");
  EXPECT_EQ(q.inputs[0].input_id, kId1) << "an edit keeps the place";
  EXPECT_EQ(q.revision, 3u);

  auto cancel = [&](std::string id, std::uint64_t rev) {
    return outcome([id, rev](db::Connection& c) { return cancel_queue_input(c, "s1", id, rev); });
  };
  EXPECT_EQ(cancel(kId2, 0), "<ok>");
  EXPECT_EQ(cancel(kId2, 0), "QUEUE_INPUT_STALE: 输入已更新，请重新查看");
  // The revision is compared before the status: with the old revision 0 the answer is stale, and
  // with the current 1 it is that the input can no longer be cancelled.
  EXPECT_EQ(cancel(kId2, 1), "QUEUE_INPUT_CLAIMED: 输入已开始发送或已取消");
  EXPECT_EQ(cancel(kId3, 0), "QUEUE_INPUT_NOT_FOUND");
  EXPECT_EQ(input(queue(), kId2).status, InputDelivery::cancelled);
  EXPECT_FALSE(input(queue(), kId2).unsettled);

  // Archiving blocks an edit but not a cancel, so inputs left in an archived session can still be
  // let go.
  sql("UPDATE sessions SET archived_at='2024-01-02 00:00:00' WHERE id='s1'");
  EXPECT_EQ(edit(edited, 1), "QUEUE_SESSION_UNAVAILABLE: 会话不存在或已归档");
  EXPECT_EQ(cancel(kId1, 1), "<ok>") << "a cancel in an archived session";
}

// A failed input can be cancelled like a pending one. An input that is being sent, or whose
// delivery is unknown, may have reached the agent, so cancelling it is refused, as is cancelling
// twice.
TEST_F(QueueStoreTest, AnInputNeverSentIsLetGoByCancelAndOthersPastPendingAreNot) {
  struct Case {
    const char* status;
    const char* want;
  };
  const Case cases[] = {
      {"failed", "<ok>"},
      {"dispatching", "QUEUE_INPUT_CLAIMED: 输入已开始发送或已取消"},
      {"delivery_unknown", "QUEUE_INPUT_CLAIMED: 输入已开始发送或已取消"},
      {"cancelled", "QUEUE_INPUT_CLAIMED: 输入已开始发送或已取消"},
  };
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Status and revision are set anew for each row, so the cancel that succeeds in the first row
    // does not affect the next ones.
    sql(std::string("UPDATE session_inputs SET status='") + c.status + "',revision=5 WHERE input_id='" + kId1 + "'");
    // Revision 4 is one behind the stored 5, and the stale answer comes first whatever the status
    // is.
    EXPECT_EQ(outcome([](db::Connection& conn) { return cancel_queue_input(conn, "s1", kId1, 4); }),
              "QUEUE_INPUT_STALE: 输入已更新，请重新查看");
    const std::string got = outcome([](db::Connection& conn) { return cancel_queue_input(conn, "s1", kId1, 5); });
    EXPECT_EQ(got, c.want);
    if (got == "<ok>") EXPECT_EQ(input(queue(), kId1).status, InputDelivery::cancelled);
  }
}

// The revision counts the steps that change something: pause 1, resume 2, enqueue 3, pause 4,
// changed reason 5, cancel 6. Pausing a paused queue and a second reason on top of
// "configuration_changed" succeed without adding to it.
TEST_F(QueueStoreTest, PauseResumeTable) {
  auto set = [&](std::uint64_t rev, bool paused) {
    return outcome([rev, paused](db::Connection& c) { return set_queue_paused(c, "s1", rev, paused); });
  };
  EXPECT_EQ(set(0, true), "<ok>");
  EXPECT_EQ(pause_state(), "1:user");
  EXPECT_EQ(set(0, false), "QUEUE_STALE: 队列状态已更新，请重新查看");
  EXPECT_EQ(set(1, true), "<ok>");
  EXPECT_EQ(queue().revision, 1u) << "pausing a paused queue writes nothing";
  EXPECT_EQ(set(1, false), "<ok>");
  EXPECT_EQ(pause_state(), "0:-");

  // "configuration_changed" replaces another reason and stays; with a pending input only the
  // confirmation resumes it, with nothing pending the plain resume does.
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  EXPECT_EQ(set(3, true), "<ok>");
  auto pause = [&](std::string reason, std::uint64_t rev) {
    return outcome([reason, rev](db::Connection& c) { return pause_queue(c, "s1", reason, rev); });
  };
  EXPECT_EQ(pause("configuration_changed", 3), "QUEUE_STALE");
  EXPECT_EQ(pause("configuration_changed", 4), "<ok>");
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  // Accepted but without effect. Had "restart" replaced the reason, a plain resume would send the
  // pending input with a configuration nobody confirmed.
  EXPECT_EQ(pause("restart", 5), "<ok>");
  EXPECT_EQ(queue().revision, 5u);
  EXPECT_EQ(set(5, false), "QUEUE_CONFIG_CHANGED: 请明确按当前配置继续");
  EXPECT_EQ(outcome([](db::Connection& c) { return cancel_queue_input(c, "s1", kId1, 0); }), "<ok>");
  EXPECT_EQ(set(6, false), "<ok>") << "nothing left to confirm";
  EXPECT_EQ(pause_state(), "0:-");
}

TEST_F(QueueStoreTest, ConfirmingTheConfigurationReplacesEveryPendingConfigAndResumes) {
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  ASSERT_TRUE(enqueue(request(kId2)).ok());
  auto confirm = [&](std::vector<std::pair<std::string, QueueConfig>> configs, std::uint64_t rev) {
    return outcome([configs, rev](db::Connection& c) { return confirm_queue_configuration(c, "s1", rev, configs); });
  };
  // Written by hand and not captured. The store step takes the configuration as given and does not
  // compute the fingerprint again.
  QueueConfig fresh{project_.string(), "e1", "m2", false, "new"};
  EXPECT_EQ(confirm({{kId1, fresh}, {kId2, fresh}}, 2), "QUEUE_STALE") << "not paused";
  ASSERT_TRUE(await(db->run([](db::Connection& c) { return pause_queue(c, "s1", "configuration_changed", 2); })).ok());
  // The list must name each pending input exactly once, in any order. A missing input, a repeated
  // one and an empty list are refused, so no input resumes with an old configuration unnoticed.
  EXPECT_EQ(confirm({{kId1, fresh}}, 3), "QUEUE_CONFIG_INPUTS_CHANGED");
  EXPECT_EQ(confirm({{kId1, fresh}, {kId1, fresh}}, 3), "QUEUE_CONFIG_INPUTS_CHANGED");
  EXPECT_EQ(confirm({}, 3), "QUEUE_CONFIG_INPUTS_CHANGED");
  EXPECT_EQ(confirm({{kId2, fresh}, {kId1, fresh}}, 3), "<ok>");
  QueueSnapshot q = queue();
  EXPECT_FALSE(q.paused);
  // Two enqueues and the pause make 3, and the confirmation adds one step for both inputs
  // together. Each input's own revision rises by one as well.
  EXPECT_EQ(q.revision, 4u);
  for (const QueuedInput& in : q.inputs) {
    EXPECT_EQ(in.revision, 1u);
    EXPECT_EQ(in.draft["config"]["modelId"], "m2");
    EXPECT_EQ(in.draft["config"]["fingerprint"], "new");
  }
}

TEST_F(QueueStoreTest, TheClaimStartsTheHeadOrPausesOnAChangedConfiguration) {
  write(project_ / "a.txt", "one");
  ASSERT_TRUE(enqueue(request(kId1, "[项目文件] a.txt\nfirst")).ok());
  ASSERT_TRUE(enqueue(request(kId2, "second")).ok());

  // The referenced file changed since queueing: paused, the head stays pending.
  write(project_ / "a.txt", "two");
  // The request is the same as the queued one; the fingerprint differs because the referenced file
  // now holds other text.
  auto changed = capture(request(kId1, "[项目文件] a.txt\nfirst"));
  ASSERT_TRUE(changed.ok());
  auto none = claim(*changed);
  ASSERT_TRUE(none.ok()) << none.error().text();
  // Pausing is no error: the claim succeeds and carries no value. A caller has to test both the
  // result and the optional inside it.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  EXPECT_EQ(input(queue(), kId1).status, InputDelivery::pending);

  // Confirmed with the current configuration, the head is claimed: message, run, dispatching.
  auto second = capture(request(kId2, "second"));
  ASSERT_TRUE(second.ok());
  // Read after the pause, which raised the revision; the number from before the claim would be
  // refused as stale.
  const std::uint64_t rev = queue().revision;
  auto confirmed = await(db->run([c1 = *changed, c2 = *second, rev](db::Connection& c) {
    return confirm_queue_configuration(c, "s1", rev, {{kId1, c1}, {kId2, c2}});
  }));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().text();
  // The revision is checked before the configuration. An empty configuration with an old revision
  // is refused as stale and does not pause the queue.
  EXPECT_EQ(outcome([](db::Connection& c) { return claim_queue_head(c, "s1", QueueConfig{}, 0); }), "QUEUE_STALE");
  auto claimed = claim(*changed);
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  ASSERT_TRUE(claimed->has_value());
  // Unwraps the result and then the optional. The reference is valid as long as claimed is.
  const QueueClaim& c = **claimed;
  // The message takes over the input's id. This is why an enqueue refuses an id that a message
  // already has.
  EXPECT_EQ(c.message.id, kId1);
  EXPECT_EQ(c.run.input_id, kId1);
  EXPECT_EQ(c.run.phase, RunPhase::preparing);
  EXPECT_EQ(c.input.status, InputDelivery::dispatching);
  EXPECT_EQ(c.input.run_id, c.run.run_id);
  EXPECT_EQ(sql_i64(std::string("SELECT COUNT(*) FROM messages WHERE id='") + kId1 + "'"), 1);

  // While the head is on its way the next input waits.
  auto next = claim(*second);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_EQ(input(queue(), kId2).status, InputDelivery::pending);
}

// The runtime fingerprint of the enabled extensions is part of the capture: an input queued
// before an enabled skill's folder changed is paused at delivery; disabling the skill is a
// change too.
TEST_F(QueueStoreTest, AnInputQueuedBeforeASkillChangeIsPausedAtDelivery) {
  const std::filesystem::path skill = std::filesystem::canonical(dir.path()) / "skills" / "pdf";
  write(skill / "SKILL.md", "---\nname: pdf\ndescription: d\n---\n");
  // The row points at the folder on disk, so the capture follows the folder's content and not just
  // the row.
  sql("INSERT INTO extension_resources(id,kind,source,name,storage_path,enabled) VALUES "
      "('pdf','skill','local','pdf','" + skill.string() + "',1)");
  ASSERT_TRUE(enqueue(request(kId1, "first")).ok());
  const std::string queued = fingerprint(request(kId1, "first"));
  EXPECT_EQ(fingerprint(request(kId1, "first")), queued) << "nothing changed";

  // A file is added and SKILL.md stays as it was, so a capture that looked at SKILL.md alone would
  // not notice the change.
  write(skill / "reference.md", "more");
  auto changed = capture(request(kId1, "first"));
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  EXPECT_NE(changed->fingerprint, queued);
  auto none = claim(*changed);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  EXPECT_EQ(input(queue(), kId1).status, InputDelivery::pending);

  sql("UPDATE extension_resources SET enabled=0");
  // Compared with the fingerprint taken after the edit, so the difference comes from disabling the
  // skill and not from the added file.
  EXPECT_NE(fingerprint(request(kId1, "first")), changed->fingerprint);
}

// Follows one input from claim to delivery: the run gets a leg and with it a lease, the next step
// marks the prompt as sent, and after that an acknowledgement counts. The lease must name the
// current leg, since a late answer from a replaced one must not settle the input.
TEST_F(QueueStoreTest, AcknowledgementTable) {
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  auto fresh = capture(request(kId1));
  auto claimed = claim(*fresh);
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  RunCheckpoint run = (*claimed)->run;
  auto ack = [&](const run_store::RunLease& lease, const std::string& id) {
    // The return type is spelled out because the lambda returns an error in one place and a number
    // in the other. Both numbers end up as "<ok>", so the checks below read the queue to see
    // whether anything changed.
    return outcome([lease, id](db::Connection& c) -> Result<int> {
      auto r = acknowledge_queue_input(c, lease, "s1", id);
      if (!r) return std::move(r).error();
      return r->has_value() ? 1 : 0;
    });
  };
  run_store::RunStore store(db);
  auto legged = await(run_store::dispatch_run_leg(store, run.run_id, run.revision, "7"));
  ASSERT_TRUE(legged.ok()) << legged.error().text();
  run_store::RunLease lease = lease_of(*legged);
  EXPECT_EQ(ack(lease, kId1), "QUEUE_ACK_NOT_DISPATCHED") << "before the prompt went out";
  ASSERT_TRUE(await(run_store::advance_run_step(store, lease)).ok());
  EXPECT_TRUE(input(queue(), kId1).dispatched) << "the leg's dispatch reaches the input";
  // Differs from the valid lease in the leg alone, which is enough to be refused.
  run_store::RunLease stale = lease;
  stale.leg_id = "other";
  EXPECT_EQ(ack(stale, kId1), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
  EXPECT_EQ(ack(lease, "99999999-9999-4999-8999-999999999999"), "<ok>") << "not a queue input: nothing";
  const std::uint64_t before = queue().revision;
  EXPECT_EQ(ack(lease, kId1), "<ok>");
  EXPECT_EQ(input(queue(), kId1).status, InputDelivery::delivered);
  EXPECT_EQ(ack(lease, kId1), "<ok>");
  // The first acknowledgement raises the revision by one; the second finds the input delivered and
  // writes nothing, so a repeated answer is harmless.
  EXPECT_EQ(queue().revision, before + 1) << "a repeat changes nothing";
  EXPECT_TRUE(input(queue(), kId1).unsettled) << "delivered, its run still open";
}

TEST_F(QueueStoreTest, ReviewAndListingsTable) {
  ASSERT_TRUE(enqueue(request(kId1)).ok());
  insert([] {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-r1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = RunPhase::running;
    return r;
  }());
  // Sets up an input that may or may not have arrived: it was sent under run r1, and the outcome
  // is unknown.
  sql(std::string("UPDATE session_inputs SET status='delivery_unknown',run_id='r1',dispatched=1 WHERE input_id='") +
      kId1 + "'");
  auto review = [&](std::uint64_t rev) {
    return outcome([rev](db::Connection& c) { return review_queue_delivery(c, "s1", kId1, rev); });
  };
  // The revision is looked at first. With the right one, the run that is still open is the next
  // obstacle, because its recovery has to end before the delivery can be marked as reviewed.
  EXPECT_EQ(review(5), "QUEUE_INPUT_STALE");
  EXPECT_EQ(review(0), "QUEUE_RUN_RECOVERY_REQUIRED: 请先结束原执行的恢复核对");
  // The phase is stored in a column and again inside the checkpoint JSON. Both are set, so the two
  // copies agree for whichever one is read.
  sql("UPDATE session_run_checkpoints SET phase='closed', checkpoint_json=json_set(checkpoint_json,'$.phase','closed') "
      "WHERE run_id='r1'");
  EXPECT_EQ(review(0), "<ok>");
  EXPECT_EQ(review(1), "<ok>");
  EXPECT_EQ(queue().revision, 2u) << "a repeated review writes nothing";
  EXPECT_TRUE(input(queue(), kId1).reviewed);

  // The listing of all queues: paused or unsettled, never archived.
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:01", "t", project_.string());
  add_session("s3", "2024-01-01 00:00:00", "2024-01-01 00:00:02", "t", project_.string());
  sql("UPDATE sessions SET queue_paused=1,queue_pause_reason='user' WHERE id='s3'");
  QueueRequest two = request(kId2);
  two.session_id = "s2";
  ASSERT_TRUE(enqueue(two).ok());
  auto listed = await(db->run([](db::Connection& c) { return list_queue_snapshots(c); }));
  ASSERT_TRUE(listed.ok());
  std::set<std::string> ids;
  for (const auto& q : *listed) ids.insert(q.session_id);
  // Session s1 is missing because its input was reviewed and its run is closed, so nothing is open
  // there. Session s2 has a pending input, and s3 is listed for being paused although it has no
  // input.
  EXPECT_EQ(ids, (std::set<std::string>{"s2", "s3"}));
  auto selected = await(db->run([](db::Connection& c) { return list_dispatchable_sessions(c); }));
  ASSERT_TRUE(selected.ok());
  // Sending needs a pending input in a queue that is not paused, which leaves s2.
  EXPECT_EQ(*selected, (std::vector<std::string>{"s2"}));
  sql("UPDATE sessions SET archived_at='2024-01-03 00:00:00' WHERE id='s3'");
  listed = await(db->run([](db::Connection& c) { return list_queue_snapshots(c); }));
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace corvane::services::session_queue
