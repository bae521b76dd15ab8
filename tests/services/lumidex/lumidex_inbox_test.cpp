// The Lumidex to-do inbox against a loopback platform: the wire records and their writers, the
// generations of start and stop, the snapshot loop's pages, schedule and revision rule, the
// push channel (frames, idle limit, refusal, back-off), cancel and the window's receipts.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/hash.h"
#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/inbox.h"
#include "services/lumidex/inbox_records.h"
#include "support/lumidex_environments.h"
#include "support/mock_http_server.h"
#include "support/recording_sink.h"
#include "support/test_util.h"
#include "support/websocket_frames.h"

namespace corvane::lumidex {
namespace lumidex_inbox_test {

using nlohmann::json;
using namespace std::chrono_literals;
using Request = test::MockServer::Request;
using Conn = test::MockServer::Conn;
using test::ws_frame;
using test::ws_text;

// ---- records ---------------------------------------------------------------------------------

json interaction(std::string id) {
  // Holds just the five members without a default. The reader has to fill in the others, such as
  // the title, the reason and the cancel flag.
  return {{"interactionId", std::move(id)}, {"projectId", "p"}, {"kind", "confirm"}, {"status", "open"},
          {"question", "继续吗？"}};
}

// Errors are matched by a part of their text. A version may be absent or null, yet it must be a
// whole number above zero when given. The other optional members have defaults but do not accept
// null, and names are matched exactly.
TEST(LumidexInboxRecords, StrictReadersTable) {
  const json full = interaction("i1");
  // Sets one member of a complete interaction and wraps it in a response, so the outcome depends
  // on that member alone.
  auto with = [&](const char* key, json value) {
    json v = full;
    v[key] = std::move(value);
    return json{{"data", json::array({v})}}.dump();
  };
  const struct {
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {json{{"data", json::array({full})}}.dump(), nullptr},
      {with("version", nullptr), nullptr},
      {with("version", 7), nullptr},
      {with("version", 0), "invalid value"},
      {with("version", -1), "invalid"},
      {with("version", 1.5), "invalid type"},
      {with("version", "3"), "invalid type"},
      {with("workItemTitle", nullptr), "invalid type"},
      {with("canCancel", "yes"), "invalid type"},
      {with("Question", "x"), nullptr},  // an unknown key is skipped
      {R"({"data":[{"interactionId":"a","projectId":"p","kind":"k","status":"s"}]})", "missing field `question`"},
      {R"({"data":[]})", nullptr},
      {R"({"data":[],"page":null})", nullptr},
      {R"({"data":[],"page":{}})", "missing field `hasMore`"},
      {R"({"page":{"hasMore":true}})", "missing field `data`"},
      {R"({"data":[{"interactionId":"a","projectId":"p","kind":"k","status":"s","status":"t","question":"q"}]})",
       "duplicate"},
      {R"({"data":[{"InteractionId":"a","projectId":"p","kind":"k","status":"s","question":"q"}]})",
       "missing field `interactionId`"},
      {R"({"data":[]} x)", "at line"},
  };
  for (const auto& c : cases) {
    auto page = read_inbox_response(c.text);
    if (!c.error) {
      EXPECT_TRUE(page) << c.text << ": " << page.error().text();
    } else {
      ASSERT_FALSE(page) << c.text;
      EXPECT_NE(page.error().text().find(c.error), std::string::npos) << c.text << ": " << page.error().text();
    }
  }
  // Reads an interaction with none of the optional members: texts become empty, canCancel becomes
  // false, and version and page stay absent.
  auto defaults = read_inbox_response(json{{"data", json::array({full})}}.dump());
  ASSERT_TRUE(defaults);
  const auto& item = defaults->data.at(0);
  EXPECT_EQ(item.work_item_title, "");
  EXPECT_EQ(item.reason_code, "");
  EXPECT_FALSE(item.can_cancel);
  EXPECT_FALSE(item.version);
  EXPECT_FALSE(defaults->page);
}

// A payload is read as a hint when it has an interaction id and a valid version, otherwise as the
// older full form. The order matters: a payload that fits both is a hint, and the members beyond
// the two are then dropped.
TEST(LumidexInboxRecords, PushPayloadVariantsAndWriters) {
  auto event = [](json payload) {
    return json{{"type", "hi.created"}, {"eventId", "e1"}, {"occurredAt", "2026-01-02T03:04:05Z"},
                {"payload", std::move(payload)}};
  };
  const json legacy = {{"projectId", "p"}, {"kind", "k"}, {"status", "s"}, {"title", "t"}, {"deepLinkPath", "/x"}};
  json hint_with_legacy = legacy;
  hint_with_legacy["interactionId"] = "i";
  hint_with_legacy["version"] = 7;
  // Version 0 is not valid for a hint, so the reader turns to the older form, which this payload
  // also satisfies. The written text then has no version and gives the missing question as null.
  json legacy_version0 = legacy;
  legacy_version0["interactionId"] = "i";
  legacy_version0["version"] = 0;

  auto hint = read_push_event(event({{"interactionId", "i"}, {"version", 7}}));
  ASSERT_TRUE(hint) << hint.error().text();
  EXPECT_EQ(push_event_text(*hint),
            R"({"type":"hi.created","eventId":"e1","occurredAt":"2026-01-02T03:04:05Z","payload":{"interactionId":"i","version":7}})");
  auto still_hint = read_push_event(event(hint_with_legacy));
  ASSERT_TRUE(still_hint);
  EXPECT_TRUE(std::holds_alternative<PushHint>(still_hint->payload.details));
  auto as_legacy = read_push_event(event(legacy_version0));
  ASSERT_TRUE(as_legacy) << as_legacy.error().text();
  EXPECT_EQ(push_event_text(*as_legacy),
            R"({"type":"hi.created","eventId":"e1","occurredAt":"2026-01-02T03:04:05Z","payload":{"interactionId":"i","projectId":"p","kind":"k","status":"s","title":"t","question":null,"deepLinkPath":"/x"}})");

  // Has an id but no version, and lacks members of the older form, so it fits neither; the error
  // is the general one and names no member.
  auto neither = read_push_event(event({{"interactionId", "i"}, {"projectId", "p"}}));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().text(), kNoPushVariant);
  auto no_id = read_push_event(event({{"version", 7}}));
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().text().find("missing field `interactionId`"), std::string::npos);
  EXPECT_FALSE(read_push_event(json{{"type", "hi.created"}, {"eventId", "e"}, {"occurredAt", "t"}}));
  json numeric_type = event({{"interactionId", "i"}, {"version", 1}});
  numeric_type["type"] = 5;
  EXPECT_FALSE(read_push_event(numeric_type));

