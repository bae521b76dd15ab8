/*
 * Declares small record types whose json_fields() describe their members, then checks what the
 * codec reads, refuses and writes for them. Text goes through parse() into a JSON value,
 * read_json_record() turns that into a record or an error, and written() takes a record back to
 * text through both writers. Shape carries a different rule on nearly every member, Point refuses
 * unknown keys, and Pair also accepts an array. Expected errors are compared as whole strings, so
 * a changed wording fails here as much as a changed rule.
 */
#include "core/record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_write.h"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

enum class Shade { Light, Dark };

}  // namespace

// The unnamed namespace is closed around this specialization because C++ wants it in a namespace
// that encloses the primary template; inside the unnamed one it would not compile.
template <>
struct JsonEnumNames<Shade> {
  // Names stand in the order of the enumerators: "dark" is second and reads as Shade::Dark. The
  // refusal of an unknown variant lists them in this order too, so reordering one side alone
  // breaks both.
  static constexpr std::array<std::string_view, 2> names{"light", "dark"};
};

namespace {

// The strict record of the set: a key other than x and y fails the read, also when the Point sits
// inside a Shape.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static constexpr auto json_fields() {
    return json_record<Point>("Point", json_field("x", &Point::x), json_field("y", &Point::y))
        .refuse_unknown();
  }
  // Memberwise equality lets the tests compare whole records and vectors of them in one
  // expectation.
  bool operator==(const Point&) const = default;
};

// Declared out of wire order in the struct, so that the order written is the declaration's.
struct Shape {
  std::optional<std::string> label;       // left out when absent
  std::string id;                         // required
  std::optional<Point> anchor;            // null when absent
  std::vector<Point> points;              // required
  // Left out when absent, as label is, but an empty list is a value of its own and is written as
  // [].
  std::optional<std::vector<Point>> holes;
  Shade shade = Shade::Light;             // string only
  std::uint64_t layer = 7;                // defaulted
  double weight = 0;
  std::optional<bool> hidden;             // lenient
  std::optional<std::string> note;        // required key, null allowed
  std::vector<Point> extras;              // lenient, unreadable items skipped

  static constexpr auto json_fields() {
    // This list, not the struct, fixes the wire order: id comes before label in the output
    // although label is declared first above. A member missing from the list would be neither read
    // nor written.
    return json_record<Shape>(
        "Shape", json_field("id", &Shape::id), json_field("label", &Shape::label),
        json_field("anchor", &Shape::anchor, json_null_when_absent),
        json_field("points", &Shape::points), json_field("holes", &Shape::holes),
        json_field("shade", &Shape::shade, json_codec<JsonEnumString<Shade>>),
        json_field("layer", &Shape::layer, json_defaulted), json_field("weight", &Shape::weight),
        json_field("hidden", &Shape::hidden, json_lenient),
        json_field("note", &Shape::note, json_required, json_null_when_absent),
        json_field("extras", &Shape::extras, json_lenient, json_codec<JsonReadableItems<Point>>));
  }
  bool operator==(const Shape&) const = default;
};

// Readable from an object or from an array whose positions follow the declaration. Only tail has a
// default, so an array may stop after two elements but not after one.
struct Pair {
  std::string left;
  std::uint8_t right = 0;
  std::string tail = "none";
  static constexpr auto json_fields() {
    return json_record<Pair>("Pair", json_field("left", &Pair::left),
                             json_field("right", &Pair::right),
                             json_field("tail", &Pair::tail, json_defaulted))
        .object_or_array();
  }
  bool operator==(const Pair&) const = default;
};

// A Shape with only the keys it cannot do without: label, anchor, holes, layer, hidden and extras
// are absent, and each then shows its own rule for absence.
constexpr std::string_view kShape =
    R"({"id":"s1","points":[{"x":1,"y":2}],"shade":"dark","weight":1.5,"note":null})";

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. Text that does not parse marks the test failed and gives a null value, so the caller
// still goes on.
json parse(std::string_view text) {
  auto r = parse_json_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : json();
}

// Both writers give one text: the compact text, and the value dumped.
std::string written(const Shape& s) {
  // Every expected text below passes through here, so the direct writer and the one that builds a
  // value first cannot drift apart unnoticed.
  const std::string text = json_record_text(s);
  EXPECT_EQ(dump_compact(json_record_value(s)), text);
  return text;
}

