// Hand-offs on a real database file and real project folders: the reference's two JSON forms,
// the rules of a stored reference in their order, preparation from a task session's message or
// result file, the checks of the expert session's creation and of its first message, and the
// inspection and return of the hand-off after its sources changed. Artifacts are registered
// through the artifact store, sessions with experts are created through the session creation
// of the experts area.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/json_strict.h"
#include "core/text.h"
#include "core/uuid.h"
#include "services/artifacts/artifacts.h"
#include "services/db/db_test_util.h"
#include "services/db/session_store.h"
#include "services/experts/expert_sessions.h"
#include "services/experts/expert_store.h"
#include "services/experts/handoff_checks.h"
#include "services/experts/handoff_prepare.h"
#include "services/experts/handoff_return.h"

namespace corvane::services::experts {
namespace handoffs_test {

namespace fs = std::filesystem;
using services::test::DbTest;

// The rule table below spells this same id in braces, as a URN and without hyphens, and each
// spelling has to pass as a valid hand-off id.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// n counts pieces, not bytes, so a multi-byte character is never split: repeat("汉", 400) gives 400
// characters in 1,200 bytes. With n of 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The result is compared byte for byte with what the record writer produces, so the keys must stay
// in declaration order, with no blanks and with absent options spelled out as null.
std::string reference_text(const std::string& extra_fallback = "") {
  return std::string(R"({"version":1,"handoffId":")") + kUuid +
         R"(","sourceSessionId":"s","sourceMessageId":"m","sourceArtifactId":null,"targetExpertId":"e",)"
         R"("summary":"sum","fallback":{"sourceSessionTitle":"T","sourceMessageExcerpt":"x",)"
         R"("artifactRelativePath":null,"targetExpertName":"N")" +
         extra_fallback + R"(},"createdAt":"2024-01-01T00:00:00+00:00"})";
}

// ---- the record ----------------------------------------------------------------------------

TEST(HandoffRecord, ReadsBothFormsAndWritesDeclarationOrder) {
  // Sends the text through the reader and then the writer, so one comparison covers both. The
  // "error: " prefix marks a refusal by the record reader; "bad test JSON" means the test's own
  // text did not parse and the reader was never reached.
  auto read = [](const std::string& text) -> std::string {
    auto v = parse_json_strict(text);
    if (!v) return "bad test JSON";
    auto r = read_json_record<ExpertHandoffReference>(*v);
    if (!r) return "error: " + r.error().text();
    return json_record_text(*r);
  };
  const std::string golden = reference_text();
  EXPECT_EQ(read(golden), golden);

  // Keys in another order, an unknown key, both sources left out: declaration order, the
  // unknown key dropped, both sources written as null.
  const std::string shuffled = std::string(R"({"createdAt":"c","extra":[1],"summary":"","targetExpertId":"",)") +
                               R"("fallback":{"targetExpertName":"","sourceSessionTitle":""},"sourceSessionId":"",)" +
                               R"("handoffId":"","version":0})";
  // The two optional fallback fields are missing from the input as well, and they too come back as
  // null. Empty texts and version 0 pass because reading checks only the shape; the limits and the
  // accepted version belong to validate_handoff_reference.
  EXPECT_EQ(read(shuffled),
            R"({"version":0,"handoffId":"","sourceSessionId":"","sourceMessageId":null,"sourceArtifactId":null,)"
            R"("targetExpertId":"","summary":"","fallback":{"sourceSessionTitle":"","sourceMessageExcerpt":null,)"
            R"("artifactRelativePath":null,"targetExpertName":""},"createdAt":"c"})");

  // The positional forms: nine elements (sources null) with a four-element fallback.
  EXPECT_EQ(read(R"([1,"h","s",null,null,"e","sum",["T",null,"a.md","N"],"c"])"),
            R"({"version":1,"handoffId":"h","sourceSessionId":"s","sourceMessageId":null,"sourceArtifactId":null,)"
            R"("targetExpertId":"e","summary":"sum","fallback":{"sourceSessionTitle":"T","sourceMessageExcerpt":null,)"
            R"("artifactRelativePath":"a.md","targetExpertName":"N"},"createdAt":"c"})");

  // Each row breaks one thing in an otherwise readable text. The positional rows keep all the
  // other elements in place, so the error can only come from the element that was changed or left
  // out.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // a part of the error
  } cases[] = {
      {"version first of the missing", R"({"sourceSessionId":"s"})", "missing field `version`"},
      {"version 256", R"([256,"h","s",null,null,"e","s",["T",null,null,"N"],"c"])", "invalid value"},
      {"version -1", R"([-1,"h","s",null,null,"e","s",["T",null,null,"N"],"c"])", "invalid value"},
      {"version 1.0", R"([1.0,"h","s",null,null,"e","s",["T",null,null,"N"],"c"])", "invalid type"},
      {"a three-element fallback", R"([1,"h","s",null,null,"e","s",["T",null,"N"],"c"])",
       "struct ExpertHandoffFallback with 4 elements"},
      {"an eight-element reference", R"([1,"h","s",null,null,"e","s",["T",null,null,"N"]])",
       "struct ExpertHandoffReference with 9 elements"},
      {"fallback null", R"([1,"h","s",null,null,"e","s",null,"c"])", "invalid type"},
      {"a fallback without its name", R"([1,"h","s",null,null,"e","s",{"sourceSessionTitle":"T"},"c"])",
       "missing field `targetExpertName`"},
      {"a number for a text", R"([1,7,"s",null,null,"e","s",["T",null,null,"N"],"c"])", "invalid type"},
      {"a text", R"("ref")", "struct ExpertHandoffReference"},
  };
  for (const Case& c : cases) {
    const std::string got = read(c.text);
    // Both halves are needed: the prefix shows that the reader refused the record, and the search
    // accepts the expected words anywhere in the message without fixing the rest of its wording.
    EXPECT_TRUE(got.starts_with("error: ") && got.find(c.want) != std::string::npos)
        << c.name << ": " << got;
  }
  // The first 12 characters are exactly {"version":0 and, on the next line, the first 14 are
  // {"version":255. With the refused -1 and 256 above, they pin the version's range to 0 through
  // 255 at both ends.
  EXPECT_EQ(read(R"([0,"h","s",null,null,"e","s",["T",null,null,"N"],"c"])").substr(0, 12), R"({"version":0)");
  EXPECT_EQ(read(R"([255,"h","s",null,null,"e","s",["T",null,null,"N"],"c"])").substr(0, 14), R"({"version":255)");

