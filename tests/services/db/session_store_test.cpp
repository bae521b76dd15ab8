// Sessions, messages and projects in the store: ordering, the guarded save and the life of a
// session.
#include <algorithm>

#include "core/json_strict.h"
#include "core/time_util.h"
#include "services/db/db_test_util.h"
#include "support/test_util.h"
#include "services/db/project_identity.h"
#include "services/db/session_create.h"
#include "services/db/session_store.h"
#include "services/session_queue/queue_store.h"
#include "services/experts/handoff_checks.h"

namespace corvane::services::test {
namespace {

// Fixture for these tests. A Message built here reaches the database when a test hands it to
// insert_message or save_message, while add_run writes its row at once. The sql helpers go round
// the store, so tests use them to set states and read columns without passing through the methods
// being tested.
class SessionStore : public DbTest {
 protected:
  // Keeps the list's own order, so comparing the result with an expected vector checks the sorting
  // as well as which sessions are present.
  std::vector<std::string> ids(const std::vector<Session>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }

  // Content is fixed, so two calls with the same arguments give equal messages. The guarded save
  // test builds on this: its repeats and conflicts differ just in the field it changes.
  Message message(std::string id, std::string session, std::string role = "user",
                  std::string created = "2024-05-01 10:00:00") {
    Message m;
    m.id = std::move(id);
    m.session_id = std::move(session);
    m.role = std::move(role);
    m.content = "hello";
    m.created_at = std::move(created);
    return m;
  }