  // The interaction's writer leaves out a missing version and keeps the declared order.
  auto page = read_inbox_response(json{{"data", json::array({interaction("i1")})}}.dump());
  ASSERT_TRUE(page);
  EXPECT_EQ(interactions_text(page->data),
            R"([{"interactionId":"i1","projectId":"p","workItemTitle":"","kind":"confirm","status":"open","question":"继续吗？","reasonCode":"","canCancel":false,"deepLinkPath":"","createdAt":"","updatedAt":""}])");
}

// Only the scheme and trailing slashes are touched: http becomes ws, https becomes wss, "//" at
// the end disappears, and the case of host and path stays. An unknown scheme is left as it is.
TEST(LumidexInboxRecords, PushUrlAndFingerprint) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host", "ws://host/me/push"},
      {"https://host//", "wss://host/me/push"},
      {"https://Host/API/", "wss://Host/API/me/push"},
      {"ftp://host", "ftp://host/me/push"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lumidex_push_url(in), out) << in;
  // The first 16 hex digits, that is 8 bytes, of the SHA-256 of "abc".
  EXPECT_EQ(path_fingerprint("abc"), "ba7816bf8f01cfea");
}

// ---- a loopback platform ------------------------------------------------------------------


class Platform {
 public:
  using PushScript = std::function<void(Conn&)>;

  Platform()
      : server_([this](const Request& r, Conn& c) { serve(r, c); }) {
    // Points the production environment, the active one when no flag is given, to the loopback
    // server. Both the API base and the credential exchange have to be redirected, since a request
    // needs a credential first.
    json envs = test::lumidex_environments_json();
    envs["production"]["apiBaseUrl"] = server_.url("/api");
    envs["production"]["sso"]["exchangeUrl"] = server_.url("/exchange");
    loaded_ = test::load_lumidex_environments(store, dir_.path(), envs);
  }
  // A fatal gtest assertion cannot be used in a constructor, so the outcome is kept and SetUp()
  // checks it.
  bool loaded() const { return loaded_; }

