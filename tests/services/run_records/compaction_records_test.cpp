// The compaction records: their JSON forms, the notification reader and the merge rules.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json_strict.h"
#include "services/run_records/compaction_records.h"
#include "services/run_records/run_row.h"

namespace corvane::services::compaction {
namespace {

using nlohmann::json;
using Kind = CompactionEventKind::Kind;

// The identity fields are fixed, so observations built here belong to one operation unless a test
// changes more. The time takes its last digit from seq % 10: sequence 5 gives 00:00:05, but 10
// would wrap back to 00:00:00, so order must be judged by seq and not by observed_at.
CompactionObservation obs(Kind kind, std::uint64_t seq, CompactionMode mode = CompactionMode::automatic) {
  CompactionObservation o;
  o.event.kind = kind;
  o.operation_id = "op1";
  o.session_id = "s1";
  o.instance_id = "7";
  o.observed_at = "2024-01-01T00:00:0" + std::to_string(seq % 10) + "+00:00";
  o.run_id = "r1";
  o.generation = 1;
  o.source_sequence = seq;
  o.mode = mode;
  return o;
}

std::string error_of(const Result<bool>& r) { return r ? std::string() : r.error().text(); }

TEST(CompactionRecords, OperationJsonForms) {
  CompactionOperation op;
  op.operation_id = "op1";
  op.session_id = "s1";
  op.instance_id = "7";
  op.generation = 2;
  op.source_sequence = 3;
  op.revision = 1;
  op.observed_at = "t";
  // Unset optional values are written as null, with one exception: failureReason is left out
  // altogether, and comes last once it is set.
  EXPECT_EQ(op.to_json_text(),
            R"({"operationId":"op1","sessionId":"s1","instanceId":"7","runId":null,"generation":2,)"
            R"("sourceSequence":3,"revision":1,"mode":"auto","status":"unknown","installation":"pending",)"
            R"("startedAt":null,"observedAt":"t","beforeTokens":null,"afterTokens":null,"fenced":false,)"
            R"("protocolAnomaly":false})");
  op.failure_reason = "boom";
  const std::string text = op.to_json_text();
  EXPECT_TRUE(text.ends_with(R"("protocolAnomaly":false,"failureReason":"boom"})")) << text;
  auto back = CompactionOperation::from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, op);

