// The announcement query against a real HTTP peer (tests/peers/mock-announcement-server.mjs):
// paging, entity tags and the cache, every status, the record checks, and the caps.
#include "services/cloud_announcements/announcement_query.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/http_client.h"
#include "core/runtime.h"
#include "services/db/db_test_util.h"
#include "support/node_peer.h"

namespace corvane::services::cloud_announcements {
namespace {

using nlohmann::json;

// Runs query_announcements against a local Node peer whose answers come from a JSON file the tests
// rewrite as they go. A test describes its pages with set_sources, queries through run, which
// folds the result into ids or a failure kind, and can then read the peer's request log to see
// what was sent. The cache belongs to the caller and is passed to each query, so a test decides
// whether a query starts fresh or continues from an earlier answer.
json item(const std::string& id, json over = json::object()) {
  json a = {{"id", id}, {"title", "标题 " + id}, {"body", "正文"}, {"publishedAt", "2026-01-01T00:00:00Z"},
            {"expiresAt", nullptr}, {"visibility", "public"}};
  // Fields in over replace the defaults, so a case names only what it changes.
  a.update(over);
  return a;
}

// Each test gets its own directory, peer process, runtime and client, so sources and logged
// requests do not leak from one test to the next.
class AnnouncementQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.path() / "sources.json";
    // The sources file is written before the peer starts with its path, so the peer does not begin
    // with the file missing.
    set_sources(json::object());
    peer_ = std::make_unique<corvane::test::NodePeer>("mock-announcement-server.mjs",
                                                      std::vector<std::string>{config_.string()});
    ASSERT_TRUE(peer_->running());
  }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes it, so the next query meets the complete new sources without a restart of
  // the peer.
  void set_sources(const json& sources) { std::ofstream(config_) << json{{"sources", sources}}.dump(); }
  std::string url(const std::string& path) const { return peer_->base() + path; }