  // The answer to a page request at `offset` (a full HTTP response).
  void pages(std::function<std::string(std::size_t offset)> f) {
    std::lock_guard lock(mu_);
    pages_ = std::move(f);
  }
  // What a push connection gets after the handshake; none refuses it with 401.
  void push(std::optional<PushScript> script) {
    std::lock_guard lock(mu_);
    push_ = std::move(script);
  }
  void cancel(std::function<std::string(const Request&)> f) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(f);
  }
  // Returns copies of the requests so far whose target begins with the prefix. They accumulate
  // over the life of the platform, so a caller that makes several rounds has to compare with an
  // earlier count.
  std::vector<Request> requests(std::string_view prefix) {
    std::vector<Request> out;
    for (auto& r : server_.requests())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }

  LumidexConfigStore store;

 private:
  // Copies the scripts under the lock and runs them after releasing it. Some scripts block for
  // seconds until a test lets them go; with the lock held, the other connections and the setters
  // would wait as well.
  void serve(const Request& r, Conn& c) {
    std::function<std::string(std::size_t)> pages;
    std::optional<PushScript> push;
    std::function<std::string(const Request&)> cancel;
    {
      std::lock_guard lock(mu_);
      pages = pages_;
      push = push_;
      cancel = cancel_;
    }
    if (r.target == "/exchange") {
      c.send(test::MockServer::response(200, R"({"token":"cred"})"));
    } else if (r.target == "/api/me/push") {
      if (!push) {
        c.send(test::MockServer::response(401, "{}"));
        return;
      }
      // The answer is derived from the key the client sent, as the WebSocket handshake demands; a
      // client takes no connection whose answer does not match its key.
      c.send(test::websocket_upgrade_answer(r.header("sec-websocket-key").value_or("")));
      (*push)(c);
    } else if (r.target.starts_with("/api/me/human-interactions?")) {
      // The offset is the last query parameter, so everything after "offset=", 7 characters, is
      // the number: "...&offset=50" gives 50.
      const auto at = r.target.rfind("offset=");
      const std::size_t offset = std::stoul(r.target.substr(at + 7));
      c.send(pages ? pages(offset) : test::MockServer::response(200, R"({"data":[]})"));
    } else if (r.target.ends_with("/cancel") && cancel) {
      c.send(cancel(r));
    } else {
      c.send(test::MockServer::response(404, ""));
    }
  }

  test::TempDir dir_;
  std::mutex mu_;
  std::function<std::string(std::size_t)> pages_;
  std::optional<PushScript> push_;
  std::function<std::string(const Request&)> cancel_;
  // Declared after the scripts and their mutex, which its handler uses, so they exist before the
  // server is built and outlive it at destruction.
  test::MockServer server_;
  bool loaded_ = false;
};

// Numbers the interactions from `first`: page_of(3, std::nullopt, 50) holds i50 to i52. Without a
// value for has_more the page member is left out altogether, which is not the same as hasMore
// false.
std::string page_of(std::size_t count, std::optional<bool> has_more, std::size_t first = 0) {
  json data = json::array();
  for (std::size_t i = 0; i < count; ++i) data.push_back(interaction("i" + std::to_string(first + i)));
  json body = {{"data", data}};
  if (has_more) body["page"] = {{"hasMore", *has_more}};
  return test::MockServer::response(200, body.dump());
}

