/*
 * Checks the UTF-8 text helpers, from trimming and decoding to case mapping, percent encoding and
 * splitting, mostly by running tables of inputs against exact expected bytes. Several loops feed
 * one row to two or three functions, so the rows also pin how those functions agree: validity with
 * lossy decoding, cutting with boundary search, comparison with equality. Non-ASCII text is mostly
 * spelled as byte escapes, because the results depend on where each sequence starts and ends. The
 * tests share no mutable state and can run in any order.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// The three UTF-8 bytes of U+FFFD, which case mapping must put in place of an invalid byte.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Text, TrimsAllUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xE3\x80\x80" "x" "\xC2\xA0", "x"},              // ideographic space, no-break space
      {"\xC2\x85" "x" "\xE2\x80\xA8\xE2\x80\xA9", "x"},  // NEL, line and paragraph separators
      {"\xE2\x80\x83x\xE2\x80\xAF\xE2\x81\x9F", "x"},    // em space, narrow nbsp, math space
      {"\xE1\x9A\x80x", "x"},                            // ogham space mark
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // BOM is not white space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // nor zero-width space
      {" \xff ", "\xff"},                                // invalid bytes stay
      {"", ""},
      {" \xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim_end("a\xE3\x80"), "a\xE3\x80");  // a truncated sequence is not white space
}

TEST(Text, BlankMeansEmptyOrWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" . "));
  // A zero-width space counts as content here, in line with trim, which leaves it in place.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(Text, DecodesLossilyByMaximalSubparts) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  // A replacement stands for the longest prefix that could still have begun a valid character. E2
  // 82 is such a prefix of a three-byte character, so it gives one. ED may not be followed by A0,
  // so ED, A0 and 80 give one each. Literals such as "a\x80" "b" are split because a hex escape
  // would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"a\x80" "b", "a\uFFFDb"},
      {"\xF0\x9F\x98", "\uFFFD"},  // truncated 4-byte sequence
      {"\xF0\x9F\x98" "A", "\uFFFDA"},
      {"\xE2\x82", "\uFFFD"},
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD\xE2\x82\xAC"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate U+D800 encoded
      {"\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},  // overlong '/'
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80", "\uFFFD\uFFFD"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\xF1\x80\x80\xE1\x80\xC2", "\uFFFD\uFFFD\uFFFD"},  // two truncated, one lead alone
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.decoded);
    // Lossy decoding changes a string exactly when it holds invalid bytes, so an unchanged result
    // doubles as the expected validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded);
    // Counting must treat invalid input as the decoder does: E2 82 E2 82 AC counts as two, one
    // replacement plus one real character.
    EXPECT_EQ(char_count(c.input), char_count(c.decoded));
  }
  // The same inside longer ASCII text, at every place of a word of eight bytes.
  for (const auto& c : cases)
    for (std::size_t pad = 0; pad <= 17; ++pad) {
      // The pad moves the sequence through every offset of two words and on into a third, while
      // pad % 9 varies the tail from 0 to 8 bytes. The tail is ASCII, so it can't complete a
      // truncated sequence and the expected validity stays the same.
      const std::string input = std::string(pad, 'x') + c.input + std::string(pad % 9, 'y');
      EXPECT_EQ(is_valid_utf8(input), c.input == c.decoded) << pad << " " << c.decoded;
    }
}

TEST(Text, CountsAndCutsByCharacters) {
  // Characters start at bytes 0, 1, 3, 6 and 10, and the end is 11; the limits below are chosen
  // around these offsets.
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z: 11 bytes
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars(s, 4), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars(s, 99), s);

  struct Case {
    std::size_t limit;
    std::size_t cut;
  };
  // A limit inside a character falls back to its start: 9 lies within the emoji at 6 to 9, so the
  // cut is 6. Limits past the end clamp to 11.
  const std::vector<Case> cases = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6},
                                   {9, 6}, {10, 10}, {11, 11}, {50, 11}};
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_byte_limit(s, c.limit).size(), c.cut) << c.limit;
    EXPECT_EQ(floor_char_boundary(s, c.limit), c.cut) << c.limit;
  }
  EXPECT_EQ(ceil_char_boundary(s, 2), 3u);
  EXPECT_EQ(ceil_char_boundary(s, 7), 10u);
  EXPECT_EQ(ceil_char_boundary(s, 99), 11u);
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 11));
  // The end of the string is a boundary but an index past it is not, although the floor and ceil
  // searches accept such an index and clamp it.
  EXPECT_FALSE(is_char_boundary(s, 12));
}

TEST(Text, TruncateMiddleKeepsHeadAndTailOnCharBoundaries) {
  // "中" is three bytes.
  const std::string han = "\xE4\xB8\xAD";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The maximum counts kept bytes only, half for each end, and the marker comes on top: seven
  // letters with a maximum of 6 lose just the d and grow to 19 bytes. In the mixed row of 8 bytes,
  // the head cut at 2 moves back to 1 and the tail start at 6 moves on to 7, so only 2 of the 4
  // allowed bytes remain.
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abc [TRUNCATED] efg"},
      {"", 0, ""},
      {"ab", 0, " [TRUNCATED] "},
      // The head stops before a character the cut would split, the tail starts after it.
      {"a" + han + han + "b", 4, "a [TRUNCATED] b"},
      {han + han + han + han, 6, han + " [TRUNCATED] " + han},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.text, c.max), c.expected) << c.text;
}

TEST(Text, MapsCaseWithFullUnicodeRules) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  // Mapping can change the length, so a result can't be assumed to fit the input's size: the two
  // bytes of İ become three in lower case, and one ligature becomes two letters.
  const std::vector<Case> cases = {
      {"Hello", "hello", "HELLO"},
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      // ΣΑΣ -> σας: a final sigma at the end of the word
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},  // İ -> i + combining dot
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},  // ﬁ ligature
      {"\xff", kReplacement, kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
}

TEST(Text, ComparesIgnoringCaseByFolding) {
  struct Case {
    std::string a;
    std::string b;
    // Compared for equality below, so the result must be exactly -1, 0 or 1 and not just have the
    // right sign.
    int order;
  };
  // Folding may expand a character, so ß matches SS. A string that is a folded prefix of the other
  // sorts first, and é sorts after e because accents are kept.
  const std::vector<Case> cases = {
      {"abc", "ABC", 0},
      {"Stra\xC3\x9F" "e", "STRASSE", 0},
      {"\xCE\xA3", "\xCF\x82", 0},  // Σ and final ς fold alike
      {"a", "B", -1},
      {"b", "A", 1},
      {"ab", "AB c", -1},
      {"\xC3\xA9", "E", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_ignore_case(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(equals_ignore_case(c.a, c.b), c.order == 0);
  }
}

TEST(Text, AsciiHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lowercase("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(ascii_uppercase("MiXeD \xC3\xA9"), "MIXED \xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("TRUE", "true"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("true", "true "));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer abc", "bearer "));
  // Text shorter than the prefix must give false, not a match on the part that is there.
  EXPECT_FALSE(starts_with_ignore_ascii_case("Be", "bearer"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("model[1M]", "[1m]"));
  EXPECT_FALSE(ends_with_ignore_ascii_case("1m]", "[1m]"));
  EXPECT_TRUE(is_ascii_space('\f'));
  // This set is narrower than that of trim, which does strip a vertical tab, so the two are not
  // interchangeable.
  EXPECT_FALSE(is_ascii_space('\v'));
}

// Signed chars above 0x7F and NUL must come out as two hex digits, not as a sign-extended index.
TEST(Text, PercentEncodesAllButUnreservedBytes) {
  // The row with NUL passes an explicit length of 2, since a string built from the bare literal
  // would end at the NUL and come out empty.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/?#&=+", "a%20b%2F%3F%23%26%3D%2B"},
      {std::string("\x00\x7F", 2), "%00%7F"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(Text, SplitsJoinsAndReplaces) {
  using V = std::vector<std::string_view>;
  struct SplitCase {
    std::string input;
    std::string sep;
    V pieces;
  };
  // Each separator found yields one more piece, so empty pieces survive and empty input still
  // gives one. An empty separator matches nowhere and returns the input whole.
  const std::vector<SplitCase> splits = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : splits) EXPECT_EQ(split(c.input, c.sep), c.pieces) << c.input;

  struct LinesCase {
    std::string input;
    V lines;
  };
  // Here a newline ends a line instead of separating two, so "a\n" is one line and empty input has
  // none. A carriage return is dropped only directly before a newline.
  const std::vector<LinesCase> lines = {
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"", {}},
      {"a\rb\r", {"a\rb\r"}},
      {"\r\n", {""}},
  };
  for (const auto& c : lines) EXPECT_EQ(split_lines(c.input), c.lines) << c.input;

  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(V{}, ","), "");
  EXPECT_EQ(join(V{"x"}, ","), "x");

  struct ReplaceCase {
    std::string input, from, to, out;
  };
  // Matches are taken from the left without overlap: in "aaa" the first two letters become b and
  // the last stays. An empty pattern matches at each character boundary including both ends, so
  // the two-byte é gets two bars, not three.
  const std::vector<ReplaceCase> replaces = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"ab", "", "-", "-a-b-"},
      {"\xC3\xA9", "", "|", "|\xC3\xA9|"},
      {"", "", "-", "-"},
  };
  for (const auto& c : replaces) EXPECT_EQ(replace_all(c.input, c.from, c.to), c.out) << c.input;
}

}  // namespace
}  // namespace corvane
