#include "acp/runtime_prep/verbatim_path.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::acp {
namespace verbatim_path_test {

TEST(VerbatimPath, OnlyTheFourPrefixCharactersGo) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(\\?\C:\Program Files\app\x.js)", R"(C:\Program Files\app\x.js)"},
      {R"(\\?\UNC\server\share)", R"(UNC\server\share)"},
      {R"(C:\dir\x.js)", R"(C:\dir\x.js)"},
      {"relative/x.js", "relative/x.js"},
      {"/usr/lib/x.js", "/usr/lib/x.js"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {R"(\\?\\\?\x)", R"(\\?\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in).native(), c.out) << c.in;

  // Bytes that are not text: the test and the result use the replaced text.
  const std::string broken = std::string(R"(\\?\a)") + "\xff" + "b";
  EXPECT_EQ(strip_verbatim_prefix(broken).native(), "a\xEF\xBF\xBD" "b");
  const std::string unprefixed = std::string("a") + "\xff";
  EXPECT_EQ(strip_verbatim_prefix(unprefixed).native(), unprefixed);  // unchanged as given
}

}  // namespace verbatim_path_test
}  // namespace corvane::acp