// Captures the inbox's log lines for one test.
class InboxLog {
 public:
  // Adds a sink to the shared logger and lowers its level to debug. The buffer keeps the last 4096
  // lines, so counts are complete only while a test logs fewer than that.
  InboxLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    logger_ = log_target(kInboxLogTarget);
    level_ = logger_->level();
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  // Takes off the last sink, which is the one the constructor added as long as nobody has appended
  // another since; instances therefore have to end in the reverse order of their creation.
  ~InboxLog() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  std::size_t count(std::string_view stage) const {
    std::size_t n = 0;
    // The space at the end makes the whole stage name match, so a stage whose name merely begins
    // the same way is not counted.
    const std::string needle = "stage=" + std::string(stage) + " ";
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

class LumidexInbox_ : public ::testing::Test {
 protected:
  // The defaults of each test: one snapshot at the start, no further tick, and a platform that
  // refuses the push connection. A test that needs more sets it before start().
  void SetUp() override {
    ASSERT_TRUE(platform.loaded());
    timeouts->set(kSnapshotIntervalName, 60s);  // no tick within a test unless it sets one
    // The waits are counted in this unit. Three waits of 1, 2 and 4 whole seconds would take 7 s,
    // longer than eventually() polls.
    timeouts->set(kPushBackoffUnitName, 20ms);
    platform.push(std::nullopt);
  }
  // The inbox is ended first, because its shutdown still has to run on the runtime that is shut
  // down next.
  void TearDown() override {
    rt.block_on(inbox.shutdown(2s));
    rt.shutdown();
  }
  // As the application starts it: the push connection on the runtime's lone loop.
  InboxDeps deps() { return {&http, &sink, timeouts, &platform.store, rt.lone_executor()}; }
  // Waits for the start to answer and returns the number of the generation it began.
  std::uint64_t start() { return rt.block_on(inbox.start(deps(), SsoIdentity{"zhangsan", "张三"})); }

  // Waits (polling, at most 5 s) until `ready` holds.
  template <class F>
  bool eventually(F ready) {
    return ::corvane::test::eventually(std::move(ready));
  }
  std::vector<json> payloads(std::string_view event) { return sink.payloads(event); }

  // First, so that it is taken off the logger only after every io thread that logs has ended.
  InboxLog log;
  Platform platform;
  Runtime rt;
  HttpClient http{rt.executor()};
  test::RecordingSink sink;
  std::shared_ptr<Timeouts> timeouts = std::make_shared<Timeouts>();
  // Declared last, so it is destroyed first, while the client, the sink, the runtime and the
  // platform it was given still exist.
  LumidexInbox inbox;
};

// Each start and each stop raises the generation by one, even a stop with nothing running: start
// 1, stop 2, start 3, start again 4, two stops 6. A start without a stop before it replaces the
// running generation.
TEST_F(LumidexInbox_, GenerationsOfStartAndStop) {
  EXPECT_EQ(start(), 1u);
  rt.block_on(inbox.stop());
  EXPECT_EQ(start(), 3u);
  EXPECT_EQ(start(), 4u);
  // Once the start has answered, nothing of generation 3 reaches the window. The new task's
  // first snapshot may already be in by the time the events are counted, so it is looked for
  // among them all.
  const std::size_t answered = sink.events().size();
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : payloads(kInboxSnapshotEvent))
      if (p["generation"] == 4) return true;
    return false;
  }));
  const auto events = sink.events();
  // Looks only at what came after the start had answered; events of generation 3 from before that
  // moment are allowed.
  for (std::size_t i = answered; i < events.size(); ++i)
    EXPECT_EQ(events[i].second["generation"], 4) << events[i].first;
  rt.block_on(inbox.stop());
  rt.block_on(inbox.stop());
  EXPECT_EQ(inbox.generation(), 6u);
}

