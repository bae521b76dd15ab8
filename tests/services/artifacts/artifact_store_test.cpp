// The artifact rows on a real database file: what a second registration of the same file
// keeps and takes, the role that never goes back, the first origin session, and the order
// of the listing.
#include <gtest/gtest.h>

#include "services/artifacts/artifact_store.h"
#include "services/db/db_test_util.h"

namespace corvane::services::artifacts {
namespace {

using corvane::test::TempDir;

// Each test works on a database file of its own, prepared with two sessions. The helpers below run
// their work on that database and wait for it, so the steps of a test happen in the order they are
// written.
class ArtifactStore : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseOptions options;
    options.credentials = test::test_codec();
    auto db = rt.block_on(Database::open(dir.path(), std::move(options)));
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with an empty db_.
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = std::move(*db);
    // Both sessions carry '/w/p', the same path that reg() fills in. A registration is refused
    // when its path differs from its session's, so changing one means changing the other.
    for (const char* id : {"s1", "s2"}) sql(std::string("INSERT INTO sessions (id, title, project_path, created_at, updated_at) VALUES ('") + id + "', 't', '/w/p', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  }

  // Hands the closure to the database and blocks until it has run, returning what the closure
  // returned. The closures here hold copies of what they use, not references into the caller.
  template <class F>
  auto on_db(F f) {
    return rt.block_on(db_->run(std::move(f)));
  }
  // ASSERT returns only from this helper. After a failed statement the test is marked as failed,
  // but its body goes on with the next line.
  void sql(const std::string& text) {
    Status s = on_db([text](db::Connection& c) -> Status { return c.execute_batch(text); });
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  // project_path and project_key start out equal. Tests then change project_path alone to show
  // that the two play different parts.
  static ArtifactRegistration reg(std::string path, std::string role = "result",
                                  std::string session = "s1", std::string title = "T") {
    ArtifactRegistration r;
    r.project_path = "/w/p";
    r.project_key = "/w/p";
    r.relative_path = std::move(path);
    r.role = std::move(role);
    r.title = std::move(title);
    r.origin_session_id = std::move(session);
    return r;
  }
  // A refused registration is reported here and yields an empty row, so the caller's comparisons
  // fail in the ordinary way and no missing value is dereferenced.
  ArtifactRow upsert(const ArtifactRegistration& r) {
    auto row = on_db([r](db::Connection& c) { return upsert_artifact(c, r); });
    EXPECT_TRUE(row.ok()) << row.error().text();
    return row.ok() ? *row : ArtifactRow{};
  }
  // Selects by project_key and not by project_path: a row registered with the path '/w/p/' still
  // shows up under the key '/w/p'.
  std::vector<std::string> listed_paths(const std::string& key = "/w/p") {
    auto rows = on_db([key](db::Connection& c) { return list_artifacts(c, key); });
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows.ok())
      for (auto& r : *rows) out.push_back(r.relative_path);
    return out;
  }

  // Members are destroyed from the last to the first, so db_ lets go of the database before the
  // runtime ends and the folder goes. Keep this order.
  TempDir dir;
  Runtime rt;
  std::shared_ptr<Database> db_;
};

TEST_F(ArtifactStore, ASecondRegistrationUpdatesTheRowAndKeepsItsIdentity) {
  ArtifactRow first = upsert(reg("plan.md", "result", "s1", "Plan"));
  EXPECT_EQ(first.id.size(), 36u);
  // reg() sets no kind, yet a path ending in .md comes back as markdown.
  EXPECT_EQ(first.kind, "markdown");
  EXPECT_EQ(first.origin_session_id, "s1");
  EXPECT_FALSE(first.last_opened_at);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(first.created_at.ends_with("+00:00")) << first.created_at;
  // The opening is marked with a fixed time, so that the second registration can be shown to leave
  // it alone. The answer is the id of the marked row.
  auto opened = on_db([](db::Connection& c) {
    return record_artifact_opened(c, "/w/p", "plan.md", "2026-01-01T00:00:00+00:00");
  });
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, first.id);

  // Session s2 has to move to '/w/p/' before it can register with that path, because the two are
  // compared byte for byte. Without this step the next upsert would be refused.
  sql("UPDATE sessions SET project_path = '/w/p/' WHERE id = 's2'");
  ArtifactRegistration again = reg("plan.md", "result", "s2", "Plan 2");
  // Only the path gains the slash. The key stays '/w/p', which is why the registration lands on
  // the existing row and takes over the new spelling.
  again.project_path = "/w/p/";
  ArtifactRow second = upsert(again);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.last_opened_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(second.title, "Plan 2");
  EXPECT_EQ(second.project_path, "/w/p/");
  // Greater or equal, since both registrations can fall on the same clock reading.
  EXPECT_GE(second.updated_at, first.updated_at);
  EXPECT_EQ(second.origin_session_id, "s1") << "the first registering session stays";