  // Unlike read, this hands back the Result itself, so the checks below can look at success and at
  // the error text separately.
  auto block = [](const std::string& text) {
    auto v = parse_json_strict(text);
    return v ? read_json_record<ExpertHandoffBlock>(*v) : Result<ExpertHandoffBlock>(Error::plain("bad"));
  };
  // The record reader does not compare the type. Picking out hand-off blocks by their type is the
  // work of parse_handoff_references, tested next.
  EXPECT_TRUE(block(R"({"type":"Other","reference":)" + golden + "}").ok()) << "any type reads as a block";
  // A fault inside the nested reference fails the whole block, and its text still names the
  // missing field.
  EXPECT_NE(block(R"({"type":"expert_handoff","reference":{}})").error().text().find("missing field"),
            std::string::npos);
  EXPECT_NE(block(R"(["expert_handoff"])").error().text().find("struct ExpertHandoffBlock with 2 elements"),
            std::string::npos);
}

TEST(HandoffRecord, MessageBlocksCarryAtMostOneReference) {
  const std::string ref = reference_text();
  // An empty string stands for a message without any blocks value, which differs from the text
  // "null", a blocks value that is JSON null. The answer is the reference's id, "none", or the
  // error text, so one string comparison covers all three outcomes.
  auto parse = [](const std::string& blocks) -> std::string {
    std::optional<nlohmann::json> v;
    if (!blocks.empty()) v = parse_json_strict(blocks).value();
    auto r = parse_handoff_references(v);
    if (!r) return r.error().text();
    return *r ? (*r)->handoff_id : "none";
  };
  // The rows draw the line between ignored and refused. A lone hand-off object outside an array is
  // an error, while any other lone value counts as no reference. The type is compared with its
  // case, so "Expert_Handoff" is passed over even though its reference is the number 1. A hand-off
  // nested inside another block is not searched for.
  struct Case {
    std::string blocks, want;
  } cases[] = {
      {"", "none"},
      {"null", "none"},
      {R"("text")", "none"},
      {R"({"type":"image"})", "none"},
      {R"({"type":"expert_handoff","reference":)" + ref + "}", "Expert 交接引用必须位于消息 blocks 数组中"},
      {R"([{"type":"Expert_Handoff","reference":1}])", "none"},
      {R"([{"type":"text"},{"type":"expert_handoff","reference":)" + ref + "}]", kUuid},
      {R"([{"type":"expert_handoff","reference":)" + ref + R"(},{"type":"expert_handoff","reference":)" + ref + "}]",
       "一条消息只能包含一个 Expert 交接引用"},
      {R"([{"type":"expert_handoff","reference":{"version":1}}])", "Expert 交接引用格式无效"},
      {R"([{"type":"expert_handoff"}])", "Expert 交接引用格式无效"},
      {R"([{"wrap":{"type":"expert_handoff"}}])", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.blocks), c.want) << c.blocks;
}

