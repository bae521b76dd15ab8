// The online document and category commands as the window calls them: over /ipc, against a
// real database, with the desktop's opener replaced by a recording script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app_test_util.h"
#include "window_ipc_test.h"

namespace corvane::app::test {
namespace online_document_commands_test {

// Sends document and category requests through the window's server and checks both the JSON
// replies and the rows left in the database. The small helpers wrap a request in the shape its
// command takes and hand back the reply as it came, so a refusal is an object with an "error"
// member and not an exception. Where the commands cannot produce a state, such as fixed update
// times, a malformed tag list or a failing delete, the tests write it with SQL and then go back to
// the commands. That needs the base set-up to have run before the server starts, since both sides
// work on the same state.
class OnlineDocumentCommands : public WindowIpcTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes it end
    // the set-up too.
    ASSERT_NO_FATAL_FAILURE(start_window_server());
  }
  json create(json request) { return ipc("document_create", {{"request", std::move(request)}}); }
  // Without a sort order the request carries an explicit null, which the command stores as 0.
  json category(const std::string& name, json sort = nullptr) {
    return ipc("document_category_create", {{"request", {{"name", name}, {"sortOrder", sort}}}});
  }
  json list(json request) { return ipc("document_list", {{"request", std::move(request)}}); }
  std::vector<std::string> titles(const json& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d["title"].get<std::string>());
    return out;
  }
  // The table name is joined into the statement because SQL cannot bind a name as a parameter, so
  // pass only literals. A failed query gives -1, a value COUNT(*) cannot return.
  std::int64_t count(const std::string& table) {
    auto job = [table](services::db::Connection& c) { return c.query_i64("SELECT COUNT(*) FROM " + table); };
    auto n = rt.block_on(state.db->run(std::move(job)));
    return n ? *n : -1;
  }
};

TEST_F(OnlineDocumentCommands, CreateNormalisesAndClassifies) {
  // Tags are trimmed first, then blanks and repeats are dropped in order of first appearance: " a"
  // becomes "a", the second "a" and "" go, and "b " becomes "b". "B" stays beside "b" because the
  // comparison is case-sensitive.
  json doc = create({{"url", "  https://docs.qq.com/doc/DAbC123?tab=x \t"},
                     {"tags", {" a", "a", "", "B", "b "}}});
  ASSERT_FALSE(doc.contains("error")) << doc;
  EXPECT_EQ(doc["url"], "https://docs.qq.com/doc/DAbC123?tab=x");
  // With no title given, the trimmed URL stands in for it; a title of blanks is treated the same
  // way below.
  EXPECT_EQ(doc["title"], doc["url"]);
  EXPECT_EQ(doc["provider"], "tencent");
  EXPECT_EQ(doc["providerFileId"], "DAbC123");
  EXPECT_EQ(doc["tags"], json({"a", "B", "b"}));
  EXPECT_TRUE(doc["metadataWarning"].is_null());
  EXPECT_TRUE(doc["categoryId"].is_null());
  EXPECT_EQ(doc["id"].get<std::string>().size(), 36u);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(json(keys).size(), 12u);

  json again = create({{"url", "https://docs.qq.com/doc/DAbC123?tab=x"}, {"title", "   "}});
  EXPECT_NE(again["id"], doc["id"]) << "the same link twice is two documents";
  EXPECT_EQ(again["title"], "https://docs.qq.com/doc/DAbC123?tab=x");

  // The provider comes from the host: docs.qq.com appearing only in the query string leaves this
  // link generic.
  json generic = create({{"url", "https://example.com/?u=docs.qq.com"}, {"notes", ""}});
  EXPECT_EQ(generic["provider"], "generic");
  EXPECT_EQ(generic["metadataWarning"], "Metadata lookup is not configured for this provider");
  EXPECT_EQ(generic["notes"], "") << "notes are stored as received";

  // Refusals store nothing.
  const auto before = count("online_documents");
  // U+3000, the ideographic space, counts as blank, so trimming is not limited to ASCII white
  // space.
  EXPECT_EQ(error_of(create({{"url", " \u3000 "}})), "Document URL is required");
  EXPECT_EQ(error_of(create({{"url", "https://x.example"}, {"categoryId", "nope"}})),
            "Document category not found: nope");
  // An empty category id is looked up like any other and refused; it does not mean "no category".
  // The list filter differs, since there a blank id means no filter.
  EXPECT_EQ(error_of(create({{"url", "https://x.example"}, {"categoryId", ""}})),
            "Document category not found: ");
  EXPECT_EQ(error_of(create({{"title", "no url"}})),
            "invalid args `request` for command `document_create`: missing field `url`");
  // Here the whole "request" argument is absent, while the case above has a request without its
  // "url" field; the two are reported with different texts.
  EXPECT_EQ(error_of(ipc("document_create", json::object())),
            "invalid args `request` for command `document_create`: command document_create missing required key request");
  EXPECT_EQ(count("online_documents"), before);
}