// The offset advances by the page size of 50 and not by the number received: 10 interactions with
// hasMore true are followed by offset 50. Without a page member a full page of 50 asks for another
// and a shorter one ends the list.
TEST_F(LumidexInbox_, PagesFollowHasMoreOrAFullPage) {
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> pages;
    std::vector<std::string> offsets;
    std::size_t count;
  } cases[] = {
      {"exactly 50 without page", [](std::size_t o) { return o == 0 ? page_of(50, std::nullopt) : page_of(3, std::nullopt, 50); },
       {"0", "50"}, 53},
      {"hasMore false ends", [](std::size_t) { return page_of(50, false); }, {"0"}, 50},
      {"10 with hasMore true", [](std::size_t o) { return o == 0 ? page_of(10, true) : page_of(1, false, 10); },
       {"0", "50"}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.pages(c.pages);
    // The platform keeps the requests of the earlier cases too, so each case counts from here.
    const auto before = platform.requests("/api/me/human-interactions").size();
    auto list = rt.block_on(fetch_inbox_snapshot(deps(), SsoIdentity{"u", "e"}));
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), c.count);
    auto requests = platform.requests("/api/me/human-interactions");
    ASSERT_EQ(requests.size() - before, c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const auto& r = requests[before + i];
      EXPECT_EQ(r.target, "/api/me/human-interactions?status=open&limit=50&offset=" + c.offsets[i]);
      // "cred" is the token the platform's exchange answered with; each page request carries it in
      // both headers.
      EXPECT_EQ(r.header("authorization"), "Bearer cred");
      EXPECT_EQ(r.header("x-auth-token"), "cred");
    }
  }
  // A 500 with JSON and a 200 that is not JSON are both the inbox's failure.
  for (auto answer : {test::MockServer::response(500, R"({"data":[]})"), test::MockServer::response(200, "oops")}) {
    platform.pages([answer](std::size_t) { return answer; });
    auto failed = rt.block_on(fetch_inbox_snapshot(deps(), SsoIdentity{"u", "e"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "snapshot_inbox_failed");
  }
}

TEST_F(LumidexInbox_, FirstFetchAtOnceThenOnTheIntervalAndStatusOfAFailure) {
  timeouts->set(kSnapshotIntervalName, 150ms);
  std::atomic<int> served{0};
  // The second fetch fails and the later ones succeed again, so a third request also shows that
  // the schedule survives a failure.
  platform.pages([&](std::size_t) {
    return ++served == 2 ? test::MockServer::response(500, "{}") : page_of(1, false);
  });
  start();
  ASSERT_TRUE(eventually([&] { return payloads(kInboxSnapshotEvent).size() >= 1; }));
  EXPECT_LT(served.load(), 2);  // the first came without waiting for a tick
  ASSERT_TRUE(eventually([&] { return served.load() >= 3; }));
  const auto statuses = payloads(kNotificationStatusEvent);
  bool failed_seen = false;
  // The refused push connection reports its own errors through the same event, so the status of
  // the failed snapshot has to be looked for among them.
  for (const auto& s : statuses)
    if (s["payload"]["error"] == "snapshot_inbox_failed") {
      failed_seen = true;
      EXPECT_EQ(s["payload"]["mode"], "polling");
      EXPECT_EQ(s["payload"]["connected"], false);
    }
  EXPECT_TRUE(failed_seen);
  // No tick is made up: a 150 ms schedule gives no burst after a slow round.
  EXPECT_LE(served.load(), 6);
}

// A snapshot fetched while an event arrives may be older than that event and must not overwrite
// it. The first fetch is held back until the event has been sent, then its result has to be
// dropped and a second fetch made.
TEST_F(LumidexInbox_, PushEventDuringASlowFetchDropsThatSnapshot) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  platform.pages([&](std::size_t) {
    if (++served == 1) {
      // Blocks the first fetch only. The wait ends after 3 s in any case, so a push script that
      // never runs makes the test fail and not hang.
      std::unique_lock lock(mu);
      cv.wait_for(lock, 3s, [&] { return release; });
    }
    return page_of(1, false);
  });
  const std::string frame =
      R"({"type":"hi.created","eventId":"ev-1","occurredAt":"2026-01-02T03:04:05Z","payload":{"interactionId":"i9","version":2}})";
  platform.push([&](Conn& c) {
    c.send(ws_text(frame));
    // Gives the inbox time to take in the event before the held fetch may finish; without the
    // pause the snapshot could be reconciled first and would rightly be published.
    c.pause(100ms);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    c.wait_closed(3s);
  });
  start();
  ASSERT_TRUE(eventually([&] { return !payloads(kNotificationEvent).empty(); }));
  // Takes the text as sent rather than parsed JSON, because the comparison below also covers the
  // order of the members.
  auto events = sink.texts();
  std::string event_text;
  for (const auto& [name, text] : events)
    if (name == kNotificationEvent) event_text = text;
  EXPECT_EQ(event_text, "{\"generation\":1,\"payload\":" + frame + "}");
  // The slow fetch ends after the event: dropped, and a fresh one is delivered.
  ASSERT_TRUE(eventually([&] { return log.count("snapshot_reconciled") >= 2; }));
  ASSERT_TRUE(eventually([&] { return !payloads(kInboxSnapshotEvent).empty(); }));
  bool dropped = false;
  // The log must show that a snapshot was dropped, but neither the event's id nor the
  // interaction's id may appear in it in clear.
  for (const auto& l : log.lines()) {
    if (l.find("stage=snapshot_reconciled") != std::string::npos && l.find("published=false") != std::string::npos)
      dropped = true;
    EXPECT_EQ(l.find("ev-1"), std::string::npos) << l;
    EXPECT_EQ(l.find("i9"), std::string::npos) << l;
  }
  EXPECT_TRUE(dropped);
  // The event precedes every snapshot the window got.
  auto names = sink.names();
  auto first_event = std::find(names.begin(), names.end(), kNotificationEvent);
  auto first_snapshot = std::find(names.begin(), names.end(), kInboxSnapshotEvent);
  EXPECT_LT(first_event, first_snapshot);
  EXPECT_EQ(log.count("ws_received_parsed"), 1u);
}