  // The positional form: all 17 values, none left off.
  json array = json::array();
  // ordered_json keeps the members as they were written, and the positional reader goes by that
  // order; a plain json object would sort them by key. Dumping and parsing a value again turns it
  // into the plain json type the array holds.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) array.push_back(json::parse(v.dump()));
  auto positional = CompactionOperation::read_json(array);
  ASSERT_TRUE(positional.ok()) << positional.error().text();
  EXPECT_EQ(*positional, op);
  // The dropped value is failureReason. The object form may leave it out, as a row below shows,
  // but a 16-value array is refused instead of being filled with a default.
  array.erase(array.size() - 1);
  EXPECT_FALSE(CompactionOperation::read_json(array).ok());

  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const json base = json::parse(text);
  auto with = [&](const char* key, json v) {
    json j = base;
    j[key] = std::move(v);
    return j.dump();
  };
  auto without = [&](const char* key) {
    json j = base;
    j.erase(key);
    return j.dump();
  };
  // The nullable values tried here may be missing, but the two flags may not, even when they are
  // false. Enum texts are matched by case, and counters take whole, non-negative JSON numbers:
  // 1.5, -1 and the string "3" are refused, not converted.
  for (const Case& c : std::vector<Case>{
           {"unknown key ignored", with("extra", 1), true},
           {"no runId", without("runId"), true},
           {"no startedAt", without("startedAt"), true},
           {"no tokens", without("beforeTokens"), true},
           {"no failureReason", without("failureReason"), true},
           {"no fenced", without("fenced"), false},
           {"no protocolAnomaly", without("protocolAnomaly"), false},
           {"capital mode", with("mode", "Auto"), false},
           {"negative generation", with("generation", -1), false},
           {"fractional revision", with("revision", 1.5), false},
           {"string counter", with("sourceSequence", "3"), false},
           {"null required", with("observedAt", nullptr), false},
           {"unknown status", with("status", "done"), false},
       }) {
    EXPECT_EQ(CompactionOperation::from_json_text(c.json).ok(), c.ok) << c.name;
  }
  EXPECT_FALSE(CompactionOperation::from_json_text(R"({"operationId":"a","operationId":"b"})").ok());
}

TEST(CompactionRecords, MaintenanceJsonForms) {
  CompactionMaintenance m;
  m.operation_id = "op1";
  m.session_id = "s1";
  m.revision = 1;
  m.request_fingerprint = "f";
  // Two writing rules meet here: instanceId, windowsJobName and error appear as null when unset,
  // while unixProcessGroup and contextTransition are left out.
  EXPECT_EQ(m.to_json_text(),
            R"({"operationId":"op1","sessionId":"s1","revision":1,"requestFingerprint":"f","instanceId":null,)"
            R"("windowsJobName":null,"dispatched":false,"requestEnded":false,"closed":false,)"
            R"("recoveryPending":false,"error":null})");
  m.unix_process_group = run_store::UnixProcessGroup{42, "b", 9};
  ContextTransition t;
  t.source = {"e1", "m1", 200000, std::string(64, 'a')};
  t.target = {"e1", "m2", 100000, std::string(64, 'b')};
  t.native_session_id = "n1";
  m.context_transition = t;
  auto back = CompactionMaintenance::from_json_text(m.to_json_text());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  json base = json::parse(m.to_json_text());
  // Unlike CompactionOperation, this record refuses a member it does not know. The message is
  // searched, not compared whole, so the test does not fix the text around the field's name.
  json extra = base;
  extra["more"] = 1;
  EXPECT_NE(CompactionMaintenance::read_json(extra).error().text().find("unknown field `more`"), std::string::npos);
  json no_pending = base;
  no_pending.erase("recoveryPending");
  EXPECT_EQ(CompactionMaintenance::read_json(no_pending).error().text(), "missing field `recoveryPending`");
  json lean = base;
  for (const char* k : {"unixProcessGroup", "contextTransition", "instanceId", "windowsJobName", "error"}) lean.erase(k);
  EXPECT_TRUE(CompactionMaintenance::read_json(lean).ok());
}

TEST(CompactionRecords, EventAndNotificationReaders) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Strictness depends on the kind: started puts up with an extra key, failed does not. A fence
  // must carry verified_skip as a real boolean, whereas a failure's reason and a boundary's counts
  // may be missing. In the array form the length must fit the kind: boundary with one count is
  // refused, and so is succeeded with a value after it.
  for (const Case& c : std::vector<Case>{
           {"started with extra key", R"({"kind":"started","x":1})", true},
           {"failed without reason", R"({"kind":"failed"})", true},
           {"failed null reason", R"({"kind":"failed","reason":null})", true},
           {"failed with extra key", R"({"kind":"failed","reason":"r","x":1})", false},
           {"fence without verified_skip", R"({"kind":"fence"})", false},
           {"fence with string skip", R"({"kind":"fence","verified_skip":"true"})", false},
           {"boundary without counts", R"({"kind":"boundary"})", true},
           {"boundary negative", R"({"kind":"boundary","before_tokens":-1})", false},
           {"capital kind", R"({"kind":"Started"})", false},
           {"no kind", R"({"reason":"r"})", false},
           {"array boundary one count", R"(["boundary",1])", false},
           {"array succeeded", R"(["succeeded"])", true},
           {"array succeeded extra", R"(["succeeded",1])", false},
           {"array fence", R"(["fence",true])", true},
       }) {
    auto v = parse_json_strict(c.json);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(CompactionEventKind::read_json(*v).ok(), c.ok) << c.name;
  }

  struct TextCase {
    const char* name;
    std::string json;
    bool ok;
  };
  const std::string base =
      R"("operationId":"op","generation":0,"mode":"manual","sourceSequence":0,"observedAt":"t","event":{"kind":"started"})";
  // Counters of 0 pass this reader; from_observation is what refuses a sequence of 0. continues
  // may be absent but not null. In the array form the eighth place, the anomaly, must be there
  // even as null, and the ninth, continues, may be left off: seven values are refused, eight are
  // read, ten are too many.
  for (const TextCase& c : std::vector<TextCase>{
           {"zero counters read", "{\"v\":1," + base + "}", true},
           {"continues null", "{\"v\":1," + base + ",\"continues\":null}", false},
           {"v 256", "{\"v\":256," + base + "}", false},
           {"extra key", "{\"v\":1," + base + ",\"x\":1}", false},
           {"positional without continues", R"([1,"op",1,"auto",1,"t",["started"],null])", true},
           {"positional without anomaly", R"([1,"op",1,"auto",1,"t",["started"]])", false},
           {"positional too long", R"([1,"op",1,"auto",1,"t",["started"],null,false,1])", false},
       }) {
    auto v = parse_json_strict(c.json);
    ASSERT_TRUE(v.ok()) << c.name;
    auto read = CompactionNotification::read_json(*v);
    EXPECT_EQ(read.ok(), c.ok) << c.name << (read ? "" : ": " + read.error().text());
    if (read) EXPECT_FALSE(read->continues) << c.name;
  }
}