  // The arguments are joined into the SQL text unescaped, so none may hold a single quote; double
  // quotes in the checkpoint JSON are fine. input_id is derived from the run ("r1" gives "in-r1")
  // and user_message_id is left out, so a test that needs it writes its own INSERT.
  void add_run(const std::string& run, const std::string& session, const std::string& phase,
               const std::string& checkpoint) {
    sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, "
        "checkpoint_json) VALUES ('" +
        run + "', '" + session + "', 'in-" + run + "', '" + phase + "', '" + checkpoint + "')");
  }
};

// Timestamps of both stored forms order by their instant, not by their text.
TEST_F(SessionStore, ListsOrderMixedTimestampFormsByTime) {
  // This pair separates the two orders. As text, "2024-05-01T09:00:00.5" sorts after "2024-05-01
  // 10:00:00" because 'T' is greater than a space; as instants, 09:00 comes before 10:00, so
  // older-rfc must be listed after newer-sqlite.
  add_session("older-rfc", "2024-05-01T08:00:00+00:00", "2024-05-01T09:00:00.5+00:00", "alpha");
  add_session("newer-sqlite", "2024-05-01 08:00:00", "2024-05-01 10:00:00", "alpha beta");
  add_session("newest-rfc", "2024-05-01T08:00:00+00:00", "2024-05-01T11:00:00+00:00", "gamma");
  // Both pinned sessions have the oldest update time in the set and share it. Their place at the
  // top can therefore come from the pin alone, and their order from pinned_at, with March before
  // February.
  add_session("pinned-early", "2024-01-01 00:00:00", "2024-01-01 00:00:00", "x");
  add_session("pinned-late", "2024-01-01 00:00:00", "2024-01-01 00:00:00", "x");
  sql("UPDATE sessions SET pinned = 1, pinned_at = '2024-02-01T00:00:00+00:00' "
      "WHERE id = 'pinned-early';"
      "UPDATE sessions SET pinned = 1, pinned_at = '2024-03-01T00:00:00+00:00' "
      "WHERE id = 'pinned-late';");
  // Archived with the latest update time and a title that matches the search, so it would lead
  // both results if archived rows were let through.
  add_session("archived", "2024-09-01 00:00:00", "2024-09-01 00:00:00", "alpha");
  sql("UPDATE sessions SET archived_at = '2024-09-02T00:00:00+00:00' WHERE id = 'archived'");

  // Pinned sessions come first, latest pin first, then the others by update time, newest first.
  EXPECT_EQ(ids(*await(db->list_sessions())),
            (std::vector<std::string>{"pinned-late", "pinned-early", "newest-rfc", "newer-sqlite",
                                      "older-rfc"}));
  // The match ignores letter case and finds part of a title: "ALPHA" matches "alpha" and "alpha
  // beta". The results follow the order of the list.
  EXPECT_EQ(ids(*await(db->search_sessions("ALPHA"))),
            (std::vector<std::string>{"newer-sqlite", "older-rfc"}));
  // No title here holds a percent sign, so five hits mean that "%" works as a wildcard. It gives
  // the same five unarchived sessions as an empty search.
  EXPECT_EQ(await(db->search_sessions("%"))->size(), 5u);
  EXPECT_EQ(await(db->search_sessions(""))->size(), 5u);
}

TEST_F(SessionStore, MessagesAndHistoryPagesOrderByTimeWithInsertionAsTieBreak) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  // Inserted out of order, in both forms, two with the same instant.
  const std::pair<const char*, const char*> rows[] = {
      {"m3", "2024-05-01 10:00:01"},
      {"m1", "2024-05-01T10:00:00.000+00:00"},
      {"m2", "2024-05-01 10:00:00.500"},
      {"m4", "2024-05-01T10:00:01+00:00"},
  };
  // The rows go in as m3, m1, m2, m4. m3 and m4 name the same second in different forms, so
  // insertion order has to put m3 first, although as text the form with a space and the one with
  // 'T' differ.
  for (auto [id, at] : rows)
    ASSERT_TRUE(await(db->insert_message(message(id, "s", "user", at))).ok());
  std::vector<std::string> order;
  auto messages = await(db->get_messages("s"));
  for (const auto& m : *messages) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // A page takes the newest messages: with limit 2 these are m3 and m4, and has_more reports that
  // m1 and m2 remain. Both rows stand at 10:00:01 UTC, which is 1714557601000 in milliseconds, so
  // the first timestamp does not depend on how the tie is broken.
  auto page = await(db->load_message_history_page("s", 2, std::nullopt));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["has_more"], true);
  ASSERT_EQ((*page)["messages"].size(), 2u);
  EXPECT_EQ((*page)["messages"][0]["timestamp"], 1714557601000);
  // Before 10:00:00.600 holds m1 and m2 only, whatever their stored form.
  auto before = await(db->load_message_history_page("s", 50, 1714557600600));
  ASSERT_TRUE(before.ok());
  EXPECT_EQ((*before)["messages"].size(), 2u);
  EXPECT_EQ((*before)["has_more"], false);
  // A limit of 0 is raised to 1, so the page still holds one message.
  auto clamped = await(db->load_message_history_page("s", 0, std::nullopt));
  EXPECT_EQ((*clamped)["messages"].size(), 1u);
  auto far = await(db->load_message_history_page("s", 10, INT64_MAX));
  EXPECT_EQ((*far)["messages"].size(), 0u) << "out of range means the epoch";
  // A bound of .123 holds the same second written without a fraction; a page exactly as long
  // as what is left has no more.
  struct Edge {
    // messages and more are the expected size of the page and its has_more; before is the upper
    // bound in milliseconds, absent when the page starts at the newest message.
    std::int64_t limit;
    std::optional<std::int64_t> before;
    std::size_t messages;
    bool more;
  };
  // The bound is exclusive: at 1714557600000, the exact instant of m1, nothing is left. At
  // 1714557600600 m1 and m2 qualify, so limit 1 returns one and reports more. At 1714557601123 all
  // four qualify: limit 50 has no more, limit 3 has.
  for (const Edge& e : {Edge{4, std::nullopt, 4, false}, Edge{3, std::nullopt, 3, true}, Edge{50, 1714557601123, 4, false},
                        Edge{3, 1714557601123, 3, true}, Edge{1, 1714557600600, 1, true}, Edge{5, 1714557600000, 0, false}}) {
    auto p = await(db->load_message_history_page("s", e.limit, e.before));
    ASSERT_TRUE(p.ok());
    // In the failure text, -1 stands for a page without a bound.
    EXPECT_EQ((*p)["messages"].size(), e.messages) << e.limit << " " << e.before.value_or(-1);
    EXPECT_EQ((*p)["has_more"], e.more) << e.limit << " " << e.before.value_or(-1);
  }
  // Both page forms walk the instant index instead of sorting the session's messages.
  for (const char* where : {"session_id = 's'", "session_id = 's' AND julianday(created_at) < julianday('2024-05-01')"}) {
    std::string plan;
    // The job writes into plan through a reference. That holds because await finishes the job
    // before plan goes out of scope at the end of the loop body.
    auto job = [&plan, where](services::db::Connection& c) -> Status {
      return c.for_each(std::string("EXPLAIN QUERY PLAN SELECT role FROM messages WHERE ") + where +
                            " ORDER BY julianday(created_at) DESC, rowid DESC LIMIT 3",
                        {}, [&plan](const services::db::Row& r) -> Status {
                          // Column 3 of EXPLAIN QUERY PLAN is the readable detail text; the three
                          // before it are numbers.
                          plan += std::string(r.text_view(3)) + "\n";
                          return {};
                        });
    };
    ASSERT_TRUE(await(db->run(job)).ok());
    // SQLite reports "USE TEMP B-TREE" when it has to sort rows itself. Its absence, together with
    // the index name, shows that the index already delivers the rows in the order asked for, so
    // LIMIT can stop early.
    EXPECT_NE(plan.find("idx_messages_session_instant"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// A notice of Corvane's own stands before the input being sent now (a user message whose run is
// still open), else at the end, and is saved once: not again while it is the message it would
// follow.
TEST_F(SessionStore, AChatNoticeStandsBeforeTheInputBeingSentAndIsSavedOnce) {
  // Session "s" covers an input with an open run. The message before it and the input use
  // different timestamp forms, so the notice has to be placed by instant.
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  ASSERT_TRUE(await(db->insert_message(message("old", "s", "assistant", "2024-05-01T10:00:00.000Z"))).ok());
  ASSERT_TRUE(await(db->insert_message(message("sending", "s", "user", "2024-05-01 10:00:05"))).ok());
  // Written by hand because add_run leaves user_message_id empty, and this test ties the open run
  // to the message "sending" through that column.
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, user_message_id, phase, checkpoint_json) "
      "VALUES ('run-1', 's', 'sending', 'sending', 'preparing', '{}')");
  // The result has two levels: an error, or success holding an optional message that is empty when
  // the notice was already there and nothing was written.
  auto save = [&] {
    return await(db->run([](services::db::Connection& c) { return services::db::save_chat_notice(c, "s", "记不得了"); }));
  };
  auto order = [&] {
    std::vector<std::string> ids;
    // Held here: the loop over the dereferenced temporary would read a destroyed result.
    const auto messages = await(db->get_messages("s"));
    // The id of the notice is not known to the test beforehand, so it is named by its role; the
    // other messages in this session are not system messages.
    for (const auto& m : *messages) ids.push_back(m.role == "system" ? "notice" : m.id);
    return ids;
  };
  auto first = save();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->role, "system");
  // The notice is dated one millisecond before the input: 10:00:05 becomes 10:00:04.999. Sorting
  // by time then puts it between "old" and "sending", although it was inserted last.
  EXPECT_EQ((*first)->created_at, "2024-05-01T10:00:04.999Z");
  EXPECT_EQ(order(), (std::vector<std::string>{"old", "notice", "sending"}));
  auto again = save();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "the notice is already the message it would follow";

  // Closing the run means that "sending" is no longer the input being sent, so the next notice
  // belongs at the end. With "answer" added, the message it would follow is no longer a notice,
  // and a second one may be saved.
  sql("UPDATE session_run_checkpoints SET phase = 'closed'");
  ASSERT_TRUE(await(db->insert_message(message("answer", "s", "assistant", "2024-05-01T10:00:09Z"))).ok());
  auto later = save();
  ASSERT_TRUE(later.ok() && *later) << "a new notice once something came after the first";
  EXPECT_EQ(order(), (std::vector<std::string>{"old", "notice", "sending", "answer", "notice"}));

  // A message saved for sending whose run is not open yet is the input too; a last message whose
  // run closed is not.
  auto save_in = [&](const char* sid) {
    return await(db->run([sid](services::db::Connection& c) { return services::db::save_chat_notice(c, sid, "记不得了"); }));
  };
  // Session "t" has no run rows at all. Its last message, "saved", is a user message and counts as
  // the input, so the notice goes one millisecond before it and after "reply".
  add_session("t", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  ASSERT_TRUE(await(db->insert_message(message("answered", "t", "user", "2024-05-01T10:00:00.000Z"))).ok());
  ASSERT_TRUE(await(db->insert_message(message("reply", "t", "assistant", "2024-05-01T10:00:01.000Z"))).ok());
  ASSERT_TRUE(await(db->insert_message(message("saved", "t", "user", "2024-05-01T10:00:05.000Z"))).ok());
  auto unsent = save_in("t");
  ASSERT_TRUE(unsent.ok() && *unsent) << unsent.error().text();
  EXPECT_EQ((*unsent)->created_at, "2024-05-01T10:00:04.999Z");
  // Session "u" also ends in a user message, but here its run is closed, so the notice must follow
  // it. This is the counterpart of "t": the closed run alone changes the answer.
  add_session("u", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  ASSERT_TRUE(await(db->insert_message(message("closed", "u", "user", "2024-05-01T10:00:00.000Z"))).ok());
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, user_message_id, phase, checkpoint_json) "
      "VALUES ('run-u', 'u', 'closed', 'closed', 'closed', '{}')");
  auto after_closed = save_in("u");
  ASSERT_TRUE(after_closed.ok() && *after_closed);
  // Compared as strings, which agrees with time order as long as both have the same "T...Z" form
  // with milliseconds.
  EXPECT_GT((*after_closed)->created_at, std::string("2024-05-01T10:00:00.000Z")) << "a closed run's input was sent";
}