// Frames that cannot be used are logged under different stages and skipped without ending the
// connection. Only the last one is a complete event, so exactly one reaches the window.
TEST_F(LumidexInbox_, FramesThatAreNotEventsKeepTheConnection) {
  std::atomic<bool> done{false};
  platform.push([&](Conn& c) {
    c.send(ws_text(R"({"type":"ping"})"));
    c.send(ws_text("hello"));
    c.send(ws_text(R"({"type":5})"));
    c.send(ws_text(R"({"kind":"x"})"));
    c.send(ws_text(R"({"type":"announcement.published","id":"a"})"));
    // Has no eventId, which makes it an event that fails the schema, not an unknown frame.
    c.send(ws_text(R"({"type":"hi.updated","occurredAt":"x","payload":{"interactionId":"i","version":1}})"));
    // Answered at the protocol level and not logged as a heartbeat: the single heartbeat counted
    // below is the JSON text.
    c.send(ws_frame(0x9, "p"));  // a protocol ping
    // A date that cannot be read does not stop the event; it is delivered and the log line gives
    // occurred_at_ms=none.
    c.send(ws_text(R"({"type":"hi.closed","eventId":"e2","occurredAt":"not a date","payload":{"interactionId":"i","version":1}})"));
    done = true;
    c.wait_closed(3s);
  });
  start();
  // Frames are read in order, so once the event of the last one is here, the earlier ones have
  // been dealt with and the counts are final.
  ASSERT_TRUE(eventually([&] { return !payloads(kNotificationEvent).empty(); }));
  EXPECT_EQ(log.count("heartbeat"), 1u);
  EXPECT_EQ(log.count("parse_failed"), 1u);
  EXPECT_EQ(log.count("unknown_frame"), 2u);
  EXPECT_EQ(log.count("hi_schema_failed"), 1u);
  EXPECT_EQ(payloads(kNotificationEvent).size(), 1u);
  bool no_occurred = false;
  for (const auto& l : log.lines())
    if (l.find("stage=ws_received_parsed") != std::string::npos) no_occurred = l.find("occurred_at_ms=none") != std::string::npos;
  EXPECT_TRUE(no_occurred);
  EXPECT_EQ(log.count("push_disconnected"), 0u);
  bool connected = false;
  for (const auto& s : payloads(kNotificationStatusEvent))
    connected |= s["payload"] == json::parse(R"({"connected":true,"mode":"websocket","error":null})");
  EXPECT_TRUE(connected);
}

// Three connections end in three ways, each with its own error: silence beyond the idle limit, a
// close message, and a frame one byte larger than allowed.
TEST_F(LumidexInbox_, EndsOfAConnectionAndTheBackOff) {
  timeouts->set(kPushIdleName, 150ms);
  std::atomic<int> connections{0};
  platform.push([&](Conn& c) {
    // The number of the connection chooses its ending. Later connections stay silent, so the list
    // may grow beyond three errors and only the first three are compared.
    switch (++connections) {
      case 1: c.wait_closed(3s); break;                                     // silence: idle
      case 2: c.send(ws_frame(0x8, "")); c.wait_closed(50ms); break;        // a close message; its answer read, then the end
      case 3: c.send(ws_text(std::string(kMaxPushFrameBytes + 1, 'x'))); c.wait_closed(1s); break;  // too large
      default: c.wait_closed(3s); break;
    }
  });
  start();
  ASSERT_TRUE(eventually([&] { return log.count("push_disconnected") >= 3; }));
  std::vector<std::string> errors;
  for (const auto& s : payloads(kNotificationStatusEvent))
    if (s["payload"]["error"].is_string() && s["payload"]["error"].get<std::string>().starts_with("push_"))
      errors.push_back(s["payload"]["error"].get<std::string>());
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "push_idle_timeout");
  EXPECT_EQ(errors[1], "push_closed");
  EXPECT_EQ(errors[2], "push_read_failed");
  // An opened connection sets the back-off to its first step again; without that the waits would
  // read 1, 2 and 4.
  for (const auto& l : log.lines())
    if (l.find("stage=push_disconnected") != std::string::npos)
      EXPECT_NE(l.find("retry_after_secs=1 "), std::string::npos) << l;  // each followed an open connection
}

// No connection ever opens here, so nothing resets the back-off and the logged waits double from 1
// to 8.
TEST_F(LumidexInbox_, RefusedHandshakeBacksOffDoubling) {
  start();  // push refused with 401
  ASSERT_TRUE(eventually([&] { return log.count("push_disconnected") >= 4; }));
  std::vector<std::string> waits;
  for (const auto& l : log.lines()) {
    if (l.find("stage=push_disconnected") == std::string::npos) continue;
    EXPECT_NE(l.find("reason=push_connect_failed"), std::string::npos) << l;
    const auto at = l.find("retry_after_secs=");
    // Cuts out the number between "retry_after_secs=", 17 characters, and the next space.
    waits.push_back(l.substr(at + 17, l.find(' ', at) - at - 17));
  }
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(waits.begin(), waits.begin() + 4)), (std::vector<std::string>{"1", "2", "4", "8"}));
  const auto statuses = payloads(kNotificationStatusEvent);
  bool seen = false;
  for (const auto& s : statuses)
    seen |= s["payload"] == json::parse(R"({"connected":false,"mode":"polling","error":"push_connect_failed"})");
  EXPECT_TRUE(seen);
}