TEST(RecordCodec, ReadsDeclaredMembersWithTheirRules) {
  auto s = read_json_record<Shape>(parse(kShape));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->label, std::nullopt);
  EXPECT_EQ(s->anchor, std::nullopt);
  EXPECT_EQ(s->points, (std::vector<Point>{{1, 2}}));
  EXPECT_EQ(s->holes, std::nullopt);
  EXPECT_EQ(s->shade, Shade::Dark);
  EXPECT_EQ(s->layer, 7u);  // absent: the member's default
  EXPECT_EQ(s->weight, 1.5);
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_TRUE(s->extras.empty());

  // Present values, nulls of optional members, and keys in any order.
  s = read_json_record<Shape>(parse(
      R"({"holes":[{"x":0,"y":0},{"x":-1,"y":3}],"label":null,"anchor":{"y":4,"x":3},"layer":2,)"
      R"("note":"n","id":"s2","points":[],"shade":"light","weight":2,"hidden":true,"extra":[1],)"
      R"("extras":[{"x":1,"y":1},{"x":1},{"x":2,"y":2}]})"));
  // The input also holds "extra", a key one letter short of "extras"; Shape does not declare it
  // and the read passes over it.
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->label, std::nullopt);
  // The input gives y before x; members are matched by key, so the point is still {3, 4}.
  EXPECT_EQ(s->anchor, (Point{3, 4}));
  EXPECT_EQ(s->holes, (std::vector<Point>{{0, 0}, {-1, 3}}));
  EXPECT_EQ(s->layer, 2u);
  EXPECT_EQ(s->weight, 2.0);
  EXPECT_EQ(s->hidden, true);
  EXPECT_EQ(s->note, "n");
  // The middle item {"x":1} lacks y and is dropped alone; its neighbours stay, in order.
  EXPECT_EQ(s->extras, (std::vector<Point>{{1, 1}, {2, 2}}));
}