TEST_F(SessionStore, GuardedSaveAcceptsRepeatsAndRefusesConflictsAndLeasedResults) {
  // The update time lies far in the past, so any save that touches the session shows as a changed
  // value.
  add_session("s", "2024-05-01 08:00:00", "2000-01-01 00:00:00");
  add_session("other", "2024-05-01 08:00:00", "2000-01-01 00:00:00");
  Message user = message("u1", "s");
  // save_message answers true when it wrote the message and false when the same message was
  // already stored; refusals come back as errors.
  EXPECT_EQ(*await(experts::save_message(*db, user)), true);
  const std::string touched = sql_text("SELECT updated_at FROM sessions WHERE id = 's'");
  EXPECT_NE(touched, "2000-01-01 00:00:00");
  // The time is put back before the repeat. Otherwise a second touch within the same second could
  // leave the same text and go unnoticed.
  sql("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = 's'");
  EXPECT_EQ(*await(experts::save_message(*db, user)), false) << "an identical repeat writes nothing";
  EXPECT_EQ(sql_text("SELECT updated_at FROM sessions WHERE id = 's'"), "2000-01-01 00:00:00");

  // Same id and session but another created_at: this is no repeat, so it is refused instead of
  // overwriting the stored message.
  Message changed = user;
  changed.created_at = "2024-05-01 10:00:09";
  auto conflict = await(experts::save_message(*db, changed));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message, kMessageConflict);

  // The same id under another session is not reported as a message conflict. It comes back as the
  // database's own uniqueness error, just as an unknown session comes back as its foreign key
  // error.
  auto elsewhere = await(experts::save_message(*db, message("u1", "other")));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_NE(elsewhere.error().message.find("UNIQUE constraint failed"), std::string::npos);
  auto orphan = await(experts::save_message(*db, message("u9", "no-such-session")));
  ASSERT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().message.find("FOREIGN KEY constraint failed"), std::string::npos);

  // The run is closed, yet its checkpoint names a1 as one of its results, so saving a1 this way
  // needs the run's lease. a2 is not named there and is accepted, which shows that a closed run
  // blocks just the results it lists.
  add_run("closed-run", "s", "closed", R"({"origin":"gateway","resultMessageIds":["a1"]})");
  auto leased = await(experts::save_message(*db, message("a1", "s", "assistant")));
  ASSERT_FALSE(leased.ok());
  EXPECT_EQ(leased.error().text(), kRunLeaseRequired);
  EXPECT_TRUE(await(experts::save_message(*db, message("a2", "s", "assistant"))).ok());

  // While a run is open the rule is wider: a3 is refused although resultMessageIds is empty.
  // Messages with the roles system and user still pass, so the block concerns the assistant's
  // messages.
  add_run("open-run", "s", "running", R"({"origin":"local_ui","resultMessageIds":[]})");
  auto during_run = await(experts::save_message(*db, message("a3", "s", "assistant")));
  ASSERT_FALSE(during_run.ok());
  EXPECT_EQ(during_run.error().text(), kRunLeaseRequired);
  EXPECT_EQ(*await(experts::save_message(*db, message("sys", "s", "system"))), true);
  EXPECT_EQ(*await(experts::save_message(*db, message("u2", "s", "user"))), true);
}