  // The ids the query gave, or its failure kind.
  std::string run(const std::string& path, AnnouncementCache& cache) {
    auto r = rt_.block_on(query_announcements(http_, url(path), cache));
    if (!r) return r.error().text();
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.id;
    // An empty list gets its own word, so it cannot be confused with an empty error text.
    return out.empty() ? "(empty)" : out;
  }
  // Reads the log from its start, one JSON object per line. It keeps growing across set_sources
  // calls within a test, so the counts are totals. A log that does not exist yet gives an empty
  // list.
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(config_.string() + ".requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Members are destroyed in reverse order, so the peer goes before the directory that holds its
  // files.
  services::test::TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<corvane::test::NodePeer> peer_;
  Runtime rt_;
  // Built from the runtime's executor, so it must stay declared after rt_. It is also destroyed
  // first, while the executor still exists.
  HttpClient http_{rt_.executor()};
};

TEST_F(AnnouncementQuery, OutcomesOfOneQuery) {
  // 254 letters and two quotes make 256 bytes, the longest tag allowed: the quotes count. One more
  // byte gives the refused case.
  const std::string tag256 = "\"" + std::string(254, 'a') + "\"";
  struct Case {
    std::string name;
    json source;
    std::string expected;
  };
  const json page1 = {{"items", {item("a"), item("b")}}, {"hasMore", false}};
  // Every failure discards the ids already collected. Where the fault lies also decides the kind:
  // a 304 with no cache to use is invalid_response on the first page, but query_failed on a later
  // one. In the 412 case page one is sent with the tag "old" while the source holds "v1", so the
  // If-Match of page two cannot match.
  const std::vector<Case> cases = {
      {"one page, no tag", {{"pages", {page1}}}, "a,b"},
      {"empty list", {{"pages", {{{"items", json::array()}}}}}, "(empty)"},
      {"more without a tag", {{"pages", {{{"items", {item("a")}}, {"hasMore", true}}}}}, "invalid_response"},
      {"more on an empty page", {{"etag", "\"v\""}, {"pages", {{{"items", json::array()}, {"hasMore", true}}}}}, "invalid_response"},
      {"two pages, one tag, repeated ids dropped",
       {{"etag", "\"v1\""},
        {"pages", {{{"items", {item("a"), item("b"), item("a", {{"title", "later"}})}}, {"hasMore", true}},
                   {{"items", {item("b"), item("c")}}, {"hasMore", false}}}}},
       "a,b,c"},
      {"a tag that changes between pages",
       {{"etag", "\"v1\""},
        {"pages", {{{"items", {item("a")}}, {"hasMore", true}}, {{"items", {item("b")}}, {"etags", {"\"v2\""}}}}}},
       "query_failed"},
      {"412 to the If-Match of a later page",
       {{"etag", "\"v1\""}, {"pages", {{{"items", {item("a")}}, {"hasMore", true}, {"etags", {"\"old\""}}}, page1}}},
       "query_failed"},
      {"304 to the first page without a cache", {{"pages", {{{"status", 304}}}}}, "invalid_response"},
      {"304 to a later page",
       {{"etag", "\"v1\""}, {"pages", {{{"items", {item("a")}}, {"hasMore", true}}, {{"status", 304}}}}},
       "query_failed"},
      {"weak tag", {{"pages", {{{"items", {item("a")}}, {"etags", {"W/\"v\""}}}}}}, "invalid_response"},
      {"tag of 257 bytes", {{"pages", {{{"items", {item("a")}}, {"etags", {tag256 + "x"}}}}}}, "invalid_response"},
      {"tag of 256 bytes", {{"pages", {{{"items", {item("a")}}, {"etags", {tag256}}}}}}, "a"},
      {"empty tag", {{"pages", {{{"items", {item("a")}}, {"etags", {"\"\""}}}}}}, "a"},
      {"two different tags", {{"pages", {{{"items", {item("a")}}, {"etags", {"\"x\"", "\"y\""}}}}}}, "invalid_response"},
      {"the same tag twice", {{"pages", {{{"items", {item("a")}}, {"etags", {"\"x\"", "\"x\""}}}}}}, "a"},
      {"302 is not followed", {{"pages", {{{"status", 302}}}}}, "query_failed"},
      {"401", {{"pages", {{{"status", 401}}}}}, "auth_failed"},
      {"403", {{"pages", {{{"status", 403}}}}}, "auth_failed"},
      {"404", {{"pages", {{{"status", 404}}}}}, "unsupported"},
      {"501", {{"pages", {{{"status", 501}}}}}, "unsupported"},
      {"500", {{"pages", {{{"status", 500}}}}}, "query_failed"},
      {"success false", {{"pages", {{{"items", {item("a")}}, {"success", false}}}}}, "invalid_response"},
      {"text after the value", {{"pages", {{{"raw", R"({"success":true,"data":[],"page":{"hasMore":false}} x)"}}}}}, "invalid_response"},
      {"unknown keys are ignored",
       {{"pages", {{{"raw", R"({"success":true,"x":1,"data":[{"id":"k","title":"t","body":"","publishedAt":"2026-01-01 10:00:00+08:00","visibility":"public","extra":[]}],"page":{"hasMore":false,"n":2}})"}}}}},
       "k"},
      {"a repeated key", {{"pages", {{{"raw", R"({"success":true,"success":true,"data":[],"page":{"hasMore":false}})"}}}}}, "invalid_response"},
      {"a body over 8 MiB", {{"pages", {{{"items", {item("a")}}, {"padBytes", (8 << 20) + 1}}}}}, "invalid_response"},
      {"a body of 8 MiB", {{"pages", {{{"items", {item("a")}}, {"padBytes", 8 << 20}}}}}, "a"},
  };
  for (const auto& c : cases) {
    set_sources({{"/s", c.source}});
    // A new cache for each case keeps a tag from an earlier one from making this request
    // conditional.
    AnnouncementCache cache;
    EXPECT_EQ(run("/s", cache), c.expected) << c.name;
  }
}

TEST_F(AnnouncementQuery, RecordsAreChecked) {
  // Each entry is laid over a valid item. The title of 80 letters and a leading blank has 81
  // characters and is refused, so length is measured before any trimming.
  const std::vector<std::pair<std::string, json>> invalid = {
      {"visibility in other case", {{"visibility", "Public"}}},
      {"id of 257 bytes", {{"id", std::string(257, 'i')}}},
      {"empty id", {{"id", ""}}},
      {"title of blanks", {{"title", " \u3000 "}}},
      {"title of 81 characters", {{"title", std::string(81, 'T')}}},
      {"80 characters and a leading blank", {{"title", " " + std::string(80, 'T')}}},
      {"body of 20001 characters", {{"body", std::string(20001, 'b')}}},
      {"date without seconds", {{"publishedAt", "2026-01-01T00:00Z"}}},
      {"expiry that is no date", {{"expiresAt", "soon"}}},
      {"title not a text", {{"title", 5}}},
  };
  for (const auto& [name, over] : invalid) {
    // A valid record stands before the bad one, so the expected failure shows that one bad record
    // spoils the whole answer and is not just dropped.
    set_sources({{"/s", {{"pages", {{{"items", {item("ok"), item("x", over)}}}}}}}});
    AnnouncementCache cache;
    EXPECT_EQ(run("/s", cache), "invalid_response") << name;
  }
  // The edges that hold, and a past expiry, which the window hides itself.
  std::string title80;
  // Each of these characters takes 3 bytes in UTF-8, so the title is 240 bytes long and still
  // valid: the limit of 80 counts characters. The id limit is 256 bytes.
  for (int i = 0; i < 80; ++i) title80 += "字";
  set_sources({{"/s", {{"pages", {{{"items", {item(std::string(256, 'i'), {{"title", title80}}),
                                              item("e", {{"body", std::string(20000, 'b')}, {"expiresAt", "2000-01-01t00:00:00.5-05:00"}})}}}}}}}});
  AnnouncementCache cache;
  EXPECT_EQ(run("/s", cache), std::string(256, 'i') + ",e");
  // Written in the record's order, with an absent expiry as null.
  auto listed = rt_.block_on(query_announcements(http_, url("/s"), cache));
  ASSERT_TRUE(listed);
  // Works on a copy and shortens the long id and title, so the expected text stays readable while
  // the other fields come from the query.
  Announcement a = (*listed)[0];
  a.id = "x";
  a.title = "t";
  a.expires_at.reset();
  EXPECT_EQ(json_record_text(a),
            R"({"id":"x","title":"t","body":"正文","publishedAt":"2026-01-01T00:00:00Z","expiresAt":null,"visibility":"public"})");
}

TEST_F(AnnouncementQuery, TheCacheMakesTheFirstPageConditional) {
  // Page one holds a single item yet reports more, which forces a second request that has to carry
  // the tag of the first.
  set_sources({{"/s", {{"etag", "\"v1\""}, {"pages", {{{"items", {item("a")}}, {"hasMore", true}}, {{"items", {item("b")}}}}}}}});
  AnnouncementCache cache;
  ASSERT_EQ(run("/s", cache), "a,b");
  ASSERT_TRUE(cache.entry);
  EXPECT_EQ(cache.entry->etag, "\"v1\"");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["url"], "/s?limit=50&offset=0");
  EXPECT_FALSE(sent[0]["headers"].contains("if-none-match"));
  // The offset grows by the page limit and not by the items received: page one returned one item,
  // and the next request still starts at 50.
  EXPECT_EQ(sent[1]["url"], "/s?limit=50&offset=50");
  // If-Match ties later pages to the version page one came from, so a list that changes midway
  // fails instead of being mixed.
  EXPECT_EQ(sent[1]["headers"]["if-match"], "\"v1\"");