// Most rows change one thing in a valid reference. The rows that break several rules at once are
// the ones that fix the order: the version is judged before everything else, and the texts are
// judged before a missing source.
TEST(HandoffRecord, ReferenceRulesInTheirOrder) {
  // Each bounded text sits exactly on its limit: summary 400, session title 200, expert name 128,
  // excerpt 500, all counted in characters. One character more therefore crosses a single limit.
  // The message is the only source, so resetting it leaves the reference with none.
  auto base = [] {
    ExpertHandoffReference r;
    r.version = 1;
    r.handoff_id = kUuid;
    r.source_session_id = "s";
    r.source_message_id = "m";
    r.target_expert_id = "e";
    r.summary = repeat("汉", 400);
    r.fallback.source_session_title = repeat("t", 200);
    r.fallback.target_expert_name = repeat("名", 128);
    r.fallback.source_message_excerpt = repeat("x", 500);
    return r;
  };
  auto check = [](const ExpertHandoffReference& r) {
    Status s = validate_handoff_reference(r);
    return s ? std::string("ok") : s.error().text();
  };
  EXPECT_EQ(check(base()), "ok") << "every limit exactly reached (400 Chinese characters are 1,200 bytes)";
  // The change is a function rather than a finished record, so a row states only its difference
  // from base().
  struct Case {
    const char* name;
    std::function<void(ExpertHandoffReference&)> change;
    std::string want;
  } cases[] = {
      {"version 2 and everything else broken",
       [](auto& r) {
         // Four rules are broken together and the version's text is expected, which shows that the
         // version is checked first. Moving that check further down would make another text win
         // here.
         r.version = 2;
         r.handoff_id = "x";
         r.summary = "";
         r.source_message_id.reset();
       },
       "不支持的 Expert 交接引用版本"},
      {"version 0", [](auto& r) { r.version = 0; }, "不支持的 Expert 交接引用版本"},
      {"not a UUID", [](auto& r) { r.handoff_id = "h"; }, "Expert 交接 ID 无效"},
      {"UUID in braces", [](auto& r) { r.handoff_id = std::string("{") + kUuid + "}"; }, "ok"},
      {"UUID as URN", [](auto& r) { r.handoff_id = std::string("urn:uuid:") + kUuid; }, "ok"},
      {"UUID simple", [](auto& r) { r.handoff_id = "67e5504410b1426f9247bb680e5fe0c8"; }, "ok"},
      {"summary 401", [](auto& r) { r.summary = repeat("汉", 401); }, "Expert 交接引用内容无效"},
      {"summary blanks", [](auto& r) { r.summary = " \u3000\t"; }, "Expert 交接引用内容无效"},
      {"blank source session", [](auto& r) { r.source_session_id = " "; }, "Expert 交接引用内容无效"},
      {"blank expert", [](auto& r) { r.target_expert_id = ""; }, "Expert 交接引用内容无效"},
      {"title 201", [](auto& r) { r.fallback.source_session_title = repeat("t", 201); }, "Expert 交接引用内容无效"},
      {"name 129", [](auto& r) { r.fallback.target_expert_name = repeat("名", 129); }, "Expert 交接引用内容无效"},
      {"excerpt 501", [](auto& r) { r.fallback.source_message_excerpt = repeat("x", 501); }, "Expert 交接引用内容无效"},
      {"no source, texts broken too",
       [](auto& r) {
         // With the source gone and the summary empty, the content error is expected rather than
         // the missing-source error, so the text rules must run before the source rule.
         r.source_message_id.reset();
         r.summary = "";
       },
       "Expert 交接引用内容无效"},
      {"no source", [](auto& r) { r.source_message_id.reset(); }, "Expert 交接引用缺少来源"},
      {"an artifact alone", [](auto& r) {
         // The artifact is named without a relative path in the fallback, and that passes. These
         // rules look at the reference alone; comparing the path with the registered artifact
         // happens when the first message is saved.
         r.source_message_id.reset();
         r.source_artifact_id = "a";
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // A new base for each row keeps one row's change from leaking into the next.
    ExpertHandoffReference r = base();
    c.change(r);
    EXPECT_EQ(check(r), c.want) << c.name;
  }
}

TEST(HandoffPrepareText, TruncationSummaryAndPrompt) {
  // A limit of 0 leaves no room even for the ellipsis, so the result is empty. A text exactly as
  // long as the limit is returned unchanged, as the next line shows.
  EXPECT_EQ(truncate_with_ellipsis("abc", 0), "");
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  // The ellipsis counts towards the limit: of four characters with a limit of 3, two are kept and
  // the third place goes to the ellipsis.
  EXPECT_EQ(truncate_with_ellipsis("汉字汉字", 3), "汉字…");
  // The input is 201 characters but 402 bytes. The result has to hold 200 characters, which a
  // count in bytes would not give.
  EXPECT_EQ(char_count(truncate_with_ellipsis(repeat("é", 201), 200)), 200u);

  // The sources are tried in a fixed order: the user's own summary, the artifact's title, the
  // first non-blank line of the message, then the default text. A blank candidate counts as
  // absent.
  auto summary = [](std::string user, std::optional<std::string> title, std::optional<std::string> text) {
    auto r = resolve_handoff_summary(user, title, text);
    return r ? *r : "error: " + r.error().text();
  };
  // The user's summary is trimmed at both ends, while a line taken from the message keeps its
  // blanks, as the case after next shows.
  EXPECT_EQ(summary("  mine \n", "title", "line"), "mine");
  EXPECT_EQ(summary(" ", "title", "line"), "title");
  EXPECT_EQ(summary(" ", "  ", " \r\n\n  second line \r\nthird"), "  second line ")
      << "a blank title falls through; the first non-blank line is taken whole, without its line end";
  EXPECT_EQ(summary("", std::nullopt, std::nullopt), kDefaultHandoffSummary);
  // A summary that is too long is refused, not shortened. Only the session title, the excerpt and
  // the prompt's copy of the message are cut.
  EXPECT_EQ(summary(repeat("a", 401), std::nullopt, std::nullopt), "error: 交接摘要不能超过 400 个字符");
  EXPECT_EQ(summary("", std::nullopt, repeat("b", 401) + "\nshort"), "error: 交接摘要不能超过 400 个字符")
      << "a derived summary has the same limit";

  // Only the texts that the prompt shows are set. There is no hand-off id and no expert, so the
  // prompt builder must not depend on a reference that has passed validation.
  ExpertHandoffReference ref;
  ref.summary = "S";
  ref.fallback.source_session_title = "T";
  // Without a message text the whole message part disappears, heading included, and without an
  // artifact path there is no project file line.
  EXPECT_EQ(build_handoff_prompt(ref, std::nullopt),
            "请处理下面这项由当前项目任务交接来的工作。完成后给出一份可直接带回原任务的明确结果。\n\n"
            "交接摘要：S\n\n来源会话：T");
  // With an artifact path and a message the parts come in a fixed order: summary, source session,
  // message, file. A blank line separates them, and line breaks inside the message are kept.
  ref.source_artifact_id = "a";
  ref.fallback.artifact_relative_path = "docs/r.md";
  EXPECT_EQ(build_handoff_prompt(ref, "body\nmore"),
            "请处理下面这项由当前项目任务交接来的工作。完成后给出一份可直接带回原任务的明确结果。\n\n"
            "交接摘要：S\n\n来源会话：T\n\n来源消息：\nbody\nmore\n\n[项目文件] docs/r.md");
}

// ---- the store -----------------------------------------------------------------------------

class Handoffs : public DbTest {
 protected:
  // Sets up two projects, a task session in each, and three experts that cover the possible
  // scopes: one of the task's own project, one global and one of the other project. The docs
  // folder has to exist before write is called, because opening a file for writing does not create
  // folders.
  void SetUp() override {
    DbTest::SetUp();
    project = fs::path(dir.path()) / "proj";
    other = fs::path(dir.path()) / "other";
    fs::create_directories(project / "docs");
    fs::create_directories(other);
    write("docs/result.md", "# result\n");
    write("docs/draft.md", "# draft\n");
    add_session("task", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "任务会话", project.string());
    add_session("elsewhere", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "别处", other.string());
    // The leading blank lines, the second line and the trailing blanks let the tests tell two
    // results apart: the excerpt is the trimmed text with both lines, while a derived summary is
    // only the first non-blank line.
    add_message("task", "ask", "user", "  \n\n请看这里\n第二行  ");
    add_message("task", "answer", "assistant", "回答");
    // A system message is kept in the same session so that the refusal of its role can be told
    // apart from the refusal of a message that belongs elsewhere.
    add_message("task", "sys", "system", "notice");
    expert = save_expert_in(project.string(), "评审专家");
    // An empty project path makes the expert global, which lets it serve as a target from any
    // project; preparation with it succeeds below.
    global = save_expert_in("", "全局专家");
    foreign = save_expert_in(other.string(), "别处专家");
  }

  // The path is relative to the project folder and existing content is replaced. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next step reads
  // it.
  void write(const std::string& rel, const std::string& text) { std::ofstream(project / rel) << text; }

  // Inserts the row directly instead of going through save_message, so the checks on hand-off
  // blocks do not run. That lets a test plant blocks that a normal save would refuse.
  void add_message(const std::string& session, const std::string& id, const std::string& role,
                   const std::string& content, std::optional<nlohmann::json> blocks = std::nullopt) {
    Message m;
    m.id = id;
    m.session_id = session;
    m.role = role;
    m.content = content;
    // The counter turns into minutes and seconds after 09:00, so later inserts get later times: 5
    // gives 09:00:05 and 61 gives 09:01:01. The zero padding keeps the text order equal to the
    // time order.
    const int n = seq++;
    auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    m.created_at = "2024-05-01T09:" + two(n / 60) + ":" + two(n % 60) + "Z";
    m.blocks = std::move(blocks);
    Status s = await(db->run([m](db::Connection& c) { return db::insert_message(c, m); }));
    // A failed ASSERT only leaves this helper; the test that called it carries on.
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty id is returned.
  std::string save_expert_in(const std::string& project_path, const std::string& name) {
    ExpertProfile p;
    p.project_path = project_path;
    p.name = name;
    auto saved = await(save_expert(*db, rt, std::move(p)));
    EXPECT_TRUE(saved.ok()) << saved.error().text();
    return saved.ok() ? saved->id : "";
  }

  artifacts::ArtifactServices services() { return {db, &rt, nullptr}; }

  // Registration takes two steps: the first builds the registration from the file, the second
  // writes it and yields the id. Tests that need an unreadable artifact register the file while it
  // exists and remove it afterwards.
  std::string register_file(const std::string& session, const std::string& rel, const std::string& title,
                            artifacts::ArtifactRole role = artifacts::ArtifactRole::result) {
    auto reg = await(artifacts::register_artifact(services(), session, std::nullopt, rel, title, role));
    EXPECT_TRUE(reg.ok()) << reg.error().text();
    if (!reg) return "";
    auto stored = await(artifacts::store_artifact_registration(services(), std::move(*reg)));
    EXPECT_TRUE(stored.ok()) << stored.error().text();
    return stored.ok() ? stored->row.id : "";
  }

  // An empty summary asks preparation to derive one from the sources, so the tests of the derived
  // text simply leave it out.
  Result<ExpertHandoffDraft> prepare(std::optional<std::string> message, std::optional<std::string> artifact,
                                     std::string expert_id, std::string summary = "",
                                     std::string session = "task") {
    return await(prepare_handoff(services(), {session, message, artifact, expert_id, summary}));
  }
  std::string prepare_error(std::optional<std::string> message, std::optional<std::string> artifact,
                            std::string expert_id, std::string session = "task") {
    auto r = prepare(message, artifact, expert_id, "", session);
    return r ? "ok" : r.error().text();
  }

  // The expert and the project are passed separately from the reference, so a test can make them
  // disagree with it or leave them out.
  Result<Session> create_expert_session(const ExpertHandoffReference& ref, std::optional<std::string> expert_id,
                                        std::optional<std::string> project_path) {
    SessionCreateRequest req;
    req.title = "专家会话";
    req.project_path = std::move(project_path);
    req.expert_id = std::move(expert_id);
    req.handoff = ref;
    return await(create_session(*db, rt, std::move(req)));
  }

  // The first message of the expert session: the prompt with the block, as the window saves it.
  Message first_message(const std::string& session, const ExpertHandoffDraft& d, const std::string& id = "first") {
    Message m;
    m.id = id;
    m.session_id = session;
    m.role = "user";
    m.content = d.prompt;
    // Later than the times add_message hands out, which start at 09:00:00 and go up one second at
    // a time.
    m.created_at = "2024-05-01T10:00:00Z";
    // The brace levels matter: the outer pair lists the array's elements and the next pair is one
    // object made of two key and value pairs. With one level less, nlohmann would build an array
    // of two small arrays instead of one block. The reference passes through its own written form,
    // so the block has the keys and nulls of a real one.
    m.blocks = nlohmann::json::array(
        {{{"type", "expert_handoff"}, {"reference", parse_json_strict(json_record_text(d.reference)).value()}}});
    return m;
  }
  // Three outcomes share one string: the refusal's text, "saved" for a new row, and "repeat" when
  // the save succeeded but the message was already there.
  std::string save(const Message& m) {
    auto r = await(save_message(*db, m));
    if (!r) return r.error().text();
    return *r ? "saved" : "repeat";
  }

  // A whole road: prepared from the task's "answer", the expert session created and its first
  // message saved.
  struct Road {
    // Kept so that a test can reach the hand-off id and the reference after the road has been
    // walked.
    ExpertHandoffDraft draft;
    std::string session;
  };
  // By default the source is the message "answer" alone. Passing an artifact adds a second source,
  // and passing nullopt as the message as well leaves the artifact as the only one.
  Road road(std::optional<std::string> artifact = std::nullopt, std::optional<std::string> message = "answer") {
    auto d = prepare(message, artifact, expert, "检查一下");
    EXPECT_TRUE(d.ok()) << d.error().text();
    auto s = create_expert_session(d->reference, expert, project.string());
    EXPECT_TRUE(s.ok()) << s.error().text();
    // The session's id in the message id keeps several roads in one test apart, and lets a test
    // name the saved user message later.
    EXPECT_EQ(save(first_message(s->id, *d, "first-" + s->id)), "saved");
    return {*d, s->id};
  }

  // Cuts off everything before the availability fields, because the reference in front of them
  // holds a new id and time on each run. The search includes the comma and the +1 steps over it,
  // so the expected texts begin with "sourceAvailable" and end with a closing brace that has no
  // partner.
  std::string inspect(const Road& r) {
    auto i = await(inspect_handoff(services(), r.session, r.draft.reference.handoff_id));
    if (!i) return "error: " + i.error().text();
    std::string out = json_record_text(*i);
    return out.substr(out.find(R"(,"sourceAvailable")") + 1);
  }
  // Only the draft's text is returned; the session it goes back to is checked separately where it
  // matters.
  std::string back(const std::string& session, const std::string& handoff_id, std::optional<std::string> message,
                   std::optional<std::string> artifact) {
    auto r = await(resolve_handoff_return(services(), {session, handoff_id, message, artifact}));
    return r ? r->draft_text : "error: " + r.error().text();
  }

  // Shared by add_message for its times and by the save test for its message ids, so neither
  // repeats within a test.
  int seq = 0;
  fs::path project, other;
  // Ids of the saved experts, not their names.
  std::string expert, global, foreign;
};

TEST_F(Handoffs, PreparationBuildsTheReferenceAndPromptFromTheSources) {
  const std::string result = register_file("task", "docs/result.md", "结果标题");
  // Both sources are given, so the checks below show what each contributes: the artifact its title
  // and path, the message its excerpt.
  auto d = prepare("ask", result, expert);
  ASSERT_TRUE(d.ok()) << d.error().text();
  const ExpertHandoffReference& r = d->reference;
  EXPECT_EQ(r.version, 1);
  auto id = Uuid::parse(r.handoff_id);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->to_string(), r.handoff_id) << "lower-case hyphenated";
  EXPECT_EQ(r.source_session_id, "task");
  EXPECT_EQ(r.source_message_id, "ask");
  EXPECT_EQ(r.source_artifact_id, result);
  EXPECT_EQ(r.target_expert_id, expert);
  EXPECT_EQ(r.summary, "结果标题") << "no summary given: the artifact's title";
  EXPECT_EQ(r.fallback.source_session_title, "任务会话");
  EXPECT_EQ(r.fallback.target_expert_name, "评审专家");
  // Blanks are trimmed from both ends of the message, but the line break between its two lines
  // stays.
  EXPECT_EQ(r.fallback.source_message_excerpt, "请看这里\n第二行");
  EXPECT_EQ(r.fallback.artifact_relative_path, "docs/result.md");
  EXPECT_TRUE(r.created_at.ends_with("+00:00")) << r.created_at;
  EXPECT_EQ(d->prompt,
            "请处理下面这项由当前项目任务交接来的工作。完成后给出一份可直接带回原任务的明确结果。\n\n"
            "交接摘要：结果标题\n\n来源会话：任务会话\n\n来源消息：\n请看这里\n第二行\n\n[项目文件] docs/result.md");
  EXPECT_EQ(prepare("ask", std::nullopt, expert)->reference.summary, "请看这里") << "the first non-blank line";
  EXPECT_EQ(prepare("ask", std::nullopt, global)->reference.target_expert_id, global) << "a global expert fits";

  // A skill draft is a source as well; a blank title falls through to the message.
  const std::string draft = register_file("task", "docs/draft.md", "草稿", artifacts::ArtifactRole::skill_draft);
  EXPECT_TRUE(prepare(std::nullopt, draft, expert).ok());

  // Long texts are cut to the reference's limits; the prompt keeps 8,000 characters.
  add_message("task", "long", "user", repeat("长", 10000));
  // The title is written by SQL to put it one character over the reference's limit of 200.
  sql("UPDATE sessions SET title = '" + repeat("题", 201) + "' WHERE id = 'task'");
  // A summary has to be given here. The message is a single line of 10,000 characters, and a
  // summary derived from it would be refused for passing 400.
  auto cut = prepare("long", std::nullopt, expert, "s");
  ASSERT_TRUE(cut.ok()) << cut.error().text();
  // 499 characters and the ellipsis make exactly 500, the longest excerpt that validation accepts;
  // the title below comes to 199 and one, its limit of 200.
  EXPECT_EQ(*cut->reference.fallback.source_message_excerpt, repeat("长", 499) + "…");
  EXPECT_EQ(cut->reference.fallback.source_session_title, repeat("题", 199) + "…");
  // The prompt cuts the message on its own, at 7,999 characters and the ellipsis, so the expert
  // receives far more of the text than the stored excerpt holds.
  EXPECT_TRUE(cut->prompt.ends_with("来源消息：\n" + repeat("长", 7999) + "…"));
  // Writing, reading and writing again must give the same text, so the cut texts with their
  // multi-byte characters and the null artifact fields survive being stored.
  EXPECT_EQ(json_record_text(cut->reference), json_record_text(read_json_record<ExpertHandoffReference>(
                                                    parse_json_strict(json_record_text(cut->reference)).value())
                                                    .value()));

  // A message of blanks gives no excerpt and no message part.
  add_message("task", "blank", "user", " \n ");
  auto blank = prepare("blank", std::nullopt, expert);
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->reference.fallback.source_message_excerpt);
  EXPECT_EQ(blank->reference.summary, kDefaultHandoffSummary);
  EXPECT_EQ(blank->prompt.find("来源消息"), std::string::npos);
}

TEST_F(Handoffs, PreparationRefusals) {
  const std::string result = register_file("task", "docs/result.md", "T");
  std::ofstream(other / "x.md") << "x";
  // The artifact exists and its file is readable, but it belongs to the other project's session.
  // The variable holds its id; the message called "theirs" a few lines down is a separate thing.
  const std::string theirs = register_file("elsewhere", "x.md", "T");
  add_session("archived", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "a", project.string());
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = 'archived'");
  // No project path is passed, so this session exists without a project.
  add_session("loose", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "l");
  add_message("loose", "lm", "user", "x");
  add_message("elsewhere", "theirs", "user", "x");
  // Registered while the file is there and removed right after, which leaves a valid artifact row
  // pointing to nothing.
  const std::string missing = register_file("task", "docs/draft.md", "T");
  fs::remove(project / "docs/draft.md");
  // The rows also show which check comes first. The first row names neither a real expert nor a
  // real session and still gets the missing-source text. The rows for the unknown and the archived
  // session use a message that does not exist, so the session is judged before the message. An
  // empty message id counts as a given source and fails only when it is looked up.
  struct Case {
    const char* name;
    std::optional<std::string> message, artifact;
    std::string expert_id, session, want;
  } cases[] = {
      {"no source", std::nullopt, std::nullopt, "no-such-expert", "no-such-session", "请选择一条消息或一个成果作为交接来源"},
      {"an empty message id is one", "", std::nullopt, expert, "task", "来源消息不存在或不属于来源会话"},
      {"no session", "m", std::nullopt, expert, "nope", "来源会话不存在"},
      {"archived", "m", std::nullopt, expert, "archived", "来源会话已归档，无法发起交接"},
      {"another session's message", "theirs", std::nullopt, expert, "task", "来源消息不存在或不属于来源会话"},
      {"a system message", "sys", std::nullopt, expert, "task", "系统消息不能作为交接来源"},
      {"no expert", "ask", std::nullopt, "nope", "task", "专家配置不存在，请重新选择"},
      {"no project", "lm", std::nullopt, expert, "loose", "来源会话没有可用项目"},
      {"another project's expert", "ask", std::nullopt, foreign, "task", "目标专家不属于来源会话项目"},
      {"an unknown artifact", std::nullopt, theirs, expert, "task", "来源成果不可用"},
      {"a missing file", std::nullopt, missing, expert, "task", "来源成果当前不可读取"},
      {"an unknown id", std::nullopt, "nope", expert, "task", "来源成果不可用"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_error(c.message, c.artifact, c.expert_id, c.session), c.want) << c.name;
  // The artifact and the expert are sound here, so the length of the user's summary is the only
  // thing left to refuse.
  EXPECT_EQ(prepare(std::nullopt, result, expert, repeat("x", 401)).error().text(), "交接摘要不能超过 400 个字符");
  // Half a JSON object makes the stored configuration unreadable. This stays at the end because
  // the expert cannot be used after it.
  sql("UPDATE expert_profiles SET config_json = '{' WHERE id = '" + expert + "'");
  EXPECT_EQ(prepare_error("ask", std::nullopt, expert), "专家配置损坏");
}

TEST_F(Handoffs, TheExpertSessionIsCreatedOnlyForASoundHandoff) {
  auto d = prepare("answer", std::nullopt, expert);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // Returns the refusal's text or "ok", so the reference, the expert and the project can be varied
  // independently on one line each.
  auto error = [&](ExpertHandoffReference ref, std::optional<std::string> expert_id,
                   std::optional<std::string> dir) {
    auto s = create_expert_session(ref, std::move(expert_id), std::move(dir));
    return s ? std::string("ok") : s.error().text();
  };
  const auto sessions = [&] { return sql_i64("SELECT COUNT(*) FROM sessions"); };
  // Counted after preparation and before the first attempt, so the comparison further down covers
  // all the refusals in between.
  const std::int64_t before = sessions();
  ExpertHandoffReference bad_version = d->reference;
  bad_version.version = 2;
  ExpertHandoffReference gone_message = d->reference;
  gone_message.source_message_id = "nope";
  ExpertHandoffReference sys_message = d->reference;
  sys_message.source_message_id = "sys";
  // With both choices missing the project's text is expected, so the project is checked before the
  // expert. The next two lines add the project and then a mismatched expert, each reaching one
  // check further.
  EXPECT_EQ(error(d->reference, std::nullopt, std::nullopt), "Expert 交接必须选择项目");
  EXPECT_EQ(error(d->reference, std::nullopt, project.string()), "Expert 交接必须选择目标 Expert");
  EXPECT_EQ(error(d->reference, global, project.string()), "交接引用的目标 Expert 与所选 Expert 不一致");
  EXPECT_EQ(error(bad_version, expert, project.string()), "不支持的 Expert 交接引用版本");
  EXPECT_EQ(error(gone_message, expert, project.string()), "来源消息不存在或不属于来源会话");
  EXPECT_EQ(error(sys_message, expert, project.string()), "系统消息不能作为交接来源");
  // The reference and the chosen expert agree on the other project's expert, and the folder is
  // that expert's own, so nothing but the rule that source and target share a project can refuse
  // this.
  ExpertHandoffReference other_project = d->reference;
  other_project.target_expert_id = foreign;
  EXPECT_EQ(error(other_project, foreign, other.string()), "交接只能在来源会话的同一项目中创建 Expert 会话");
  EXPECT_EQ(sessions(), before) << "a refused hand-off leaves no row";

  // The same call succeeds once the archive mark is cleared, so the mark alone causes this
  // refusal.
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = 'task'");
  EXPECT_EQ(error(d->reference, expert, project.string()), "来源会话已归档");
  sql("UPDATE sessions SET archived_at = NULL WHERE id = 'task'");
  EXPECT_EQ(error(d->reference, expert, project.string() + "/."), "ok") << "the folders are compared normalised";
}

TEST_F(Handoffs, TheFirstMessageIsCheckedOnSave) {
  auto d = prepare("answer", std::nullopt, expert);
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto s = create_expert_session(d->reference, expert, project.string());
  ASSERT_TRUE(s.ok()) << s.error().text();
  const std::string es = s->id;

  // Changes only the reference inside a copy of the draft, and gives each message a new id so that
  // no row can be taken for a repeat of another.
  auto with = [&](auto change) {
    ExpertHandoffDraft copy = *d;
    change(copy.reference);
    return first_message(es, copy, "m" + std::to_string(seq++));
  };
  Message assistant = first_message(es, *d, "a1");
  assistant.role = "assistant";
  const std::string plain_id = "plain";
  // A session of the same project without an expert, to separate that refusal from the one about
  // the project.
  add_session(plain_id, "2024-05-01 08:00:00", "2024-05-01 08:00:00", "p", project.string());
  const std::string result = register_file("task", "docs/result.md", "T");
  // The row for the reference's own source saves into "task", which already holds messages. The
  // text about identical sessions is expected, so that rule comes before the one about an empty
  // session. The artifact rows cover a missing path, a wrong path and an unknown id.
  struct Case {
    const char* name;
    Message m;
    std::string want;
  } cases[] = {
      {"an assistant message", assistant, "Expert 交接引用只能保存到首条用户消息"},
      {"the reference's own source", first_message("task", *d, "self"), "来源会话和目标 Expert 会话不能相同"},
      {"a plain session", first_message(plain_id, *d, "p1"), "目标会话不是 Expert 会话"},
      {"another expert", with([&](auto& r) { r.target_expert_id = global; }), "交接引用的目标 Expert 与会话快照不一致"},
      {"a message of the wrong session",
       with([&](auto& r) { r.source_message_id = "nope"; }), "来源消息不存在或不属于来源会话"},
      {"an artifact without its path",
       with([&](auto& r) { r.source_artifact_id = result; }), "交接引用中的成果路径与已登记成果不一致"},
      {"an artifact under another path",
       with([&](auto& r) {
         r.source_artifact_id = result;
         r.fallback.artifact_relative_path = "docs/other.md";
       }),
       "交接引用中的成果路径与已登记成果不一致"},
      {"an unknown artifact",
       with([&](auto& r) {
         r.source_artifact_id = "nope";
         r.fallback.artifact_relative_path = "docs/result.md";
       }),
       "来源成果不存在或不属于当前项目"},
      {"summary 401", with([&](auto& r) { r.summary = repeat("汉", 401); }), "Expert 交接引用内容无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.m), c.want) << c.name;
  // The refused rows must leave the session empty; otherwise the sound message below would fail
  // the empty-session rule.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages WHERE session_id = '" + es + "'"), 0);

  // A sound artifact reference saves; the same message again is a repeat, before the
  // empty-session rule could refuse it; another one is refused by that rule.
  Message good = with([&](auto& r) {
    r.source_artifact_id = result;
    r.fallback.artifact_relative_path = "docs/result.md";
  });
  EXPECT_EQ(save(good), "saved");
  EXPECT_EQ(save(good), "repeat");
  EXPECT_EQ(save(first_message(es, *d, "second")), "Expert 交接引用只能保存到空会话的首条消息");

  // The two sessions' archived texts and the project rule.
  auto fresh = create_expert_session(d->reference, expert, project.string());
  ASSERT_TRUE(fresh.ok());
  // Each archive mark is cleared before the next condition is set, so each expected text has a
  // single cause. The project change is not undone, since deleting the source session comes last.
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = 'task'");
  EXPECT_EQ(save(first_message(fresh->id, *d, "f1")), "来源会话已归档");
  sql("UPDATE sessions SET archived_at = NULL WHERE id = 'task'");
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = '" + fresh->id + "'");
  EXPECT_EQ(save(first_message(fresh->id, *d, "f2")), "目标 Expert 会话已归档");
  sql("UPDATE sessions SET archived_at = NULL WHERE id = '" + fresh->id + "'");
  sql("UPDATE sessions SET project_path = '" + other.string() + "' WHERE id = 'task'");
  EXPECT_EQ(save(first_message(fresh->id, *d, "f3")), "来源会话与 Expert 会话已不在同一项目");
  sql("DELETE FROM sessions WHERE id = 'task'");
  EXPECT_EQ(save(first_message(fresh->id, *d, "f4")), "来源会话不存在");
}

TEST_F(Handoffs, InspectionReportsEachSourceAndTheFirstReason) {
  const std::string result = register_file("task", "docs/result.md", "T");
  Road r = road(result);
  EXPECT_EQ(inspect(r),
            R"("sourceAvailable":true,"sourceMessageAvailable":true,"sourceArtifactAvailable":true,"unavailableReason":null})");
  // The artifact's field is null because the reference never named one. False is kept for a source
  // that was named and can no longer be used.
  Road only_message = road();
  EXPECT_EQ(inspect(only_message),
            R"("sourceAvailable":true,"sourceMessageAvailable":true,"sourceArtifactAvailable":null,"unavailableReason":null})");
  Road only_artifact = road(result, std::nullopt);
  EXPECT_EQ(inspect(only_artifact),
            R"("sourceAvailable":true,"sourceMessageAvailable":null,"sourceArtifactAvailable":true,"unavailableReason":null})");

  // From here on the changes pile up without being undone, which shows the order of the reasons: a
  // deleted message hides the missing file, a split project hides both, and an archived source
  // session hides the split. The artifact row still names docs/result.md, so moving the file is
  // enough to lose it.
  fs::rename(project / "docs/result.md", project / "docs/moved.md");
  EXPECT_EQ(inspect(r),
            R"("sourceAvailable":true,"sourceMessageAvailable":true,"sourceArtifactAvailable":false,)"
            R"("unavailableReason":"来源成果已不可用；仍可查看交接时保存的摘要"})");
  sql("DELETE FROM messages WHERE id = 'answer'");
  EXPECT_EQ(inspect(r),
            R"("sourceAvailable":true,"sourceMessageAvailable":false,"sourceArtifactAvailable":false,)"
            R"("unavailableReason":"来源消息已不可用"})");
  // The session row still exists, but it no longer shares the expert session's project, so it
  // counts as unavailable and takes its message and artifact with it.
  sql("UPDATE sessions SET project_path = '" + other.string() + "' WHERE id = 'task'");
  EXPECT_EQ(inspect(r),
            R"("sourceAvailable":false,"sourceMessageAvailable":false,"sourceArtifactAvailable":false,)"
            R"("unavailableReason":"来源会话与 Expert 会话已不在同一项目"})");
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = 'task'");
  EXPECT_EQ(inspect(r),
            R"("sourceAvailable":false,"sourceMessageAvailable":false,"sourceArtifactAvailable":false,)"
            R"("unavailableReason":"来源会话已归档"})");
  // The road with only a message is used here, so the artifact's field stays null even when the
  // whole source session is gone.
  sql("DELETE FROM sessions WHERE id = 'task'");
  EXPECT_EQ(inspect(only_message),
            R"("sourceAvailable":false,"sourceMessageAvailable":false,"sourceArtifactAvailable":null,)"
            R"("unavailableReason":"来源会话已删除"})");

  // The expert session's own reference is the only thing that fails the command.
  std::string upper = r.draft.reference.handoff_id;
  // The upper-case spelling is the same UUID but does not match: the id is compared as text, not
  // by value.
  for (char& c : upper) c = ascii_upper(c);
  EXPECT_EQ(await(inspect_handoff(services(), r.session, upper)).error().text(), "交接引用与当前 Expert 会话不匹配");
  EXPECT_EQ(await(inspect_handoff(services(), "nope", "h")).error().text(), "Expert 会话不存在");
  // This session exists but has no message with a reference, and that gets a text of its own.
  EXPECT_EQ(await(inspect_handoff(services(), "elsewhere", "h")).error().text(), "当前 Expert 会话没有可用交接引用");
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = '" + r.session + "'");
  EXPECT_EQ(await(inspect_handoff(services(), r.session, r.draft.reference.handoff_id)).error().text(),
            "Expert 会话已归档");
}

TEST_F(Handoffs, TheWalkTakesTheFirstUserMessageThatCarriesAReference) {
  Road r = road();
  const std::string block = R"([{"type":"expert_handoff","reference":)" + json_record_text(r.draft.reference) + "}]";
  add_session("walk", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "w", project.string());
  // Copies the expert's id and snapshot from the road's session, since a session made by
  // add_session has neither and the reference's target is compared with them.
  sql("UPDATE sessions SET expert_profile_id = (SELECT expert_profile_id FROM sessions WHERE id = '" + r.session +
      "'), expert_snapshot_json = (SELECT expert_snapshot_json FROM sessions WHERE id = '" + r.session +
      "') WHERE id = 'walk'");
  // This block has no reference and would give a format error if it were read, so success below
  // proves that the assistant's message was passed over.
  add_message("walk", "w0", "assistant", "x", parse_json_strict(R"([{"type":"expert_handoff"}])").value());
  add_message("walk", "w1", "user", "no block");
  add_message("walk", "w2", "user", "x", parse_json_strict(block).value());
  EXPECT_TRUE(await(inspect_handoff(services(), "walk", r.draft.reference.handoff_id)).ok())
      << "an assistant message is not looked at, a user message without a block is skipped";
  // The first user message carries a broken reference and the second a sound one. The walk stops
  // at the first and reports it instead of searching on. This session has no expert snapshot
  // either, so the format is judged before the target expert.
  add_session("broken", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "b", project.string());
  add_message("broken", "b1", "user", "x", parse_json_strict(R"([{"type":"expert_handoff","reference":1}])").value());
  add_message("broken", "b2", "user", "x", parse_json_strict(block).value());
  EXPECT_EQ(await(inspect_handoff(services(), "broken", r.draft.reference.handoff_id)).error().text(),
            "Expert 交接引用格式无效");
  // The reference is still found, but with no snapshot there is no expert it can agree with, and
  // the mismatch is reported.
  sql("UPDATE sessions SET expert_profile_id = NULL, expert_snapshot_json = NULL WHERE id = 'walk'");
  EXPECT_EQ(await(inspect_handoff(services(), "walk", r.draft.reference.handoff_id)).error().text(),
            "交接引用的目标 Expert 与会话快照不一致");
}

TEST_F(Handoffs, TheReturnDraftAndItsRefusals) {
  Road r = road();
  const std::string id = r.draft.reference.handoff_id;
  // The blank lines and spaces around the reply are there to be trimmed; the draft below ends with
  // the bare sentence.
  add_message(r.session, "reply", "assistant", "\n\n  结论：可以合并。\n\n");
  add_message(r.session, "empty", "assistant", " \n ");
  EXPECT_EQ(back(r.session, id, "reply", std::nullopt), "[Expert 结果 · 评审专家]\n交接摘要：检查一下\n结论：可以合并。");
  // The result also names the session the draft goes back to, which is the hand-off's source and
  // not the expert session the call was made with.
  auto full = await(resolve_handoff_return(services(), {r.session, id, "reply", std::nullopt}));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->source_session.id, "task");
  EXPECT_EQ(full->source_session.title, "任务会话");

  // Registered in the expert session, because what is brought back is the expert's own output,
  // whereas the sources of a hand-off are registered in the task.
  const std::string result = register_file(r.session, "docs/result.md", "R");
  EXPECT_EQ(back(r.session, id, std::nullopt, result), "[Expert 结果 · 评审专家]\n交接摘要：检查一下\n[项目文件] docs/result.md");
  const std::string draft = register_file(r.session, "docs/draft.md", "D", artifacts::ArtifactRole::skill_draft);
  write("docs/gone.md", "x");
  const std::string gone = register_file(r.session, "docs/gone.md", "G");
  fs::remove(project / "docs/gone.md");
  // Exactly one of message and artifact must be given, so none and both get the same refusal. An
  // existing message with the wrong role or no text is told apart from an unknown one. Skill
  // drafts may start a hand-off, as the preparation test shows, but cannot be returned.
  struct Case {
    const char* name;
    std::optional<std::string> message, artifact;
    std::string want;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "请选择一条 Expert 消息或一个成果带回原任务"},
      {"both", "reply", result, "请选择一条 Expert 消息或一个成果带回原任务"},
      {"the user message", "first-" + r.session, std::nullopt, "只能带回已完成的 Expert 回复"},
      {"a blank reply", "empty", std::nullopt, "只能带回已完成的 Expert 回复"},
      {"an unknown message", "nope", std::nullopt, "Expert 结果消息不存在"},
      {"a skill draft", std::nullopt, draft, "只能带回结果成果"},
      {"an unreadable result", std::nullopt, gone, "Expert 成果当前不可读取"},
      {"an unknown artifact", std::nullopt, "nope", "Artifact is unavailable for the current project"},
  };
  for (const Case& c : cases) EXPECT_EQ(back(r.session, id, c.message, c.artifact), "error: " + c.want) << c.name;

  // The reply is still there, yet the return is refused because the hand-off's source message is
  // gone. The steps below pile up as in the inspection test: the archived session's text replaces
  // the message's, and a deleted session is reported as not existing.
  sql("DELETE FROM messages WHERE id = 'answer'");
  EXPECT_EQ(back(r.session, id, "reply", std::nullopt), "error: 来源消息已不可用");
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = 'task'");
  EXPECT_EQ(back(r.session, id, "reply", std::nullopt), "error: 来源会话已归档");
  sql("DELETE FROM sessions WHERE id = 'task'");
  EXPECT_EQ(back(r.session, id, "reply", std::nullopt), "error: 来源会话不存在");
  // The source session is already deleted at this point, so getting the expert session's text
  // shows that its own state is checked first.
  sql("UPDATE sessions SET archived_at = '2024-05-02 00:00:00' WHERE id = '" + r.session + "'");
  EXPECT_EQ(back(r.session, id, "reply", std::nullopt), "error: Expert 会话已归档");
}

}  // namespace handoffs_test
}  // namespace corvane::services::experts