// A default or an optional rule covers an absent key, not a bad value: layer may be missing, yet
// -1 is refused because it does not fit the unsigned type.
TEST(RecordCodec, RefusesWithTheStrictReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"points":[],"shade":"dark","weight":1,"note":null})", "missing field `id`"},
      {R"({"id":"a","shade":"dark","weight":1,"note":null})", "missing field `points`"},
      // A required key that may be null must still be there.
      {R"({"id":"a","points":[],"shade":"dark","weight":1})", "missing field `note`"},
      {R"({"id":null,"points":[],"shade":"dark","weight":1,"note":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","points":[],"shade":"dark","weight":"1","note":null})",
       "invalid type: string \"1\", expected f64"},
      {R"({"id":"a","points":[],"shade":"dark","weight":1,"layer":-1,"note":null})",
       "invalid value: integer `-1`, expected u64"},
      // The codec's own rule: the one-key object form of an enumeration is refused.
      {R"({"id":"a","points":[],"shade":{"dark":null},"weight":1,"note":null})",
       "invalid type: map, expected a string"},
      {R"({"id":"a","points":[],"shade":"grey","weight":1,"note":null})",
       "unknown variant `grey`, expected `light` or `dark`"},
      // Nested records and lists of them carry their own errors and rules.
      {R"({"id":"a","points":[{"x":1}],"shade":"dark","weight":1,"note":null})",
       "missing field `y`"},
      {R"({"id":"a","points":[{"x":1,"y":2,"z":3}],"shade":"dark","weight":1,"note":null})",
       "unknown field `z`, expected `x` or `y`"},
      {R"({"id":"a","points":[],"anchor":[1,2],"shade":"dark","weight":1,"note":null})",
       "invalid type: sequence, expected struct Point"},
      {R"({"id":"a","points":{},"shade":"dark","weight":1,"note":null})",
       "invalid type: map, expected a sequence"},
      {"[]", "invalid type: sequence, expected struct Shape"},
      // The first error in the object's key order wins over a missing member.
      {R"({"anchor":1,"weight":"x"})", "invalid type: integer `1`, expected struct Point"},
  };
  for (const auto& c : cases) {
    auto r = read_json_record<Shape>(parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(RecordCodec, LenientMembersNeverFailTheRecord) {
  // None of these is a boolean or an array, so each one is wrong for hidden and for extras at the
  // same time. The record must still read, with hidden absent and extras empty.
  for (std::string_view bad : {"\"yes\"", "null", "1", "{}"}) {
    const std::string text =
        R"({"id":"a","points":[],"shade":"dark","weight":1,"note":null,"hidden":)" +
        std::string(bad) + R"(,"extras":)" + std::string(bad) + "}";
    auto r = read_json_record<Shape>(parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->hidden, std::nullopt) << text;
    EXPECT_TRUE(r->extras.empty()) << text;
  }
}

TEST(RecordCodec, UnknownKeysAreIgnoredOrRefusedAsDeclared) {
  EXPECT_TRUE(read_json_record<Shape>(parse(
                  R"({"id":"a","points":[],"shade":"dark","weight":1,"note":null,"z":1})"))
                  .ok());
  // The stray key stands between the two known ones, so the read is refused although x and y are
  // both there.
  auto p = read_json_record<Point>(parse(R"({"x":1,"w":0,"y":2})"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "unknown field `w`, expected `x` or `y`");
}

TEST(RecordCodec, ArrayFormAndDefaultsPastItsEnd) {
  auto p = read_json_record<Pair>(parse(R"(["a",2])"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(*p, (Pair{"a", 2, "none"}));
  p = read_json_record<Pair>(parse(R"(["a",2,"t"])"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->tail, "t");
  p = read_json_record<Pair>(parse(R"(["a"])"));
  ASSERT_FALSE(p.ok());
  // Two elements would be enough, but the message names the full member count, 3.
  EXPECT_EQ(p.error().message, "invalid length 1, expected struct Pair with 3 elements");
  p = read_json_record<Pair>(parse(R"(["a",1,"t",4])"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "invalid length 4, expected fewer elements in array");
  // 256 is one more than a std::uint8_t holds; the value is refused, not wrapped to 0.
  p = read_json_record<Pair>(parse(R"(["a",256])"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "invalid value: integer `256`, expected u8");
  // Only records that declare the array form read it.
  EXPECT_FALSE(read_json_record<Point>(parse("[1,2]")).ok());
}

TEST(RecordCodec, WritesInDeclaredOrderWithEachAbsentRule) {
  Shape s;
  s.id = "s\"1";
  s.points = {{1, -2}};
  // With nothing optional set, label, holes and hidden leave no key, while anchor and note appear
  // as null. The defaulted layer is written even at its default, and a whole double keeps its
  // ".0".
  EXPECT_EQ(written(s),
            R"({"id":"s\"1","anchor":null,"points":[{"x":1,"y":-2}],"shade":"light",)"
            R"("layer":7,"weight":0.0,"note":null,"extras":[]})");

  s.label = "L";
  s.anchor = Point{0, 5};
  s.holes = std::vector<Point>{};
  s.shade = Shade::Dark;
  s.weight = std::numeric_limits<double>::infinity();  // not finite: null
  s.hidden = false;
  s.note = "n";
  EXPECT_EQ(written(s),
            R"({"id":"s\"1","label":"L","anchor":{"x":0,"y":5},"points":[{"x":1,"y":-2}],)"
            R"("holes":[],"shade":"dark","layer":7,"weight":null,"hidden":false,"note":"n","extras":[]})");

  // What is written reads back (the weight aside: null does not read as a number).
  s.weight = 0.25;
  auto back = read_json_record<Shape>(parse(written(s)));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Equality also proves that empty and absent stay apart: holes comes back as a present empty
  // list, and hidden as false instead of nullopt.
  EXPECT_EQ(*back, s);
}

TEST(RecordCodec, MembersFollowOtherKeysOfTheSameObject) {
  const Point p{3, 4};
  std::string out = R"({"type":"point")";
  // The text is an object still open after its first key. The call adds the comma before "x" and
  // leaves the closing brace to the caller.
  append_json_members(out, p);
  out += '}';
  EXPECT_EQ(out, R"({"type":"point","x":3,"y":4})");

  ordered_json o = ordered_json::object();
  o["type"] = "point";
  add_json_members(o, p);
  EXPECT_EQ(dump_compact(o), out);

  // Reading the members from an object that holds more, under the caller's name.
  const json v = parse(R"({"type":"point","y":1})");
  JsonObjectReader r(v, "point");
  Point q;
  // Reading the members returns nothing to check here; the error comes out of finish(). The key
  // "type" belongs to the caller, so Point's refusal of unknown keys does not strike, and the
  // missing x is what is reported.
  read_json_members(r, q);
  auto done = r.finish(q);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "missing field `x`");
}

TEST(RecordCodec, ListsOfRecordsReadThroughJsonRead) {
  // A null element becomes an empty optional and keeps its place in the list.
  auto list = read_json<std::vector<std::optional<Point>>>(parse(R"([{"x":1,"y":1},null])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::optional<Point>>{Point{1, 1}, std::nullopt}));
  std::string out;
  append_json_value(out, *list);
  EXPECT_EQ(out, R"([{"x":1,"y":1},null])");
  EXPECT_EQ(dump_compact(json_value_of(*list)), out);

  // An item that is no object at all, 7, is skipped just as the one without y is, and the result
  // as a whole is still a success.
  auto items = JsonReadableItems<Point>::read(parse(R"([{"x":1,"y":1},{"x":1},7,{"x":2,"y":0}])"));
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(*items, (std::vector<Point>{{1, 1}, {2, 0}}));
}

}  // namespace
}  // namespace corvane
