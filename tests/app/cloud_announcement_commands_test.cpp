// The announcement watch as the main window drives it: the two commands over /ipc, the source
// file in the data folder, a real announcement source (tests/peers/mock-announcement-server.mjs)
// and the events as the main page and a second window's page receive them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/timeouts.h"
#include "services/cloud_announcements/announcement_query.h"
#include "services/cloud_announcements/announcement_watch.h"
#include "support/node_peer.h"
#include "window_ipc_test.h"

namespace corvane::app::test {
namespace cloud_announcement_commands_test {

using nlohmann::json;
namespace ann = services::cloud_announcements;

// Runs the announcement watch end to end and then checks its wait and URL functions directly. The
// fixture writes a table of sources for a mock server, starts that server as a child process and
// opens a main page and a second window's page. A test names a source in announcements.json,
// starts the watch by command and gets back a generation number; the events of that watch carry
// the same number, and a status event closes each round of them. The timeout
// announcements.wait_second sets the pace: an hour keeps a second poll out of the test, a
// millisecond brings polls quickly.
json item(const std::string& id) {
  return {{"id", id}, {"title", "标题"}, {"body", ""}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"visibility", "public"}};
}

class CloudAnnouncementCommands : public WindowIpcTest {
 protected:
  // Calls CommandTest's set-up directly and starts the window server itself further down, once the
  // data folder, the timeouts and the mock source are in place. The source table has to be written
  // before the peer starts, because the peer is handed its path.
  void SetUp() override {
    CommandTest::SetUp();
    state.app_data_dir = data.path();
    // No second poll within a test unless it asks for one.
    state.timeouts->set("announcements.wait_second", std::chrono::hours(1));
    config_ = data.path() / "mock-sources.json";
    // nlohmann::json reads a braced list of pairs led by a string as an object and other lists as
    // arrays. The extra braces therefore make pages an array holding one page object.
    set_sources({{"/a", {{"pages", {{{"items", {item("a1"), item("a2")}}}}}}}});
    peer_ = std::make_unique<corvane::test::NodePeer>("mock-announcement-server.mjs",
                                                      std::vector<std::string>{config_.string()});
    ASSERT_TRUE(peer_->running());
    ASSERT_NO_FATAL_FAILURE(start_window_server());
    auto ticket = server_.register_window("second");
    // The page is fetched first because the key that the second page opens with is taken from its
    // text.
    auto key = corvane::test::page_key_of(
        corvane::test::http_get(server_.port(), "/?token=" + server_.token() + "&w=" + ticket));
    ASSERT_TRUE(key);
    ASSERT_FALSE(second_.open(server_.port(), server_.token(), key));
  }
  // Tests also call this while the peer is running, so a new table has to take effect without a
  // restart. The stream closes with the statement, which leaves the file complete before the next
  // command goes out.
  void set_sources(const json& sources) { std::ofstream(config_) << json{{"sources", sources}}.dump(); }
  // Takes raw text and not json, so that a test can write broken JSON, a repeated key or a
  // byte-order mark.
  void write_source(const std::string& text) { std::ofstream(data.path() / "announcements.json") << text; }
  std::string source_url(const std::string& path) { return peer_->base() + path; }
  void use_source(const std::string& path) { write_source(json{{"queryUrl", source_url(path)}}.dump()); }
  // Counts the lines of the peer's request log. A log that does not exist yet counts as 0, since
  // the first getline fails at once.
  std::size_t requests() {
    std::ifstream in(config_.string() + ".requests.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  json start(json reattach = nullptr) { return ipc("cloud_announcement_start", {{"reattach", reattach}}); }

  // The announcement events of the main page, as {event, generation, payload}, up to the next
  // status event of generation `g` (or every one held, with g 0).
  std::vector<json> until_status(std::uint64_t g) {
    std::vector<json> out;
    auto keep = [&](const json& f) {
      if (!f.contains("event") || !f["event"].get<std::string>().starts_with("cloud://")) return false;
      out.push_back({{"event", f["event"]}, {"generation", f["payload"]["generation"]}, {"payload", f["payload"]["payload"]}});
      return f["event"] == "cloud://announcement-status" && f["payload"]["generation"] == g;
    };
    // Frames already held on the page are older than those still to be read, so they are used up
    // first to keep the order. Each one is removed, and a later call continues where this one
    // stopped.
    while (!main_.events.empty()) {
      json f = std::move(main_.events.front());
      main_.events.erase(main_.events.begin());
      if (keep(f)) return out;
    }
    for (json f = main_.next_frame(); !f.is_null(); f = main_.next_frame())
      if (keep(f)) return out;
    // This failure does not end the test: the caller still gets the events collected so far,
    // possibly none, and has to cope with an empty list.
    ADD_FAILURE() << "no status of generation " << g;
    return out;
  }
  static std::vector<std::string> names(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string n = e["event"].get<std::string>().substr(std::string("cloud://announcement-").size());
      if (n == "status") n += ":" + e["payload"].get<std::string>();
      out.push_back(n);
    }
    return out;
  }

  std::filesystem::path config_;
  std::unique_ptr<corvane::test::NodePeer> peer_;
  corvane::test::IpcPage second_;
};

TEST_F(CloudAnnouncementCommands, AWatchSendsSourceSnapshotAndReadyToTheMainWindowOnly) {
  use_source("/a");
  // The very bytes the pages get: the snapshot's keys in their declared order, not sorted.
  std::mutex texts_mu;
  std::vector<std::string> snapshot_texts;
  // Registered before the start, or the only snapshot could be missed. The raw text is needed
  // because nlohmann::json sorts object keys by default, so the parsed frames cannot show the
  // order that was sent.
  const auto listener = server_.listen_text("cloud://announcement-snapshot", [&](std::string_view, std::string_view text) {
    std::lock_guard lock(texts_mu);
    snapshot_texts.emplace_back(text);
  });
  json g = start(true);
  ASSERT_TRUE(g.is_number_unsigned()) << g;
  auto events = until_status(g.get<std::uint64_t>());
  ASSERT_EQ(names(events), (std::vector<std::string>{"source", "snapshot", "status:ready"}));
  const std::string scope = ann::announcement_scope(source_url("/a"));
  EXPECT_EQ(events[0]["payload"], scope);
  EXPECT_EQ(events[1]["payload"]["scope"], scope);
  ASSERT_EQ(events[1]["payload"]["items"].size(), 2u);
  EXPECT_EQ(events[1]["payload"]["items"][0]["id"], "a1");
  EXPECT_TRUE(events[1]["payload"]["items"][0]["expiresAt"].is_null());
  for (const auto& e : events) EXPECT_EQ(e["generation"], g);
  // The callback writes to this test's locals, so it is taken off before they are checked; the
  // snapshot of the second start below is not collected.
  server_.unlisten(listener);
  {
    std::lock_guard lock(texts_mu);
    ASSERT_EQ(snapshot_texts.size(), 1u);
    // The source sends no expiresAt, yet the text must carry it as null, between publishedAt and
    // visibility.
    const auto ann_item = [](const std::string& id) {
      return R"({"id":")" + id + R"(","title":"标题","body":"","publishedAt":"2026-01-01T00:00:00Z","expiresAt":null,"visibility":"public"})";
    };
    EXPECT_EQ(snapshot_texts[0], R"({"generation":)" + std::to_string(g.get<std::uint64_t>()) + R"(,"payload":{"scope":)" +
                                     json(scope).dump() + R"(,"items":[)" + ann_item("a1") + "," + ann_item("a2") + "]}}");
  }

  // The same file again: the same generation, no second source and no second query.
  EXPECT_EQ(start(false), g);
  EXPECT_EQ(requests(), 1u);
  // Reattaching opens a new generation and queries at once.
  json g2 = start(true);
  EXPECT_EQ(g2.get<std::uint64_t>(), g.get<std::uint64_t>() + 1);
  EXPECT_EQ(names(until_status(g2.get<std::uint64_t>())), (std::vector<std::string>{"source", "snapshot", "status:ready"}));
  EXPECT_EQ(requests(), 2u);

  // The second window neither sees the events nor may drive the watch.
  EXPECT_EQ(second_.result_of(1, "cloud_announcement_start", json::object()), json({{"error", "仅主窗口可启动公告同步"}}));
  EXPECT_EQ(second_.result_of(2, "cloud_announcement_stop", json::object()), json({{"error", "仅主窗口可停止公告同步"}}));
  // A start or stop that was let through would have raised the generation, so an unchanged number
  // shows that both refusals came before any effect.
  EXPECT_EQ(state.announcements->generation(), g2.get<std::uint64_t>());
  server_.emit("test://marker", 1);
  for (json f = second_.next_frame(); !f.is_null(); f = second_.next_frame()) {
    ASSERT_TRUE(f.contains("event"));
    EXPECT_FALSE(f["event"].get<std::string>().starts_with("cloud://")) << f;
    if (f["event"] == "test://marker") break;
  }
  EXPECT_THAT(error_of(ipc("cloud_announcement_start", {{"reattach", "yes"}})),
              ::testing::HasSubstr("invalid args `reattach` for command `cloud_announcement_start`"));
}

TEST_F(CloudAnnouncementCommands, TheSourceFileDecides) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string status;               // empty: a watch runs
  };
  const std::string url = source_url("/a");
  // The repeated key is put together by hand because a json object holds one value per key. The
  // row over 64 KiB is otherwise well formed, so its 70000-character pushUrl is refused for size
  // alone; the last two rows show that the type of pushUrl does not matter.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "unconfigured"},
      {"not JSON", "{", "config_failed"},
      {"another key", json{{"queryUrl", url}, {"x", 1}}.dump(), "config_failed"},
      {"no queryUrl", json{{"pushUrl", url}}.dump(), "config_failed"},
      {"a repeated key", "{\"queryUrl\":\"" + url + "\",\"queryUrl\":\"" + url + "\"}", "config_failed"},
      {"a query string", json{{"queryUrl", url + "?x=1"}}.dump(), "config_failed"},
      {"an empty query", json{{"queryUrl", url + "?"}}.dump(), "config_failed"},
      {"user information", json{{"queryUrl", "http://u:p@127.0.0.1/a"}}.dump(), "config_failed"},
      {"http on another host", json{{"queryUrl", "http://example.com/a"}}.dump(), "config_failed"},
      {"a byte-order mark", "\xEF\xBB\xBF" + json{{"queryUrl", url}}.dump(), "config_failed"},
      {"over 64 KiB", json{{"queryUrl", url}, {"pushUrl", std::string(70000, 'p')}}.dump(), "config_failed"},
      {"a pushUrl object", json{{"queryUrl", url}, {"pushUrl", {{"a", 1}}}}.dump(), ""},
      {"a null pushUrl, trailing blanks", json{{"queryUrl", url}, {"pushUrl", nullptr}}.dump() + "\n ", ""},
  };
  for (const auto& c : cases) {
    // Removed first, so that a row without a file does not find the one of the row before.
    std::filesystem::remove(data.path() / "announcements.json");
    if (c.file) write_source(*c.file);
    // Rows that succeed add to the request log, so a refused row is compared with the count just
    // before it and not with 0.
    const auto before = requests();
    json g = start(true);
    // Even an unusable source gets a generation as the command's answer; the fault is told by the
    // status event alone.
    ASSERT_TRUE(g.is_number()) << c.name << ": " << g;
    auto events = until_status(g.get<std::uint64_t>());
    if (c.status.empty()) {
      EXPECT_EQ(names(events), (std::vector<std::string>{"source", "snapshot", "status:ready"})) << c.name;
    } else {
      EXPECT_EQ(names(events), (std::vector<std::string>{"source", "status:" + c.status})) << c.name;
      EXPECT_TRUE(events[0]["payload"].is_null()) << c.name;
      EXPECT_EQ(requests(), before) << c.name << ": no request without a valid source";
    }
  }
  // A FIFO in the file's place is refused at once, not waited on.
  std::filesystem::remove(data.path() / "announcements.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_EQ(::mkfifo((data.path() / "announcements.json").c_str(), 0600), 0);
  json g = start(true);
  EXPECT_EQ(names(until_status(g.get<std::uint64_t>())), (std::vector<std::string>{"source", "status:config_failed"}));
}