  // Unchanged: one request answered 304, with or without the tag.
  EXPECT_EQ(run("/s", cache), "a,b");
  sent = requests();
  // Two requests filled the cache and only one was added, so the single 304 stands for both pages.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["headers"]["if-none-match"], "\"v1\"");
  set_sources({{"/s", {{"etag", "\"v1\""}, {"bare304", true}}}});
  EXPECT_EQ(run("/s", cache), "a,b");

  // Failures leave the cache as it was.
  set_sources({{"/s", {{"etag", "\"v1\""}, {"etag304", "\"other\""}}}});
  EXPECT_EQ(run("/s", cache), "invalid_response");
  set_sources({{"/s", {{"pages", {{{"status", 500}}}}}}});
  EXPECT_EQ(run("/s", cache), "query_failed");
  // The source now has a tag but no pages, so "a,b" can only come from the cache, which therefore
  // survived both failures.
  set_sources({{"/s", {{"etag", "\"v1\""}}}});
  EXPECT_EQ(run("/s", cache), "a,b");

  // A list without a tag empties it; another URL is never answered from it.
  set_sources({{"/s", {{"pages", {{{"items", {item("n")}}}}}}}, {"/t", {{"pages", {{{"status", 304}}}}}}});
  // The copy holds the entry for /s and is offered to /t. The 304 is then treated as if nothing
  // were cached, and the original stays as it was for the next step.
  AnnouncementCache other = cache;
  EXPECT_EQ(run("/t", other), "invalid_response");
  EXPECT_EQ(run("/s", cache), "n");
  // Without a tag the new list could not be revalidated, so the old entry is cleared instead of
  // being left beside newer content.
  EXPECT_FALSE(cache.entry);
}

TEST_F(AnnouncementQuery, AtMostOneHundredPages) {
  // Both sources have exactly 100 pages. The first ends there and yields 100 x 50 = 5000 records,
  // while the second still reports more on its last page.
  set_sources({{"/full", {{"etag", "\"g\""}, {"generate", {{"pages", 100}, {"perPage", 50}}}}},
               {"/more", {{"etag", "\"g\""}, {"generate", {{"pages", 100}, {"perPage", 1}, {"lastHasMore", true}}}}}});
  AnnouncementCache cache;
  auto full = rt_.block_on(query_announcements(http_, url("/full"), cache));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->size(), 5000u);
  EXPECT_EQ(run("/more", cache), "page_limit");
  // 100 requests for each source: page_limit is returned without asking for page 101.
  EXPECT_EQ(requests().size(), 200u);
}

// The scope is the SHA-256, in lower-case hex, of the word public, a newline and the URL. The
// fixed value pins that exact input, so a changed separator or an added final newline would give a
// different scope.
TEST(AnnouncementScope, IsTheDigestOfTheSource) {
  // printf 'public\nhttps://a.example/x' | sha256sum
  EXPECT_EQ(announcement_scope("https://a.example/x"), "74dcb7c63a6dbefacb3b7e81429322d884c0171646f1a509d9a1cb9780bbf22a");
}

}  // namespace
}  // namespace corvane::services::cloud_announcements
