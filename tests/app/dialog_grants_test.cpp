#include "commands/context/dialog_grants.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(DialogGrants, OnlyAChosenAbsolutePathIsGrantedAndOnlyOnce) {
  commands::DialogGrants grants;
  grants.grant("/home/u/Documents/notes.md");
  grants.grant("relative/notes.md");  // a dialog never answers this; ignored

  EXPECT_FALSE(grants.consume("/home/u/Documents/other.md"));
  EXPECT_FALSE(grants.consume("relative/notes.md"));
  // The same file named with a "." part matches.
  EXPECT_TRUE(grants.consume("/home/u/Documents/./notes.md"));
  EXPECT_FALSE(grants.consume("/home/u/Documents/notes.md"));  // used up
}

}  // namespace
}  // namespace corvane::app