  // Once the first session is gone, the next registering session takes its place.
  sql("DELETE FROM sessions WHERE id = 's1'");
  // Deleting the session must leave the artifact in place and only empty its origin.
  auto orphan = on_db([id = first.id](db::Connection& c) { return get_artifact(c, id, "/w/p"); });
  ASSERT_TRUE(orphan.ok() && *orphan);
  EXPECT_FALSE((*orphan)->origin_session_id);
  EXPECT_EQ(upsert(again).origin_session_id, "s2");

  // Letter case makes another artifact; another project's key finds nothing.
  again.relative_path = "Plan.md";
  EXPECT_NE(upsert(again).id, first.id);
  EXPECT_EQ(listed_paths().size(), 2u);
  // The id exists but belongs to another key. That is an ok result holding nothing, not an error.
  auto other = on_db([id = first.id](db::Connection& c) { return get_artifact(c, id, "/w/q"); });
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST_F(ArtifactStore, ASkillDraftStaysOne) {
  EXPECT_EQ(upsert(reg("a.md", "skill_draft")).role, "skill_draft");
  EXPECT_EQ(upsert(reg("a.md", "result")).role, "skill_draft");
  EXPECT_EQ(upsert(reg("b.md", "result")).role, "result");
  EXPECT_EQ(upsert(reg("b.md", "skill_draft")).role, "skill_draft");
}

TEST_F(ArtifactStore, RegistrationRefusesASessionWithoutItsProjectAndWritesNothing) {
  // The insert leaves out project_path, which gives a session that exists but has no project.
  sql("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('bare', 't', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  struct Case {
    std::string session, project_path, error;
  };
  // An unknown session and one without a project give the same text. The other two cases use a
  // session that has a project, but not the one named in the registration.
  const Case cases[] = {
      {"nobody", "/w/p", std::string(kSessionHasNoProject)},
      {"bare", "/w/p", std::string(kSessionHasNoProject)},
      {"s1", "/w/other", std::string(kSessionProjectChanged)},
      {"s1", "/w/p/", std::string(kSessionProjectChanged)},  // byte for byte
  };
  for (const auto& c : cases) {
    ArtifactRegistration r = reg("x.md", "result", c.session);
    r.project_path = c.project_path;
    auto row = on_db([r](db::Connection& conn) { return upsert_artifact(conn, r); });
    ASSERT_FALSE(row.ok()) << c.session;
    EXPECT_EQ(row.error().text(), c.error) << c.session;
  }
  // All four cases keep the key '/w/p', so a row written by any of them would be listed here.
  EXPECT_TRUE(listed_paths().empty());
  // The lookup on its own refuses the bare session with the same text as the registration does.
  auto path = on_db([](db::Connection& c) { return session_project_path(c, "bare"); });
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), kSessionHasNoProject);
}

TEST_F(ArtifactStore, TheListingGoesByTheLastOpeningElseTheLastRegistration) {
  EXPECT_TRUE(listed_paths().empty());
  // Rows are inserted directly because the test needs exact times. The sort times are 2 January
  // for a, 5 January for b and d, and half a second later for c, which gives c, d, b, a. Row e is
  // the newest but has another key and must stay out.
  sql("INSERT INTO artifacts (id, project_path, project_key, relative_path, kind, title, created_at, updated_at, last_opened_at) VALUES "
      "('a', '/w/p', '/w/p', 'old-opened.md', 'markdown', 't', '2026-01-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00'),"
      "('b', '/w/p', '/w/p', 'newer.md', 'markdown', 't', '2026-01-05T00:00:00+00:00', '2026-01-05T00:00:00+00:00', NULL),"
      "('c', '/w/p', '/w/p', 'fraction.md', 'markdown', 't', '2026-01-05T00:00:00.5+00:00', '2026-01-05T00:00:00.500+00:00', NULL),"
      "('d', '/w/p', '/w/p', 'tie.md', 'markdown', 't', '2026-01-05T00:00:00+00:00', '2026-01-05T00:00:00+00:00', NULL),"
      "('e', '/w/q', '/w/q', 'other.md', 'markdown', 't', '2027-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00', NULL)");
  // Registered again in March but opened in January: January decides. Equal keys: id descending.
  EXPECT_EQ(listed_paths(),
            (std::vector<std::string>{"fraction.md", "tie.md", "newer.md", "old-opened.md"}));
  // The path is matched with its letter case, so "Newer.md" marks nothing and the ok answer is
  // empty.
  auto none = on_db([](db::Connection& c) {
    return record_artifact_opened(c, "/w/p", "Newer.md", "2027-02-01T00:00:00+00:00");
  });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // Row b was third. Its opening time now lies after the other three sort times, which moves it to
  // the front.
  auto marked = on_db([](db::Connection& c) {
    return record_artifact_opened(c, "/w/p", "newer.md", "2027-02-01T00:00:00+00:00");
  });
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(*marked, "b");
  EXPECT_EQ(listed_paths().front(), "newer.md");
  EXPECT_EQ(listed_paths("/w/q"), std::vector<std::string>{"other.md"});
}

}  // namespace
}  // namespace corvane::services::artifacts
