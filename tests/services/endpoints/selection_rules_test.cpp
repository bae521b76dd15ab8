// The selection rules that do not need the pool.
#include <gtest/gtest.h>

#include "services/endpoints/selection_rules.h"

namespace corvane::services::endpoints {
namespace {

using nlohmann::json;

TEST(SavedInputSelectionRecord, ObjectAndArrayForms) {
  // The array form is positional: endpoint id, model id, auto. Both forms have to give equal
  // records.
  auto o = SavedInputSelection::read_json({{"endpointId", "e"}, {"modelId", "m"}, {"auto", true}});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->to_ordered_json().dump(), R"({"endpointId":"e","modelId":"m","auto":true})");
  EXPECT_EQ(*SavedInputSelection::read_json(json::array({"e", "m", true})), *o);
  // Each wrong form has its own exact message: the object names the missing field, the array its
  // length, the string its type.
  const std::pair<json, std::string> bad[] = {
      {{{"endpointId", "e"}, {"modelId", "m"}}, "missing field `auto`"},
      {json::array({"e", "m"}), "invalid length 2, expected struct SavedInputSelection with 3 elements"},
      {json("x"), "invalid type: string \"x\", expected struct SavedInputSelection"},
  };
  for (const auto& [value, want] : bad) {
    auto r = SavedInputSelection::read_json(value);
    ASSERT_FALSE(r.ok()) << value.dump();
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(SelectionRules, InForceAndRebuild) {
  // The target is e and m in each case. The first pair has to match in full, so a missing model is
  // not in force; the second pair is compared only when it is set.
  struct Case {
    SelectionView v;
    bool in_force;
  } cases[] = {
      {{"e", "m", std::nullopt, std::nullopt}, true},
      {{"e", "m", "e", "m"}, true},
      {{"e", "m", "e", "other"}, false},
      {{"e", std::nullopt, std::nullopt, std::nullopt}, false},
      {{"x", "m", std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_in_force(c.v, "e", "m"), c.in_force);

  EXPECT_TRUE(selection_needs_rebuild("a", "m", false, "b", "m"));
  EXPECT_FALSE(selection_needs_rebuild("a", "m", false, "a", "n"));   // switched in place
  EXPECT_TRUE(selection_needs_rebuild("a", "m", true, "a", "n"));     // expert: rebuilt
  // With nothing selected so far there is nothing to rebuild, even for an expert session.
  EXPECT_FALSE(selection_needs_rebuild(std::nullopt, std::nullopt, true, "a", "n"));
}

}  // namespace
}  // namespace corvane::services::endpoints
