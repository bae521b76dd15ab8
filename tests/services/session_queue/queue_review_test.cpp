// The turn review's start snapshot on a real repository: every staged or unstaged path with
// what it held when the turn began.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "../git/git_test_repo.h"
#include "services/session_queue/queue_review.h"

namespace corvane::services::session_queue {
namespace queue_review_test {

class QueueReviewStart : public git::test::GitRepoTest {};

TEST_F(QueueReviewStart, ListsEachChangedPathWithItsStartContent) {
  init();
  write("kept.txt", "base\n");
  write("gone.txt", "bye\n");
  // The commit gives the later edits something to differ from; a file left as committed would not
  // be listed.
  sh("git add -A && git commit -qm base");
  write("kept.txt", "edited\n");             // unstaged edit
  write("new.txt", "fresh\n");
  sh("git add new.txt");                      // staged addition
  sh("rm gone.txt");                          // deleted: no content any more
  // The length is passed explicitly because the bytes contain zeros; without it the string would
  // end after the first letter.
  write("blob.bin", std::string("a\0b\0c", 5));
  sh("git add blob.bin");

  auto start = read_turn_review_start(limits, {root(), "run-1", "s1", "m1"});
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["turnId"], "run-1");
  EXPECT_EQ((*start)["sessionId"], "s1");
  EXPECT_EQ((*start)["userMessageId"], "m1");
  EXPECT_EQ((*start)["currentBranch"], "main");
  const auto& files = (*start)["startFilesByPath"];
  ASSERT_EQ(files.size(), 4u) << files.dump();
  struct Row {
    const char* path;
    bool exists;
    const char* content;
    bool binary;
  };
  // A binary file exists but has empty content, and a deleted file has empty content too. A reader
  // needs the exists and isBinary fields to tell these apart from a file that is really empty.
  for (const Row& r : {Row{"kept.txt", true, "edited\n", false}, Row{"new.txt", true, "fresh\n", false},
                       Row{"gone.txt", false, "", false}, Row{"blob.bin", true, "", true}}) {
    const auto& f = files[r.path];
    EXPECT_EQ(f["path"], r.path);
    EXPECT_EQ(f["exists"], r.exists) << r.path;
    EXPECT_EQ(f["content"], r.content) << r.path;
    EXPECT_EQ(f["isBinary"], r.binary) << r.path;
  }
}

// init is not called here, so the folder is no repository. The result is then empty as a whole,
// not a snapshot with an empty file map.
TEST_F(QueueReviewStart, NoRepositoryGivesNoSnapshot) {
  write("a.txt", "x\n");
  EXPECT_FALSE(read_turn_review_start(limits, {root(), "run-1", "s1", "m1"}));
}

}  // namespace queue_review_test
}  // namespace corvane::services::session_queue