TEST_F(CloudAnnouncementCommands, AChangedSourceEndsTheTaskAndFailuresAreStatuses) {
  set_sources({{"/a", {{"pages", {{{"status", 401}}}}}}, {"/b", {{"pages", {{{"items", {item("b1")}}}}}}}});
  use_source("/a");
  auto g = start(true).get<std::uint64_t>();
  EXPECT_EQ(names(until_status(g)), (std::vector<std::string>{"source", "status:auth_failed"}));
  // Polls come quickly now; the file names another source before the next one.
  state.timeouts->set("announcements.wait_second", std::chrono::milliseconds(1));
  use_source("/b");
  g = start(true).get<std::uint64_t>();
  EXPECT_EQ(names(until_status(g)), (std::vector<std::string>{"source", "snapshot", "status:ready"}));
  // Only the file changes, with no start after it, so the running task has to notice the new URL
  // by itself.
  use_source("/a");
  // Each call ends at the next status of g. Polls of /b that finished before the change was seen
  // report their own status first, so the loop goes on until source_changed comes or no event is
  // left.
  auto events = until_status(g);
  while (!events.empty() && names(events).back() != "status:source_changed") events = until_status(g);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names(events).back(), "status:source_changed");
  EXPECT_TRUE(events[events.size() - 2]["payload"].is_null());
  // The ended task is never reused: the next start opens a new generation on the new URL.
  state.timeouts->set("announcements.wait_second", std::chrono::hours(1));
  // Without reattach, a running watch on the same source would answer its old number, so a larger
  // one shows that the ended task was not taken up again.
  auto g2 = start(false).get<std::uint64_t>();
  EXPECT_GT(g2, g);
  EXPECT_EQ(names(until_status(g2)), (std::vector<std::string>{"source", "status:auth_failed"}));
}