// Holds a page answer and a push event back on the platform, stops the inbox, then releases both.
// Whatever still arrives belongs to a generation that is over and must not reach the window.
TEST_F(LumidexInbox_, NothingOfAStoppedGenerationAfterTheStop) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  platform.pages([&](std::size_t) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 3s, [&] { return release; });
    return page_of(1, false);
  });
  platform.push([&](Conn& c) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 3s, [&] { return release; });
    }
    c.send(ws_text(R"({"type":"hi.created","eventId":"e","occurredAt":"t","payload":{"interactionId":"i","version":1}})"));
    c.wait_closed(1s);
  });
  start();
  // Both requests have to be under way before the stop; otherwise there would be nothing late to
  // suppress.
  ASSERT_TRUE(eventually([&] { return platform.requests("/api/me/push").size() == 1 &&
                                      platform.requests("/api/me/human-interactions").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !payloads(kNotificationStatusEvent).empty(); }));  // connected
  rt.block_on(inbox.stop());
  // Events from before the stop are legitimate and are cleared away, so anything found after the
  // release came too late.
  sink.clear();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // An absence cannot be polled for, so the late answers get a fixed time in which they could show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sink.events().empty());
}

// Every reload of the page and every sign-out stops the inbox and the next page starts it: the
// platform must not be left holding a connection (and its credential) per round.
// A stop closes the push connection with the close handshake; a platform that does not answer
// the close frame (every second connection here) has the socket ended once the close's wait
// is over.
TEST_F(LumidexInbox_, StopClosesThePushConnection) {
  // Keeps the wait for an unanswered close frame short, so that round 2, where the platform stays
  // mute, ends well within the polling time.
  timeouts->set(kPushCloseName, 200ms);
  std::atomic<int> opened{0};
  std::atomic<int> open{0};
  std::atomic<int> close_frames{0};
  platform.push([&](Conn& c) {
    // Connections 1 and 3 answer the close frame, connection 2 does not.
    const bool answers_close = ++opened % 2 == 1;
    ++open;
    // The platform's heartbeats, until the client's close frame comes (or the client goes).
    std::string seen;
    // Looks through everything received so far, since a frame may arrive in pieces over several
    // reads. The loop below also ends when sending fails, which means the client went without a
    // close frame.
    auto has_close = [&] { return std::ranges::count(test::ws_opcodes(seen), 0x8) > 0; };
    while (!has_close() && c.send(ws_text(R"({"type":"ping"})"))) seen += c.receive(5ms);
    if (has_close()) {
      ++close_frames;
      // The two bytes are the status code in network order: 0x03e8 is 1000, a normal closure.
      if (answers_close) c.send(ws_frame(0x8, std::string("\x03\xe8", 2)));
    }
    c.wait_closed(5s);
    --open;
  });
  // Each stop comes once the inbox reads the connection: a stop during the handshake ends a
  // socket that was never open for the inbox, with nothing to close.
  auto reading = [&](std::uint64_t generation) {
    // A logged heartbeat proves that the inbox reads this connection. The space after the number
    // keeps generation 1 from matching 10.
    const std::string needle = "stage=heartbeat generation=" + std::to_string(generation) + " ";
    return std::ranges::any_of(log.lines(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  std::uint64_t generation = start();
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] { return opened.load() == round && reading(generation); })) << "round " << round;
    rt.block_on(inbox.stop());
    // The count falls when the client's socket has ended, so this covers the answered close and
    // the one given up after its wait.
    ASSERT_TRUE(eventually([&] { return open.load() == 0; })) << "round " << round << ": " << open.load() << " open";
    EXPECT_EQ(close_frames.load(), round) << "round " << round << ": the stop sent no close frame";
    generation = start();
  }
  // The last round started the inbox once more, which makes four connections in all, with the
  // newest as the only one open.
  ASSERT_TRUE(eventually([&] { return opened.load() == 4; }));
  EXPECT_EQ(open.load(), 1);
}