TEST_F(SessionStore, HandoffBlocksAreCheckedBeforeSaving) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  // A complete reference, shared by the cases below so that each fails on the one rule it is meant
  // to show.
  const char* ref = R"({"version":1,"handoffId":"67e55044-10b1-426f-9247-bb680e5fe0c8",
                        "sourceSessionId":"src","sourceMessageId":"m","targetExpertId":"e",
                        "summary":"s","fallback":{"sourceSessionTitle":"t","targetExpertName":"n"},
                        "createdAt":"t"})";
  // The cases go from form to meaning: a block outside an array, two references in one message, a
  // reference with fields missing, and finally a well-formed one whose target session is not an
  // Expert session.
  struct Case {
    std::string blocks, error;
  } cases[] = {
      {std::string(R"({"type":"expert_handoff","reference":)") + ref + "}",
       "Expert 交接引用必须位于消息 blocks 数组中"},
      {std::string(R"([{"type":"expert_handoff","reference":)") + ref +
           R"(},{"type":"expert_handoff","reference":)" + ref + "}]",
       "一条消息只能包含一个 Expert 交接引用"},
      {R"([{"type":"expert_handoff","reference":{"version":1}}])", "Expert 交接引用格式无效"},
      {std::string(R"([{"type":"expert_handoff","reference":)") + ref + "}]",
       "目标会话不是 Expert 会话"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    // A fresh id for each case keeps a refusal from being mistaken for a conflict with an earlier
    // message.
    Message m = message("h" + std::to_string(n++), "s");
    m.blocks = parse_json_strict(c.blocks).value();
    auto r = await(experts::save_message(*db, m));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // The same well-formed block, now under the assistant role: the error differs from the last case
  // above, so the role is judged before the kind of session.
  Message assistant = message("ha", "s", "assistant");
  assistant.blocks =
      parse_json_strict(std::string(R"([{"type":"expert_handoff","reference":)") + ref + "}]")
          .value();
  EXPECT_EQ(await(experts::save_message(*db, assistant)).error().message,
            "Expert 交接引用只能保存到首条用户消息");
}

TEST_F(SessionStore, PinArchiveRestoreAndTheirErrors) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00");
  auto pinned = await(db->toggle_session_pin("s"));
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned->pinned);
  ASSERT_TRUE(pinned->pinned_at.has_value());
  EXPECT_TRUE(pinned->pinned_at->ends_with("+00:00")) << *pinned->pinned_at;
  // Pinning leaves updated_at alone, so a later unpin puts the session back in its old place by
  // time.
  EXPECT_EQ(pinned->updated_at, "2024-05-01 08:00:00");
  auto unpinned = await(db->toggle_session_pin("s"));
  EXPECT_FALSE(unpinned->pinned);
  EXPECT_FALSE(unpinned->pinned_at.has_value());
  // Any value other than 0 reads as pinned, so toggling a stored 2 unpins the session; it does not
  // turn into 1.
  sql("UPDATE sessions SET pinned = 2 WHERE id = 's'");
  EXPECT_FALSE(await(db->toggle_session_pin("s"))->pinned);

  auto archived = await(db->archive_session("s"));
  ASSERT_TRUE(archived.ok());
  ASSERT_TRUE(archived->archived_at.has_value());
  // Archiving again succeeds and keeps the first archive time.
  EXPECT_EQ(await(db->archive_session("s"))->archived_at, archived->archived_at);
  EXPECT_TRUE(await(db->list_sessions())->empty());
  // The limit is brought into the range 1 to 200: 0 becomes 1 and 500 becomes 200. The page
  // reports the limit it used. An offset past the single archived session gives an empty page, not
  // an error.
  auto page = await(db->list_archived_sessions(0, 0));
  EXPECT_EQ(page->limit, 1u);
  EXPECT_EQ(page->total, 1);
  EXPECT_EQ(await(db->list_archived_sessions(500, 7))->limit, 200u);
  EXPECT_TRUE(await(db->list_archived_sessions(500, 7))->sessions.empty());
  // Restoring twice succeeds both times; a session that is already active is no error.
  EXPECT_FALSE(await(db->restore_session("s"))->archived_at.has_value());
  EXPECT_FALSE(await(db->restore_session("s"))->archived_at.has_value());

  // The three operations share one signature, so one loop over member pointers can check that they
  // report a missing session with the same text.
  for (auto op :
       {&Database::toggle_session_pin, &Database::archive_session, &Database::restore_session}) {
    auto r = await(((*db).*op)("nope"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Session not found: nope");
  }
  // A missing session is an error here, while an existing session without an ACP id gives an empty
  // optional. get_session differs: for it, a missing session is itself the empty optional.
  EXPECT_EQ(await(db->get_acp_session_id("nope")).error().text(), "SESSION_NOT_FOUND: 会话不存在");
  EXPECT_FALSE(await(db->get_acp_session_id("s"))->has_value());
  EXPECT_FALSE(await(db->get_session("nope"))->has_value());
}

// A backslash is a file-name character on Linux: it is kept like letter case, while the slash
// forms of the Windows prefixes still fold.
TEST(ProjectKey, FoldsTrailingSlashesAndPrefixesButNeverLetterCaseOrABackslash) {
  // Each pair is a path and its key. The prefix "unc/" is recognised in any letter case and
  // becomes "//", but the rest keeps its case: "Unc/X" gives "//X". A path of slashes alone
  // shrinks to "/", not to nothing. A byte that is not valid UTF-8 becomes the replacement
  // character U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/App", "/home/u/App"},
      {"/home/u/app", "/home/u/app"},
      {"/home/u/App/", "/home/u/App"},
      {"/home/u/App//", "/home/u/App"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"/tmp/a\\b", "/tmp/a\\b"},
      {"/tmp/a\\", "/tmp/a\\"},
      {"C:\\Users\\Me\\Proj\\", "C:\\Users\\Me\\Proj\\"},
      {"\\\\?\\C:\\Users\\Me\\Proj", "\\\\?\\C:\\Users\\Me\\Proj"},
      {"//?/C:/Users/Me/Proj", "C:/Users/Me/Proj"},
      {"//?/UNC/Srv/Share/P", "//Srv/Share/P"},
      {"unc/x", "//x"},
      {"Unc/X", "//X"},
      {"D:/\xc3\x84rger", "D:/\xc3\x84rger"},
      {"/bad\xff", "/bad\xef\xbf\xbd"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(project_key(path), key) << path;
}

// project_path_spellings is the reverse of project_key: it lists the stored forms that share a
// key. The lookup compares stored paths with this list, so a missing form would hide sessions, and
// a form with another key would bring in those of a different project.
TEST(ProjectKey, EverySpellingNormalisesToTheKey) {
  for (const char* path : {"/home/u/App", "/", "", "/tmp/a\\b", "//Srv/Share/P", "unc/x"}) {
    const std::vector<std::string> spellings = project_path_spellings(path);
    EXPECT_TRUE(std::is_sorted(spellings.begin(), spellings.end())) << path;
    // The key itself must be among the spellings, or sessions stored in the plain form would not
    // be found.
    EXPECT_NE(std::find(spellings.begin(), spellings.end(), project_key(path)), spellings.end())
        << path;
    for (const std::string& s : spellings) EXPECT_EQ(project_key(s), project_key(path)) << s;
  }
}

// Which stored project paths the page of a project lists: the slash prefixes and a trailing
// slash are spelling, letter case and a backslash are part of the name.
TEST_F(SessionStore, ProjectPageMatchesStoredPathsByTheirKey) {
  // stored is the path on the session's row, asked is the path given to the page, and listed says
  // whether the two name the same project.
  struct Case {
    std::string stored;
    std::string asked;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"/home/u/App", "/home/u/App", true},
      {"/home/u/app", "/home/u/App", false},
      {"/home/u/APP", "/home/u/App", false},
      {"/home/u/App", "/home/u/app", false},
      {"/home/u/App/", "/home/u/App", true},
      {"/home/u/App", "/home/u/App/", true},
      {"/home/u/App\\", "/home/u/App", false},
      {"\\home\\u\\App", "/home/u/App", false},
      {"/home/u/a\\b", "/home/u/a/b", false},
      {"/home/u/a/b", "/home/u/a\\b", false},
      {"/home/u/a\\b/", "/home/u/a\\b", true},
      {"/home/u/App/sub", "/home/u/App", false},
      {"/home/u/Ap", "/home/u/App", false},
      {"/home/u/App2", "/home/u/App", false},
      {"/", "//", true},
      {"C:\\Work\\Repo\\", "C:/Work/Repo", false},
      {"//?/C:/Work/Repo", "C:/Work/Repo/", true},
      {"c:/work/repo", "C:/Work/Repo", false},
      {"\\\\Srv\\Share\\P", "//Srv/Share/P", false},
      {"unc/Srv/Share/P", "//Srv/Share/P", true},
      {"//?/uNc/Srv/Share/P/", "//Srv/Share/P", true},
      {"//srv/share/p", "//Srv/Share/P", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " asked as " + c.asked);
    // Each case starts from an empty table, so the ids can be reused and the total counts this
    // case alone.
    sql("DELETE FROM sessions");
    add_session("x", "2024-05-01 08:00:00", "2024-05-01 09:00:00", "t", c.stored);
    add_session("none", "2024-05-01 08:00:00", "2024-05-01 09:00:00");  // no project path
    auto page = await(db->get_project_sessions_page(c.asked, 10, 0));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(ids(page->sessions), c.listed ? std::vector<std::string>{"x"}
                                            : std::vector<std::string>{});
    // The total is checked beside the rows because the count is a statement of its own and has to
    // apply the same path condition.
    EXPECT_EQ(page->total, c.listed ? 1 : 0);
  }
}

TEST_F(SessionStore, ProjectPageOrdersCountsAndHonoursTheLimit) {
  // "a" and "b" are one project despite the trailing slash; "c" differs in letter case and "d" is
  // archived. Both left out are newer than the rest, so they would lead the page if the filter
  // missed them. What remains is "b" before "a", by update time.
  add_session("a", "2024-05-01 08:00:00", "2024-05-01 09:00:00", "t", "/work/Repo/");
  add_session("b", "2024-05-01 08:00:00", "2024-05-01 10:00:00", "t", "/work/Repo");
  add_session("c", "2024-05-01 08:00:00", "2024-05-01 11:00:00", "t", "/work/repo");
  add_session("d", "2024-05-01 08:00:00", "2024-05-01 12:00:00", "t", "/work/Repo");
  sql("UPDATE sessions SET archived_at = '2024-05-02T00:00:00+00:00' WHERE id = 'd'");
  auto page = await(db->get_project_sessions_page("/work/Repo", 10, 0));
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(ids(page->sessions), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(page->total, 2);
  // A limit of 0 stays 0 here, unlike in the archived list, where it is raised to 1. The caller
  // gets no rows but still the total.
  auto empty = await(db->get_project_sessions_page("/work/Repo", 0, 0));
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_EQ(empty->total, 2);
  EXPECT_EQ(empty->limit, 0u);
}

// The page finds its rows through the index on the stored project path: no statement of the
// listing normalises every row.
TEST_F(SessionStore, ProjectPageStatementsSearchTheProjectIndex) {
  // The row query and the count are built from the shared column list and path condition, so a
  // change to that condition is tested here too.
  for (const std::string& statement :
       {fmt::format("SELECT {} FROM sessions WHERE {} AND archived_at IS NULL ORDER BY pinned "
                    "DESC, julianday(pinned_at) DESC, julianday(updated_at) DESC, rowid DESC "
                    "LIMIT 10 OFFSET 0",
                    kSessionColumns, kSessionProjectCondition),
        fmt::format("SELECT COUNT(*) FROM sessions WHERE {} AND archived_at IS NULL",
                    kSessionProjectCondition)}) {
    SCOPED_TRACE(statement);
    // All spellings travel in one JSON text bound to a single parameter, so the statement stays
    // the same however many spellings a path has.
    const std::string spellings = project_path_spellings_json("/work/Repo");
    // statement and spellings are captured by value, so the job holds its own copies; the plan
    // text comes back as its result.
    auto plan = await(db->run([statement, spellings](db::Connection& c) -> Result<std::string> {
      std::string out;
      Status s = c.for_each("EXPLAIN QUERY PLAN " + statement, {spellings},
                            [&](const db::Row& row) -> Status {
                              out += std::string(row.text_view(3)) + "\n";
                              return {};
                            });
      if (!s) return std::move(s).error();
      return out;
    }));
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    // "project_path=?" in the plan means an equality lookup in the index for the spellings.
    // Wrapping the column in a function inside the condition would turn this into a scan of the
    // table.
    EXPECT_NE(plan->find("SEARCH sessions USING INDEX idx_sessions_active_project_order "
                         "(project_path=?)"),
              std::string::npos)
        << *plan;
    EXPECT_EQ(plan->find("SCAN sessions"), std::string::npos) << *plan;
  }
}

TEST_F(SessionStore, DeleteCascadesAndMoveOrDeleteIsRefusedWhileARunIsOpen) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "t", "/p");
  ASSERT_TRUE(await(db->insert_message(message("m", "s"))).ok());
  add_run("r1", "s", "running", "{}");
  // One row in each table that refers to the session, so that the delete below can show which rows
  // go with it and which stay. The artifact and the token usage are the two that must outlive it.
  sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json) VALUES "
      "('i1', 's', 'delivered', 'r1', '{}');"
      "INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, "
      "time_source) VALUES ('s', 'k', 'e', 1, 'x');"
      "INSERT INTO artifacts (id, project_path, project_key, relative_path, kind, title, "
      "origin_session_id, created_at, updated_at) VALUES ('art', '/p', '/p', 'a.md', 'markdown', "
      "'A', 's', 't', 't');"
      "INSERT INTO token_usage (id, message_id, session_id, provider, model, timestamp) VALUES "
      "('tu', 'm', 's', 'claude', 'm', 1);");

  // Both calls run before the loop body does. The path read afterwards shows that the refused move
  // changed nothing.
  for (auto refused : {await(db->delete_session("s")),
                       await(db->update_session_project_path("s", "/elsewhere"))}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kSessionRunActive);
  }
  EXPECT_EQ(sql_text("SELECT project_path FROM sessions WHERE id = 's'"), "/p");

  sql("UPDATE session_run_checkpoints SET phase = 'closed'");
  // An ACP session id is set first so that clearing it can be seen: moving a session to another
  // project drops the id.
  sql("UPDATE sessions SET acp_session_id = 'acp' WHERE id = 's'");
  ASSERT_TRUE(await(db->update_session_project_path("s", "/elsewhere")).ok());
  EXPECT_EQ(sql_text("SELECT ifnull(acp_session_id, 'cleared') FROM sessions"), "cleared");
  ASSERT_TRUE(await(db->delete_session("s")).ok());
  for (const char* table : {"sessions", "messages", "session_run_checkpoints", "session_inputs",
                            "session_trace_events"})
    EXPECT_EQ(sql_i64(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  // The artifact stays and just loses its link to the session, and the token usage row stays too,
  // although both its session and its message are gone.
  EXPECT_EQ(sql_text("SELECT ifnull(origin_session_id, 'none') FROM artifacts"), "none");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM token_usage"), 1);
  // Deleting a session that does not exist is a success, unlike pinning or archiving one.
  EXPECT_TRUE(await(db->delete_session("never-existed")).ok());
}

// The archive reads the queue as the restart pause and the admission guard do: the same strict
// read and the same unsettled rule.
TEST_F(SessionStore, ArchiveWithEmptyQueueLooksAtEveryUnsettledState) {
  const std::string pending = "QUEUE_INPUTS_PENDING: 会话仍有待发或待核对输入";
  // run_phase adds a run for the input, reviewed is the stored flag, and readable_draft chooses
  // between a complete draft and damaged JSON. In the cases, a delivered input is settled once its
  // run is closed, and one with unknown delivery once it has been reviewed.
  struct Case {
    const char* status;
    const char* run_phase;  // nullptr: no run
    int reviewed;
    bool readable_draft;
    std::string refusal;  // empty: the session is archived
  } cases[] = {
      {"pending", nullptr, 0, true, pending},
      {"dispatching", nullptr, 0, true, pending},
      {"delivered", "running", 0, true, pending},
      {"delivered", "closed", 0, true, ""},
      {"delivery_unknown", nullptr, 0, true, pending},
      {"delivery_unknown", nullptr, 1, true, ""},
      {"failed", nullptr, 0, true, ""},
      {"cancelled", nullptr, 0, true, ""},
      // A row that cannot be read is never taken for a settled one.
      {"cancelled", nullptr, 0, false, "QUEUE_INPUT_INVALID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.run_phase ? std::string(" ") + c.run_phase : "") +
                 (c.readable_draft ? "" : " damaged"));
    // Each case has its own session, so inputs left by earlier cases cannot affect the answer.
    std::string id = "s" + std::to_string(n++);
    add_session(id, "2024-05-01 08:00:00", "2024-05-01 08:00:00");
    // Holds SQL text, not a value: either the word NULL or the run id already in quotes, so that
    // the INSERT can take both without a second form.
    std::string run = "NULL";
    if (c.run_phase) {
      add_run("run-" + id, id, c.run_phase, "{}");
      run = "'run-" + id + "'";
    }
    const std::string input = "in-x-" + id;
    // The readable draft repeats the input and session ids of its row. The damaged one is a lone
    // brace, which does not parse, so even a cancelled input then blocks the archive with an error
    // of its own.
    const std::string draft =
        c.readable_draft ? R"({"inputId":")" + input + R"(","sessionId":")" + id +
                               R"(","content":"x","config":{}})"
                         : std::string("{");
    sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json, reviewed) "
        "VALUES ('" +
        input + "', '" + id + "', '" + c.status + "', " + run + ", '" + draft + "', " +
        std::to_string(c.reviewed) + ")");
    auto r = await(services::session_queue::ensure_queue_empty(db, id));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(r->archived_at.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.refusal);
      // A refusal must leave the session active, with no archive time written.
      EXPECT_EQ(
          sql_text("SELECT ifnull(archived_at, 'active') FROM sessions WHERE id = '" + id + "'"),
          "active");
    }
  }
  EXPECT_EQ(await(services::session_queue::ensure_queue_empty(db, "nope")).error().text(), "QUEUE_SESSION_UNAVAILABLE");
}

