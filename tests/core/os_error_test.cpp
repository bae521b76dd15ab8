#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace corvane {
namespace {

// Callers treat only a missing entry as "not there": a refused or damaged one must not read as
// missing (a save would then make the file anew), and the text users see stays the system's.
TEST(OsError, OnlyAMissingEntryCarriesTheMissingReason) {
  const struct {
    int err;
    const char* text;
    bool missing;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)", true},
      {EACCES, "Permission denied (os error 13)", false},
      {ENOTDIR, "Not a directory (os error 20)", false},
      {ELOOP, "Too many levels of symbolic links (os error 40)", false},
  };
  for (const auto& c : cases) {
    const Error e = os_error(c.err);
    EXPECT_EQ(e.text(), c.text) << c.err;
    EXPECT_EQ(e.is(kNoSuchFileReason), c.missing) << c.err;
  }
}

}  // namespace
}  // namespace corvane