// Folding a sequence of observations into one record.
TEST(CompactionRecords, MergeRules) {
  struct Step {
    Kind kind;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::uint64_t> before = std::nullopt;
    bool skip = false;
  };
  // status and installation are folded separately: a boundary sets installed and leaves status
  // unknown, while a success sets status and leaves installation pending.
  struct Case {
    const char* name;
    CompactionMode mode;
    std::vector<Step> steps;
    CompactionStatus status;
    CompactionInstallation installation;
    bool fenced;
    bool anomaly;
    std::optional<std::string> reason = std::nullopt;
    std::optional<std::uint64_t> before = std::nullopt;
  };
  using S = CompactionStatus;
  using I = CompactionInstallation;
  const auto manual = CompactionMode::manual;
  const auto autom = CompactionMode::automatic;
  // The first outcome stands: a failure after a success keeps succeeded, yet stores its reason and
  // marks an anomaly. Two failures are no anomaly, and the second fills in the missing reason. The
  // first boundary count stays, so 100 then 50 gives 100. A verified skip yields skipped after a
  // success, but unverified after a failure or an unverified event. After a fence, a success
  // leaves status and installation alone and raises the anomaly, whereas a second fence does not.
  for (const Case& c : std::vector<Case>{
           {"manual succeeded first", manual, {{Kind::succeeded}}, S::succeeded, I::pending, false, false},
           {"succeeded then failed", autom, {{Kind::started}, {Kind::succeeded}, {Kind::failed, "r"}}, S::succeeded,
            I::pending, false, true, "r"},
           {"failed twice", autom, {{Kind::started}, {Kind::failed}, {Kind::failed, "late"}}, S::failed, I::pending,
            false, false, "late"},
           {"two boundaries", autom, {{Kind::boundary, {}, 100}, {Kind::boundary, {}, 50}}, S::unknown, I::installed,
            false, false, {}, 100},
           {"verified skip", autom, {{Kind::started}, {Kind::succeeded}, {Kind::fence, {}, {}, true}}, S::succeeded,
            I::skipped, true, false},
           {"skip after failure", autom, {{Kind::started}, {Kind::failed}, {Kind::fence, {}, {}, true}}, S::failed,
            I::unverified, true, false},
           {"skip after unverified", autom,
            {{Kind::started}, {Kind::succeeded}, {Kind::unverified}, {Kind::fence, {}, {}, true}}, S::succeeded,
            I::unverified, true, true},
           {"started then fence", autom, {{Kind::started}, {Kind::fence}}, S::unknown, I::unverified, true, false},
           {"interrupted after success", autom, {{Kind::started}, {Kind::succeeded}, {Kind::interrupted}},
            S::succeeded, I::unverified, true, false},
           {"event after fence", autom, {{Kind::started}, {Kind::fence}, {Kind::succeeded}}, S::unknown,
            I::unverified, true, true},
           {"fence after fence", autom, {{Kind::started}, {Kind::fence}, {Kind::fence}}, S::unknown, I::unverified,
            true, false},
       }) {
    SCOPED_TRACE(c.name);
    std::uint64_t seq = 0;
    auto make = [&](const Step& s) {
      // The sequence rises before use, so the first observation has 1. Zero would be refused on
      // opening, and an unchanged number would be ignored as a repeat.
      CompactionObservation o = obs(s.kind, ++seq, c.mode);
      o.event.reason = s.reason;
      o.event.before_tokens = s.before;
      o.event.verified_skip = s.skip;
      return o;
    };
    // The first step opens the record and the others are folded into it. The row that starts with
    // succeeded has to be manual, because an automatic result with no record to join is refused as
    // uncorrelated.
    auto record = CompactionOperation::from_observation(make(c.steps[0]));
    ASSERT_TRUE(record.ok()) << record.error().text();
    EXPECT_EQ(record->revision, 1u);
    for (std::size_t i = 1; i < c.steps.size(); ++i) {
      auto changed = record->apply_observation(make(c.steps[i]));
      ASSERT_TRUE(changed.ok()) << changed.error().text();
      EXPECT_TRUE(*changed);
    }
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->installation, c.installation);
    EXPECT_EQ(record->fenced, c.fenced);
    EXPECT_EQ(record->protocol_anomaly, c.anomaly);
    EXPECT_EQ(record->failure_reason, c.reason);
    EXPECT_EQ(record->before_tokens, c.before);
    // Opening gives revision 1 and each further step adds one, so three steps end at 3. This holds
    // even for a second fence, which changes neither status nor installation.
    EXPECT_EQ(record->revision, c.steps.size());
    EXPECT_EQ(record->source_sequence, seq);
  }
}