// A document is opened in the browser: what is no web address is refused when it is added.
TEST_F(OnlineDocumentCommands, CreateTakesOnlyWebAddresses) {
  const struct {
    std::string url;
    bool taken;
  } cases[] = {
      {"https://docs.qq.com/doc/x", true},
      {"HTTP://Example.com", true},
      {"https://user@host.example/a", true},
      {"https://[::1]:8080/doc", true},
      {"https://www.yuque.com/团队/文档", true},
      {"javascript:alert(1)", false},
      {" JavaScript:alert(document.cookie)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>1</script>", false},
      {"vbscript:msgbox", false},
      {"ftp://files.example/doc", false},
      {"mailto:a@b.example", false},
      {"docs.qq.com/doc/x", false},
      {"//docs.qq.com/doc/x", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/path", false},
      {"http:docs.qq.com", false},
  };
  for (const auto& c : cases) {
    // Counted again for each case, because every accepted address before it has added a row.
    const auto before = count("online_documents");
    const json got = create({{"url", c.url}});
    if (c.taken) {
      EXPECT_FALSE(got.contains("error")) << c.url << ": " << got;
      EXPECT_EQ(count("online_documents"), before + 1) << c.url;
    } else {
      EXPECT_EQ(error_of(got), "DOCUMENT_URL_NOT_WEB: 在线文档只支持以 http:// 或 https:// 开头的网页地址") << c.url;
      EXPECT_EQ(count("online_documents"), before) << c.url;
    }
  }
}

TEST_F(OnlineDocumentCommands, ListSearchesTitleUrlNotesAndTags) {
  json design = category("Design");
  sql("UPDATE online_documents SET updated_at = updated_at");  // nothing yet
  // The three documents differ in where "api" occurs: in the title and tags here, only in the
  // content of "Other", and only in the notes of "Notes only". A search for it therefore shows
  // which fields are read.
  create({{"url", "https://a.example/1"}, {"title", "API Guide"}, {"tags", {"design", "api"}},
          {"categoryId", design["id"]}});
  create({{"url", "https://a.example/2"}, {"title", "Other"}, {"content", "api inside"},
          {"tags", {"design"}}});
  create({{"url", "https://a.example/3"}, {"title", "Notes only"}, {"notes", "see the API"}});
  // Fixed update times decide the order: most recent first, then by title.
  sql("UPDATE online_documents SET updated_at = '2024-01-01 00:00:00' WHERE title = 'API Guide';"
      "UPDATE online_documents SET updated_at = '2024-01-02 00:00:00' WHERE title <> 'API Guide';");

  struct Case {
    json request;
    std::vector<std::string> titles;
  };
  const std::string cat = design["id"].get<std::string>();
  // The query is trimmed and matched without regard to ASCII case. A document must carry all the
  // tags asked for, and query, tags and category narrow the result together. A blank category id
  // means no filter, but one that is not blank is compared untrimmed, so a leading space before a
  // real id matches nothing. "Notes only" and "Other" share an update time and are ordered by
  // title; "API Guide" is a day older and comes last.
  const std::vector<Case> cases = {
      {json::object(), {"Notes only", "Other", "API Guide"}},
      {{{"query", "  API  "}}, {"Notes only", "API Guide"}},  // content is not searched
      {{{"query", "   "}}, {"Notes only", "Other", "API Guide"}},
      {{{"query", "a.example/2"}}, {"Other"}},
      {{{"categoryId", cat}}, {"API Guide"}},
      {{{"categoryId", " " + cat}}, {}},
      {{{"categoryId", "  "}}, {"Notes only", "Other", "API Guide"}},
      {{{"tags", {"DESIGN"}}}, {"Other", "API Guide"}},
      {{{"tags", {"design", "api"}}}, {"API Guide"}},
      {{{"tags", json::array()}}, {"Notes only", "Other", "API Guide"}},
      {{{"query", "guide"}, {"tags", {"api"}}, {"categoryId", cat}}, {"API Guide"}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(list(c.request)), c.titles) << c.request;

  // Tags the list reads in place (a hand-written list with blanks) and tags it leaves to the JSON
  // reader (escapes, bytes beyond ASCII) are searched and matched alike.
  create({{"url", "https://a.example/4"}, {"title", "Wide"}, {"tags", {"设计", "say \"hi\"", "Ünï"}}});
  create({{"url", "https://a.example/5"}, {"title", "Spaced"}});
  // Written with SQL so that the spaces and the line break inside the array reach the column as
  // they are.
  sql("UPDATE online_documents SET tags_json = ' [ \"roomy\" ,\n\"x\" ] ' WHERE title = 'Spaced'");
  // The query runs over one joined text, with a single space between fields and between tags. For
  // "Spaced" it ends in "/5", a space, the empty notes, another space and "roomy x", which is why
  // "/5  roomy" needs two spaces. A tag filter instead compares whole tags. "ünï" misses "Ünï"
  // because the capital Ü is not folded.
  const std::vector<Case> tag_cases = {
      {{{"query", "设计"}}, {"Wide"}},
      {{{"query", "say \"hi\""}}, {"Wide"}},
      {{{"tags", {"SAY \"HI\""}}}, {"Wide"}},
      {{{"query", "ünï"}}, {}},  // letter case is folded for ASCII only
      {{{"query", "roomy x"}}, {"Spaced"}},
      {{{"query", "/5  roomy"}}, {"Spaced"}},  // the URL, the empty notes, then the tags
      {{{"tags", {"X"}}}, {"Spaced"}},
  };
  for (const auto& c : tag_cases) EXPECT_EQ(titles(list(c.request)), c.titles) << c.request;
  EXPECT_EQ(list({{"query", "spaced"}})[0]["tags"], json({"roomy", "x"}));
  EXPECT_EQ(list({{"query", "wide"}})[0]["tags"], json({"设计", "say \"hi\"", "Ünï"}));
  // Leaves only the three first documents for the steps that follow.
  sql("DELETE FROM online_documents WHERE title IN ('Wide', 'Spaced')");

  // A stored tag list that does not read lists the document without tags.
  sql("UPDATE online_documents SET tags_json = '{\"x\":1}' WHERE title = 'Other'");
  // The column now holds valid JSON that is an object and not an array. One such row must not make
  // the whole listing fail.
  json docs = list({{"query", "other"}});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["tags"], json::array());
  // Updating it without tags rewrites the list it read.
  json updated = ipc("document_update", {{"request", {{"id", docs[0]["id"]}, {"title", "Other 2"}}}});
  EXPECT_EQ(updated["tags"], json::array());
  // The column is read directly because the reply shows an empty list whether or not the stored
  // text was rewritten.
  auto job = [id = docs[0]["id"].get<std::string>()](services::db::Connection& c) {
    return c.query_row<std::string>("SELECT tags_json FROM online_documents WHERE id = ?1", {id},
                                    [](const services::db::Row& r) { return r.text(0); });
  };
  auto stored = rt.block_on(state.db->run(std::move(job)));
  // The outer value tells whether the query ran, the inner one whether a row was found; both must
  // hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "[]");
}

TEST_F(OnlineDocumentCommands, UpdateKeepsWhatIsNotGiven) {
  json cat = category("Work");
  json doc = create({{"url", "https://www.notion.so/My-Page-0123abcd"}, {"title", "Page"},
                     {"categoryId", cat["id"]}, {"tags", {"x"}}, {"notes", "n"}, {"content", "c"}});
  // The id is the part after the last dash of the page name: "My-Page-0123abcd" gives "0123abcd".
  ASSERT_EQ(doc["providerFileId"], "0123abcd");
  const std::string id = doc["id"].get<std::string>();
  // Takes the changes by value, so adding the id touches only this copy.
  auto update = [&](json changes) {
    changes["id"] = id;
    return ipc("document_update", {{"request", changes}});
  };
  // A blank title and a null category both mean "leave as it is", so null does not take a document
  // out of its category.
  json same = update({{"title", "  "}, {"categoryId", nullptr}});
  EXPECT_EQ(same["title"], "Page");
  EXPECT_EQ(same["categoryId"], cat["id"]);
  EXPECT_EQ(same["notes"], "n");
  // Empty notes are a real value and overwrite the old ones, unlike a blank title. Tags go through
  // the same clean-up as on creation.
  json changed = update({{"title", " New "}, {"tags", {" a", "a", "", "b"}}, {"notes", ""}});
  EXPECT_EQ(changed["title"], "New");
  EXPECT_EQ(changed["tags"], json({"a", "b"}));
  EXPECT_EQ(changed["notes"], "");
  EXPECT_EQ(changed["content"], "c");
  EXPECT_EQ(changed["url"], doc["url"]);
  EXPECT_EQ(changed["provider"], "notion");
  // An empty list clears the tags.
  EXPECT_EQ(update({{"tags", json::array()}})["tags"], json::array());
  // The title alone would be acceptable; it must not be written when the category in the same
  // request is refused.
  EXPECT_EQ(error_of(update({{"categoryId", "gone"}, {"title", "Lost"}})), "Document category not found: gone");
  EXPECT_EQ(list({{"query", "lost"}}).size(), 0u) << "a refused update writes nothing";

  for (const char* cmd : {"document_delete", "document_open_external", "document_build_chat_reference"})
    EXPECT_EQ(error_of(ipc(cmd, {{"id", "missing"}})), "Document not found: missing") << cmd;
  EXPECT_EQ(error_of(ipc("document_update", {{"request", {{"id", "missing"}}}})), "Document not found: missing");

  json ref = ipc("document_build_chat_reference", {{"id", id}});
  // The reference holds just these four fields, so neither notes nor content go with it.
  EXPECT_EQ(ref.dump(), json({{"type", "onlineDocument"}, {"id", id}, {"title", "New"},
                              {"url", "https://www.notion.so/My-Page-0123abcd"}}).dump());
  EXPECT_TRUE(ipc("document_delete", {{"id", id}}).is_null());
  // A second delete is refused, not quietly accepted as already done.
  EXPECT_EQ(error_of(ipc("document_delete", {{"id", id}})), "Document not found: " + id);
}

TEST_F(OnlineDocumentCommands, CategoriesOrderNamesAndDeletes) {
  EXPECT_EQ(ipc("document_category_list", json::object()), json::array());
  category("b", 2);
  category("z", 1);
  category("a", 1);
  json design = category("  Design  ");
  EXPECT_EQ(design["name"], "Design");
  EXPECT_EQ(design["sortOrder"], 0);
  EXPECT_EQ(category("neg", -3)["sortOrder"], -3);
  // The name was stored trimmed, so "Design" collides with the earlier "  Design  ".
  EXPECT_THAT(error_of(category("Design")), ::testing::HasSubstr("UNIQUE constraint failed"));
  EXPECT_FALSE(category("design").contains("error")) << "names are compared byte for byte";
  EXPECT_EQ(error_of(category(" \t")), "Category name is required");
  // The inner braces build the array ["pos", 7], not an object: its elements are taken in field
  // order, name first and then sort order.
  json positional = ipc("document_category_create", {{"request", {"pos", 7}}});
  EXPECT_EQ(positional["sortOrder"], 7);
  EXPECT_THAT(error_of(ipc("document_category_create", {{"request", "x"}})),
              ::testing::HasSubstr("struct CreateDocumentCategoryRequest"));
  EXPECT_THAT(error_of(ipc("document_category_create", {{"request", {{"name", "f"}, {"sortOrder", 1.5}}}})),
              ::testing::HasSubstr("invalid args `request` for command `document_category_create`"));

  std::vector<std::string> names;
  for (const auto& c : ipc("document_category_list", json::object())) names.push_back(c["name"].get<std::string>());
  // Sort order decides first, then the name by bytes: "Design" and "design" are both 0 and a
  // capital D sorts before a small d; "a" and "z" are both 1, although "z" was created first.
  EXPECT_EQ(names, (std::vector<std::string>{"neg", "Design", "design", "a", "z", "b", "pos"}));

  // Rename and move; a blank name changes nothing.
  const std::string id = design["id"].get<std::string>();
  auto update = [&](json req) { return ipc("document_category_update", {{"request", req}}); };
  EXPECT_EQ(update({{"id", id}, {"sortOrder", 5}})["name"], "Design");
  EXPECT_EQ(update({{"id", id}, {"name", " Plans "}})["sortOrder"], 5);
  // A blank name is refused here, whereas a document update ignores a blank title.
  EXPECT_EQ(error_of(update({{"id", id}, {"name", "  "}})), "Category name is required");
  // An update with only the id returns the row unchanged, which also shows that the refused one
  // before it wrote nothing.
  EXPECT_EQ(update({{"id", id}})["name"], "Plans");
  EXPECT_THAT(error_of(update({{"id", id}, {"name", "a"}})), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(error_of(update({{"id", "none"}})), "Document category not found: none");

  // Deleting keeps the documents (without a category) or takes them along.
  json kept = create({{"url", "https://k.example"}, {"categoryId", id}});
  // The flag has no default: a caller must say what happens to the documents. The refusal leaves
  // the category in place for the next call.
  EXPECT_THAT(error_of(ipc("document_category_delete", {{"id", id}})),
              ::testing::HasSubstr("missing required key delete_contained_documents"));
  EXPECT_TRUE(ipc("document_category_delete", {{"id", id}, {"delete_contained_documents", false}}).is_null());
  json after = list({{"query", "k.example"}});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0]["categoryId"].is_null());
  // With "Plans" deleted the order is neg, design, a, z, b, pos, so index 4 is "b".
  const std::string zid = ipc("document_category_list", json::object())[4]["id"].get<std::string>();
  create({{"url", "https://gone.example"}, {"categoryId", zid}});
  EXPECT_TRUE(ipc("document_category_delete", {{"id", zid}, {"delete_contained_documents", true}}).is_null());
  EXPECT_EQ(list({{"query", "gone.example"}}).size(), 0u);
  EXPECT_EQ(error_of(ipc("document_category_delete", {{"id", zid}, {"delete_contained_documents", true}})),
            "Document category not found: " + zid);
}