TEST_F(SessionStore, ProjectUpsertKeepsThePinUnlessTheCallerChangesIt) {
  ASSERT_TRUE(await(db->upsert_project({"/a", "A", std::nullopt, std::nullopt})).ok());
  ASSERT_TRUE(await(db->upsert_project({"/b", "B", "{}", std::nullopt})).ok());
  // The pin is set by its own call. The upsert after it passes no Pin, which means leave it as it
  // is, while the name is replaced.
  auto pinned = await(db->toggle_project_pin("/a"));
  ASSERT_TRUE(pinned.ok());
  ASSERT_TRUE(pinned->pinned);
  ASSERT_TRUE(await(db->upsert_project({"/a", "A2", std::nullopt, std::nullopt})).ok());
  auto list = *await(db->list_projects());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/a");
  EXPECT_EQ(list[0].name, "A2");
  EXPECT_TRUE(list[0].pinned) << "opening a project again keeps its pin";
  EXPECT_FALSE(list[0].metadata.has_value());
  // A Pin given explicitly is applied: false with no time unpins "/a".
  ASSERT_TRUE(
      await(db->upsert_project({"/a", "A3", std::nullopt, ProjectUpsert::Pin{false, std::nullopt}}))
          .ok());
  auto projects = await(db->list_projects());
  for (const auto& p : *projects) EXPECT_FALSE(p.pinned) << p.path;
  // Paths that differ in letter case are separate projects, so this adds a third row instead of
  // renaming "/a".
  ASSERT_TRUE(await(db->upsert_project({"/A", "case differs", std::nullopt, std::nullopt})).ok());
  EXPECT_EQ(await(db->list_projects())->size(), 3u);
  EXPECT_EQ(await(db->toggle_project_pin("/none")).error().message, "Project not found: /none");
}