TEST(CompactionRecords, OpeningChecksAndRefusals) {
  EXPECT_EQ(CompactionOperation::from_observation(obs(Kind::succeeded, 1)).error().text(),
            "COMPACTION_UNCORRELATED: 压缩结果缺少可信操作关联");
  CompactionObservation empty = obs(Kind::started, 0);
  EXPECT_EQ(CompactionOperation::from_observation(empty).error().text(), "COMPACTION_INVALID: 压缩事件身份不完整");
  // The correlation check comes first.
  EXPECT_EQ(CompactionOperation::from_observation(obs(Kind::failed, 0)).error().text(),
            "COMPACTION_UNCORRELATED: 压缩结果缺少可信操作关联");

  auto record = CompactionOperation::from_observation(obs(Kind::started, 5));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, CompactionStatus::running);
  EXPECT_EQ(record->started_at, record->observed_at);
  // A repeated or older event changes nothing.
  const CompactionOperation before = *record;
  // Both calls succeed with the value false, which is not an error. An equal sequence counts as a
  // repeat, and 4 is dropped although its kind is new, without raising an anomaly.
  EXPECT_FALSE(*record->apply_observation(obs(Kind::started, 5)));
  EXPECT_FALSE(*record->apply_observation(obs(Kind::succeeded, 4)));
  EXPECT_EQ(*record, before);

  // One identity part is changed at a time, and clearing run_id is a mismatch too: a missing run
  // does not stand for any run. Sequence 9 is newer than the record's 5, so the observation cannot
  // pass for a repeat.
  for (auto change : std::vector<void (*)(CompactionObservation&)>{
           [](CompactionObservation& o) { o.session_id = "s2"; },
           [](CompactionObservation& o) { o.instance_id = "8"; },
           [](CompactionObservation& o) { o.run_id.reset(); },
           [](CompactionObservation& o) { o.generation = 2; },
           [](CompactionObservation& o) { o.mode = CompactionMode::manual; },
       }) {
    CompactionObservation o = obs(Kind::succeeded, 9);
    change(o);
    EXPECT_EQ(error_of(record->apply_observation(o)), "COMPACTION_STALE: 压缩操作或实例身份不匹配");
  }

  // The last storable revision cannot rise.
  CompactionOperation full = *record;
  // This is a copy, since record is closed further down. The overflow is refused before anything
  // is written: status stays running and fenced stays false.
  full.revision = run_store::kMaxStoredRevision;
  EXPECT_EQ(error_of(full.apply_observation(obs(Kind::succeeded, 9))), "COMPACTION_REVISION_OVERFLOW");
  EXPECT_EQ(full.status, CompactionStatus::running);
  EXPECT_EQ(error_of(full.fence_interrupted()), "COMPACTION_REVISION_OVERFLOW");
  EXPECT_FALSE(full.fenced);

  // Closing as interrupted: the time is UTC with "+00:00".
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 4} + std::chrono::milliseconds(5250);
  EXPECT_TRUE(*record->fence_interrupted(at));
  EXPECT_EQ(record->status, CompactionStatus::interrupted);
  EXPECT_EQ(record->installation, CompactionInstallation::unverified);
  EXPECT_EQ(record->observed_at, "2024-03-04T00:00:05.250+00:00");
  // The refused observations above left the revision alone, so closing is the one step counted: 1
  // becomes 2. Closing a second time reports false.
  EXPECT_EQ(record->revision, before.revision + 1);
  EXPECT_FALSE(*record->fence_interrupted(at));
}

}  // namespace
}  // namespace corvane::services::compaction