// The id is trimmed and then encoded as one path segment: "  a/b  " becomes a%2Fb. Unencoded, the
// slash would address another path. A blank id and a signed-out user each get an error of their
// own.
TEST_F(LumidexInbox_, CancelTrimsEncodesAndTellsRefusals) {
  services::AuthService auth(services::AuthState::signed_in("t", services::UserInfo{"u1", "张三", {}, {}, {}}));
  platform.cancel([](const Request& r) {
    if (r.target.find("missing") != std::string::npos) return test::MockServer::response(404, "");
    return test::MockServer::response(200, "{}");
  });
  EXPECT_TRUE(rt.block_on(inbox.cancel(deps(), auth, "  a/b  ")));
  auto cancels = platform.requests("/api/me/human-interactions/");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].target, "/api/me/human-interactions/a%2Fb/cancel");
  EXPECT_EQ(cancels[0].method, "POST");
  auto refused = rt.block_on(inbox.cancel(deps(), auth, "missing"));
  ASSERT_FALSE(refused);
  // The text ends with the body of the answer, which is empty here, hence nothing after the colon.
  EXPECT_EQ(refused.error().text(), "取消待办接口返回 404 Not Found: ");
  auto blank = rt.block_on(inbox.cancel(deps(), auth, "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), kEmptyInteractionId);
  // Built without a state, so nobody is signed in.
  services::AuthService nobody;
  auto signed_out = rt.block_on(inbox.cancel(deps(), nobody, "x"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), kNotSignedIn);
}

// A cancel has the same effect on a fetch under way as a push event: the list may still contain
// the cancelled interaction, so it is dropped and fetched again.
TEST_F(LumidexInbox_, CancelDuringAFetchDiscardsThatSnapshot) {
  services::AuthService auth(services::AuthState::signed_in("t", services::UserInfo{"u1", "张三", {}, {}, {}}));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  platform.pages([&](std::size_t) {
    if (++served == 1) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 3s, [&] { return release; });
    }
    return page_of(1, false);
  });
  platform.cancel([](const Request&) { return test::MockServer::response(204, ""); });
  start();
  ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
  // Completes while the first fetch is still held, which puts the cancel between that fetch's
  // request and its answer.
  ASSERT_TRUE(rt.block_on(inbox.cancel(deps(), auth, "i0")));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The first reconciliation is the dropped snapshot and the second the one fetched in its place.
  ASSERT_TRUE(eventually([&] { return log.count("snapshot_reconciled") >= 2; }));
  bool dropped = false;
  for (const auto& l : log.lines())
    dropped |= l.find("stage=snapshot_reconciled") != std::string::npos && l.find("published=false") != std::string::npos;
  EXPECT_TRUE(dropped);
}

// The limits are inclusive: 200 ids and 256 bytes pass, 201 ids or 257 bytes do not. A receipt
// that breaks one limit is left out as a whole, and so is one of an older generation or with a
// phase not spelled exactly.
TEST_F(LumidexInbox_, ReceiptBounds) {
  const std::uint64_t g = start();
  const std::vector<std::string> two_hundred(200, std::string(256, 'a'));
  const std::vector<std::string> too_many(201, "a");
  const struct {
    const char* name;
    std::uint64_t generation;
    const char* phase;
    std::vector<std::string> ids;
    std::optional<std::string> event_id;
    bool logged;
  } cases[] = {
      {"200 ids of 256 bytes", g, "badge_committed", two_hundred, std::nullopt, true},
      {"201 ids", g, "badge_committed", too_many, std::nullopt, false},
      {"an id of 257 bytes", g, "store_snapshot_applied", {std::string(257, 'a')}, std::nullopt, false},
      {"event id of 256 bytes", g, "store_event_applied", {"i"}, std::string(256, 'e'), true},
      {"event id of 300 bytes", g, "store_event_applied", {"i"}, std::string(300, 'e'), false},
      {"stale generation", g - 1, "badge_committed", {"i"}, std::nullopt, false},
      {"capitals", g, "BADGE_COMMITTED", {"i"}, std::nullopt, false},
      {"empty phase", g, "", {"i"}, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inbox.record_observation(c.generation, c.phase, 5, c.ids, c.event_id), c.logged) << c.name;
  // Ids are logged as fingerprints, one for each id even when they are equal, so the 200 equal ids
  // give 200 matches. Only the first case has a badge_committed line; the others with that phase
  // are refused.
  std::size_t fingerprints = 0;
  for (const auto& l : log.lines()) {
    if (l.find("stage=badge_committed") == std::string::npos) continue;
    for (std::size_t at = l.find(path_fingerprint(std::string(256, 'a'))); at != std::string::npos;
         at = l.find(path_fingerprint(std::string(256, 'a')), at + 1))
      ++fingerprints;
    EXPECT_EQ(l.find(std::string(256, 'a')), std::string::npos);
  }
  EXPECT_EQ(fingerprints, 200u);
}

// The push connection is open and silent and the platform does not answer a close, so the task
// cannot end by itself; the shutdown has to return within the time it is given.
TEST_F(LumidexInbox_, ShutdownEndsTheTaskWithinItsBound) {
  platform.push([](Conn& c) { c.wait_closed(3s); });
  start();
  ASSERT_TRUE(eventually([&] { return platform.requests("/api/me/push").size() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  rt.block_on(inbox.shutdown(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // Clears what the run delivered before, so that an event from a task still alive after the
  // shutdown would stand out.
  sink.clear();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace lumidex_inbox_test
}  // namespace corvane::lumidex