TEST_F(OnlineDocumentCommands, FailedCategoryDeleteLeavesEverything) {
  json cat = category("Held");
  create({{"url", "https://held.example/1"}, {"categoryId", cat["id"]}});
  create({{"url", "https://held.example/2"}, {"categoryId", cat["id"]}});
  // The second statement fails: the documents must not be gone or detached by the first.
  sql("CREATE TRIGGER refuse_category_delete BEFORE DELETE ON online_document_categories "
      "BEGIN SELECT RAISE(ABORT, 'category delete refused'); END;");
  // True would delete the two documents and false would detach them; either would empty the
  // listing by category. SQLite's ABORT undoes only the failing statement, so the earlier one is
  // undone only if the command rolls back its whole transaction. The second round also relies on
  // the first having left everything in place.
  for (bool with_documents : {true, false}) {
    EXPECT_EQ(error_of(ipc("document_category_delete",
                           {{"id", cat["id"]}, {"delete_contained_documents", with_documents}})),
              "category delete refused");
    EXPECT_EQ(list({{"categoryId", cat["id"]}}).size(), 2u);
    EXPECT_EQ(ipc("document_category_list", json::object()).size(), 1u);
  }
}

TEST_F(OnlineDocumentCommands, OpensOnlyWebLinksThroughTheOpener) {
  services::test::TempDir dir;
  const auto record = dir.path() / "opened";
  // Each argument goes on a line of its own and is appended, so an extra argument or an extra call
  // would show in the record. The temporary stream closes at the end of this statement, before the
  // script can be run.
  std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  ::chmod((dir.path() / "xdg-open").c_str(), 0755);
  // The script's directory comes first, so a search of PATH finds it ahead of an installed
  // xdg-open.
  corvane::test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());

  // Create refuses such a link; one stored before that, or written there by hand, still never
  // reaches the opener.
  auto planted = [](services::db::Connection& c) {
    return c.execute("INSERT INTO online_documents (id, title, url) VALUES ('old-file', 't', 'file:///etc/passwd')");
  };
  ASSERT_TRUE(rt.block_on(state.db->run(std::move(planted))).ok());
  // Tried before the web link, so that had it been opened, its line would stand in the record when
  // that is compared.
  EXPECT_FALSE(error_of(ipc("document_open_external", {{"id", "old-file"}})).empty());
  json web = create({{"url", "https://www.yuque.com/team/book/abc123"}});
  EXPECT_EQ(web["providerFileId"], "abc123");
  EXPECT_TRUE(ipc("document_open_external", {{"id", web["id"]}}).is_null());
  ASSERT_TRUE(wait_for_file(record));
  std::string lines;
  // The shell creates the file before printf writes to it, so it can exist and still be empty.
  // This polls for the line's end, up to 300 times 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && lines.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = services::test::read_file(record);
  }
  EXPECT_EQ(lines, "https://www.yuque.com/team/book/abc123\n") << "the file link never reached the opener";
}

}  // namespace online_document_commands_test
}  // namespace corvane::app::test