TEST_F(SessionStore, ExportWritesTheMarkdownDocument) {
  // Times as the reader's clock shows them: stored in UTC, written in local time (UTC+8 here).
  // The zone is restored, and read again, when the test ends.
  struct Reread {
    ~Reread() { tzset(); }
  };
  // Members are destroyed in reverse order: tz first puts the variable back, then after calls
  // tzset so that the C library reads the old zone. Swapping the two members would leave the
  // test's zone in force for later tests.
  struct LocalZone {
    Reread after;  // destroyed last: once the variable is back
    ::corvane::test::ScopedEnv tz{"TZ", "CST-8"};
    // The body runs after the members are built, so TZ already holds the new value when tzset
    // reads it.
    LocalZone() { tzset(); }
  };
  std::optional<LocalZone> zone;
  // In a POSIX TZ value the sign is reversed: "CST-8" is eight hours ahead of UTC. If an ASSERT
  // ends the test early, the optional's destructor still restores the zone.
  zone.emplace();
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "My # title");
  ASSERT_TRUE(await(db->insert_message(message("m1", "s", "user", "2024-05-01 10:00:00"))).ok());
  ASSERT_TRUE(await(db->insert_message(message("m2", "s", "system", "2024-05-01T23:00:01.500Z"))).ok());
  ASSERT_TRUE(await(db->insert_message(message("m3", "s", "assistant", "not a time"))).ok());
  // The export stamps the current time, so it is bracketed by one reading before and one after
  // instead of being compared with a single value.
  const std::string before = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  auto doc = await(db->export_session_markdown("s"));
  const std::string after = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(doc.ok());
  const std::string head = "# My # title\n\n**导出时间：** ";
  ASSERT_TRUE(doc->starts_with(head));
  // A time in this format is 19 characters long. The fixed width, with the largest unit first,
  // lets plain string comparison order it.
  const std::string now = doc->substr(head.size(), 19);
  EXPECT_TRUE(before <= now && now <= after) << before << " / " << now << " / " << after;
  // m3 has no readable time, so it comes first and its text is printed as stored. 10:00 UTC
  // becomes 18:00, and 23:00:01.500 becomes 07:00:01 on the next day, with the fraction dropped.
  // The system message m2 gets the same heading as the assistant's.
  EXPECT_EQ(doc->substr(head.size() + 19),
            "\n**模型：** m\n**会话 ID：** s\n\n---\n\n## 助手 (not a time)\n\nhello\n\n"
            "## 用户 (2024-05-01 18:00:00)\n\nhello\n\n## 助手 (2024-05-02 07:00:01)\n\nhello\n\n");
  EXPECT_EQ(await(db->export_session_markdown("nope")).error().message, "Session not found");

  // The stored default title reads as a new session.
  add_session("d", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "New Chat");
  EXPECT_TRUE(await(db->export_session_markdown("d"))->starts_with("# 新会话\n\n"));
  zone.reset();
}