TEST_F(CloudAnnouncementCommands, TimeOutAndStopDuringAQuery) {
  set_sources({{"/slow", {{"pages", {{{"items", {item("s")}}, {"delayMs", 400}}}}}}});
  use_source("/slow");
  // The answer comes after 400 ms, so a limit of 100 ms runs out first; with the 5 s set below,
  // the same query would succeed.
  state.timeouts->set("announcements.query", std::chrono::milliseconds(100));
  auto g = start(true).get<std::uint64_t>();
  EXPECT_EQ(names(until_status(g)), (std::vector<std::string>{"source", "status:query_timeout"}));

  // Stopped while its query waits: nothing of that generation comes afterwards.
  state.timeouts->set("announcements.query", std::chrono::seconds(5));
  g = start(true).get<std::uint64_t>();
  EXPECT_TRUE(ipc("cloud_announcement_stop", json::object()).is_null());
  // The stop itself moves the generation on by one, so g no longer names the current watch when
  // the slow answer arrives.
  EXPECT_EQ(state.announcements->generation(), g + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the slow answer
  for (const auto& e : events_until_marker(main_)) {
    if (!e["event"].get<std::string>().starts_with("cloud://")) continue;
    EXPECT_EQ(e["event"], "cloud://announcement-source") << e;  // only the one sent by the start
  }
  EXPECT_TRUE(ipc("cloud_announcement_stop", json::object()).is_null());
  EXPECT_EQ(state.announcements->generation(), g + 2) << "a stop without a watch still opens a generation";
}

TEST(AnnouncementWaits, BackOffThenHalfAnHour) {
  using std::chrono::milliseconds;
  // The index is the first argument and the value the wait in seconds: 0 gives half an hour, 1 to
  // 5 climb from 30 to 300, and from 6 on it is half an hour again. The second argument adds
  // thousandths of the wait, so 200 turns 30 s into 36 s.
  const std::vector<std::int64_t> base = {1800, 30, 60, 120, 240, 300, 1800, 1800};
  for (std::uint32_t f = 0; f < base.size(); ++f) {
    EXPECT_EQ(ann::announcement_wait(f, 0), std::chrono::seconds(base[f])) << f;
    EXPECT_EQ(ann::announcement_wait(f, 200), milliseconds(base[f] * 1200)) << f;
  }
  EXPECT_EQ(ann::announcement_wait(1, 1), milliseconds(30030));
  // The largest count must land on the last step without overflowing: 1800 s plus a tenth is
  // 1980000 ms.
  EXPECT_EQ(ann::announcement_wait(UINT32_MAX, 100), milliseconds(1800 * 1100));
  // The third argument is the length of one second, so 60 of them at 1 ms each make 60 ms.
  EXPECT_EQ(ann::announcement_wait(2, 0, milliseconds(1)), milliseconds(60));
}

TEST(AnnouncementSource, AcceptedUrlsAreNormalised) {
  // Scheme and host become lower case, the scheme's default port is dropped and an empty path
  // becomes a slash. Other ports stay, as the 8080 below shows.
  EXPECT_EQ(ann::normalized_query_url("HTTPS://Example.COM:443"), "https://example.com/");
  EXPECT_EQ(ann::normalized_query_url("http://LOCALHOST:80/a"), "http://localhost/a");
  EXPECT_EQ(ann::normalized_query_url("http://127.0.0.1:8080/x/y"), "http://127.0.0.1:8080/x/y");
  EXPECT_EQ(ann::normalized_query_url("http://[::1]:9/q"), "http://[::1]:9/q");
  for (const char* refused : {"http://127.0.0.2/a", "ftp://example.com/", "https://example.com/#f", "https:///x",
                              "https://u@example.com/", "/relative", "https://example.com/?"})
    EXPECT_EQ(ann::normalized_query_url(refused), std::nullopt) << refused;
}

}  // namespace cloud_announcement_commands_test
}  // namespace corvane::app::test