TEST(ModelSelection, ChoosesByRequestSettingsAndEndpoints) {
  // The name repeats the id. An inactive model can be built as well, to show that such models are
  // not chosen.
  auto model = [](std::string id, bool active = true) {
    ApiModel m;
    m.id = std::move(id);
    m.name = m.id;
    m.is_active = active;
    return m;
  };
  auto endpoint = [](std::string id, std::vector<ApiModel> models, std::string def = "") {
    ApiEndpoint e;
    e.id = std::move(id);
    e.models = std::move(models);
    e.default_model = std::move(def);
    return e;
  };
  // E1 offers x and y and prefers y; its first model is inactive and must be skipped. E2 offers z
  // and names no default, so its choice is its first active model.
  const std::vector<ApiEndpoint> endpoints = {
      endpoint("E1", {model("off", false), model("x"), model("y")}, "y"),
      endpoint("E2", {model("z")}),
  };
  using O = std::optional<std::string>;
  // The optional fields are the inputs and want is the model with its endpoint. An unknown
  // requested model falls back to the default model: "nope" with default x gives x on E1. With no
  // request at all, E1's own default wins: default x gives y.
  struct Case {
    const char* name;
    O default_model, req_endpoint, req_model, default_endpoint;
    ModelSelection want;
  } cases[] = {
      {"requested pair unchecked", O{}, O{"E9"}, O{"q"}, O{}, {"q", O{"E9"}}},
      {"requested model on first offering endpoint", O{}, O{}, O{"z"}, O{}, {"z", O{"E2"}}},
      {"requested model nobody offers falls to default",
       O{"x"},
       O{},
       O{"nope"},
       O{},
       {"x", O{"E1"}}},
      {"auto with default endpoint offering default",
       O{"z"},
       O{},
       O{"__auto__"},
       O{"E2"},
       {"z", O{"E2"}}},
      {"default endpoint's own choice", O{"x"}, O{}, O{}, O{"E2"}, {"z", O{"E2"}}},
      {"missing default endpoint scans", O{}, O{}, O{}, O{"E7"}, {"y", O{"E1"}}},
      {"no default endpoint prefers endpoint default", O{"x"}, O{}, O{}, O{}, {"y", O{"E1"}}},
      {"blank requested model is not usable", O{}, O{}, O{"  "}, O{}, {"y", O{"E1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default endpoint outranks the default model when it does not offer it: E2 lacks x, so the
    // answer is z on E2. "__auto__" and a blank name are not looked up as models; they leave the
    // choice to the defaults.
    EXPECT_EQ(resolve_initial_model_selection(endpoints, c.default_model, c.req_endpoint,
                                              c.req_model, c.default_endpoint),
              c.want);
  }
  // Without endpoints the result is empty, even though a default model and an endpoint were given.
  EXPECT_EQ(resolve_initial_model_selection({}, O{"x"}, O{"E1"}, O{}, O{}), ModelSelection{});
  // A requested endpoint whose models are all inactive is kept in the answer with an empty model
  // name; the caller has to expect this half-filled result.
  EXPECT_EQ(resolve_initial_model_selection({endpoint("E1", {model("off", false)})}, O{}, O{"E1"},
                                            O{}, O{}),
            (ModelSelection{"", O{"E1"}}));
}

}  // namespace
}  // namespace corvane::services::test
