// The pure catalogue rules: provider lists, capability guesses, merges, what counts as a
// change for running agents, and model ids with the 1M-context marker.
#include <gtest/gtest.h>

#include "services/endpoints/model_catalog.h"
#include "services/endpoints/model_fixture.h"

namespace corvane::services::endpoints {
namespace model_catalog_test {

using nlohmann::json;

using fixtures::model;

// Checks the catalogue functions as plain input and output, with no database or network. Most
// cases walk a table and print the failing row's id or label. Together they follow a model from
// the provider's list, through guessed capabilities and the merge with stored choices, to the ids
// and windows a session is given. The fixture's defaults matter throughout: a model is active,
// "auto", without 1M and has a window of 200000 unless a case says otherwise.
TEST(ProviderEntries, WindowsAndSkippedEntriesFollowEachStyle) {
  json openai = json::parse(R"({"data":[
      {"id":"a"},
      {"id":"b","context_length":32768,"context_window":8192},
      {"id":"c","context_length":"big","context_window":8192},
      {"id":7},
      "text",
      {"id":"d","context_window":0},
      {"id":"e","context_length":-1},
      {"id":"f","context_length":1.5}]})");
  auto o = openai_model_entries(openai);
  // Eight entries go in. The one with a numeric id and the bare string are skipped, which leaves
  // six.
  ASSERT_EQ(o.size(), 6u);
  // context_length wins when both fields are present, so b is 32768 and not 8192. If it is present
  // but unusable, as in c, the default 128000 applies and context_window is not tried. Zero is
  // kept as it is, while negative and fractional numbers fall back to the default.
  const std::pair<const char*, std::uint64_t> want[] = {
      {"a", 128000}, {"b", 32768}, {"c", 128000}, {"d", 0}, {"e", 128000}, {"f", 128000}};
  for (std::size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ(o[i].id, want[i].first);
    EXPECT_EQ(o[i].name, want[i].first);
    EXPECT_EQ(o[i].context_window, want[i].second) << o[i].id;
  }
  // This style falls back to 200000, and a null window counts as absent.
  auto a = anthropic_model_entries(json::parse(
      R"({"data":[{"id":"x"},{"id":"y","context_window":100000},{"id":"z","context_window":null}]})"));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].context_window, 200000u);
  EXPECT_EQ(a[1].context_window, 100000u);
  EXPECT_EQ(a[2].context_window, 200000u);
  // A body without a "data" array gives an empty list, not an error, even when the body is not an
  // object.
  for (const char* body : {R"({})", R"({"data":{}})", R"([])", R"("x")"})
    EXPECT_TRUE(anthropic_model_entries(json::parse(body)).empty()) << body;
}

TEST(Capabilities, KeywordsDecideImagesAndRole) {
  // Matching ignores case, as CLAUDE-OPUS shows. gemini-2.5 contains the letters "mini", like the
  // other ids that come out as fast.
  struct Case {
    const char* id;
    bool images;
    const char* role;
  } cases[] = {
      {"gpt-4o-mini", true, "fast"},    {"gemini-2.5", true, "fast"},
      {"mini-pro", false, "fast"},      {"deepseek-reasoner", false, "coding"},
      {"qwen-vl-max", true, "balanced"}, {"llama-3", false, "balanced"},
      {"CLAUDE-OPUS", true, "coding"},
  };
  for (const auto& c : cases) {
    auto caps = infer_model_capabilities(c.id, c.id);
    EXPECT_EQ(caps.supports_images, c.images) << c.id;
    EXPECT_EQ(caps.routing_role, c.role) << c.id;
  }
  // Whatever the id suggests, a discovered model starts active, "auto" and without 1M, and keeps
  // the entry's window.
  ApiModel m = model_from_provider_entry({"gpt-4o-mini", "gpt-4o-mini", 5});
  EXPECT_TRUE(m.is_active);
  EXPECT_EQ(m.source, "auto");
  EXPECT_FALSE(m.supports_1m);
  EXPECT_EQ(m.context_window, 5u);
}

TEST(ManualModels, EditsTouchOnlyHandMadeModels) {
  std::vector<ApiModel> list = {model("a"), model("b", 1, true, "manual"), model("c")};
  EXPECT_EQ(keep_manual_models(list).size(), 1u);
  EXPECT_TRUE(keep_manual_models({model("a")}).empty());
  EXPECT_EQ(remove_manual_model(list, "a"), list);  // "auto" stays
  EXPECT_EQ(remove_manual_model(list, "b").size(), 2u);
  EXPECT_EQ(remove_manual_model(list, "B"), list);  // exact ids

  // The fixture makes this model "auto". Putting it replaces "a" in its place and turns it
  // "manual".
  auto put = put_manual_model(list, model("a", 9));
  ASSERT_EQ(put.size(), 3u);
  EXPECT_EQ(put[0].source, "manual");
  EXPECT_EQ(put[0].context_window, 9u);
  // Ids are compared as written, so the marked id is a new model beside "a" and goes to the end.
  auto appended = put_manual_model(list, model("a[1m]"));
  ASSERT_EQ(appended.size(), 4u);
  EXPECT_EQ(appended[3].id, "a[1m]");
}

TEST(MergeDiscovered, StoredTwinLendsItsChoices) {
  ApiModel stored = model("m", 100, false, "auto", true);
  stored.routing_role = "fast";
  stored.supports_images = true;
  stored.name = "old name";
  ApiModel found = model("m", 300000);
  found.name = "new name";
  ApiModel merged = merge_discovered_model(found, {stored});
  EXPECT_EQ(merged.name, "new name");
  // The stored twin supports 1M, which overrides both the stored 100 and the found 300000.
  EXPECT_EQ(merged.context_window, kOneMillionWindow);
  EXPECT_FALSE(merged.is_active);
  EXPECT_EQ(merged.routing_role, "fast");
  EXPECT_TRUE(merged.supports_images);

  ApiModel manual = model("m", 7, true, "manual");
  // A manual twin is returned whole: its window of 7 and its own name survive.
  EXPECT_EQ(merge_discovered_model(found, {manual}), manual);
  EXPECT_EQ(merge_discovered_model(found, {model("other")}), found);
}

TEST(RuntimeChanged, OnlyFieldsAgentsUse) {
  ApiEndpoint base;
  base.url = "u";
  base.models = {model("a")};
  // The changes are lambdas without captures, so they fit a plain function pointer. A new endpoint
  // field that agents use needs a row marked true here.
  struct Case {
    const char* what;
    void (*change)(ApiEndpoint&);
    bool changed;
  } cases[] = {
      {"url", [](ApiEndpoint& e) { e.url = "v"; }, true},
      {"key", [](ApiEndpoint& e) { e.api_key = "k"; }, true},
      {"protocol", [](ApiEndpoint& e) { e.protocol = "openai"; }, true},
      {"default", [](ApiEndpoint& e) { e.default_model = "a"; }, true},
      {"sub default", [](ApiEndpoint& e) { e.default_subagent_model = "a"; }, true},
      {"model count", [](ApiEndpoint& e) { e.models.push_back(model("b")); }, true},
      {"model name", [](ApiEndpoint& e) { e.models[0].name = "x"; }, true},
      {"1m", [](ApiEndpoint& e) { e.models[0].supports_1m = true; }, true},
      {"name", [](ApiEndpoint& e) { e.name = "n"; }, false},
      {"status", [](ApiEndpoint& e) { e.status = "connected"; }, false},
      {"latency", [](ApiEndpoint& e) { e.latency = 5; }, false},
      {"window", [](ApiEndpoint& e) { e.models[0].context_window = 1; }, false},
      {"active", [](ApiEndpoint& e) { e.models[0].is_active = false; }, false},
      {"role", [](ApiEndpoint& e) { e.models[0].routing_role = "fast"; }, false},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy each time, so one row's change cannot make a later row pass.
    ApiEndpoint after = base;
    c.change(after);
    EXPECT_EQ(endpoint_runtime_changed(base, after), c.changed) << c.what;
  }
}

TEST(ModelIds, MarkerIsRecognisedAndDerived) {
  // The marker goes in either case, along with the blanks around it. Text without a complete
  // marker keeps its spaces and stays as it is.
  const std::pair<const char*, const char*> normalised[] = {
      {"claude-sonnet-4-6[1M]  ", "claude-sonnet-4-6"},
      {"claude-sonnet-4-6 [1m]", "claude-sonnet-4-6"},
      {" leading", " leading"},
      {"trailing ", "trailing "},
      {"[1m]", ""},
      {"1m]", "1m]"},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(normalize_model_id(in), out) << in;

  std::vector<ApiModel> with_1m = {model("claude-sonnet-4-6", 200000, true, "auto", true)};
  std::vector<ApiModel> without = {model("claude-sonnet-4-6")};
  EXPECT_EQ(agent_model_id(with_1m, "claude-sonnet-4-6"), "claude-sonnet-4-6[1m]");
  // The catalogue decides, not the request: the marker is dropped because the model lacks 1M.
  EXPECT_EQ(agent_model_id(without, "claude-sonnet-4-6[1m]"), "claude-sonnet-4-6");
  // Nothing is left once the marker is removed, so the answer is empty and not a bare "[1m]".
  EXPECT_EQ(agent_model_id({model("[1m]", 1, true, "auto", true)}, "[1m]"), "");
  // The stored id is normalised before the comparison too, so "x" finds "x[1m]" and the result
  // carries one marker.
  EXPECT_EQ(agent_model_id({model("x[1m]", 1, true, "auto", true)}, "x"), "x[1m]");
  // A matching model without the variant does not end the search.
  EXPECT_EQ(agent_model_id({model("x"), model("x[1M]", 1, true, "auto", true)}, "x"), "x[1m]");
  // first is the id for the agent, second the same id without the marker.
  auto both = agent_model_ids(with_1m, "claude-sonnet-4-6[1m]");
  EXPECT_EQ(both.first, "claude-sonnet-4-6[1m]");
  EXPECT_EQ(both.second, "claude-sonnet-4-6");
}

TEST(SessionMeta, OffersEveryModelAndWindowsOfActiveOnes) {
  auto meta = build_model_session_meta(
      {model("claude-opus-4-7"), model("claude-haiku-4-5-20251001", 200000, false)});
  EXPECT_EQ(meta.available_models,
            (std::vector<std::string>{"claude-opus-4-7", "claude-haiku-4-5-20251001"}));
  EXPECT_EQ(meta.model_overrides.at("claude-haiku-4-5-20251001"), "claude-haiku-4-5-20251001");
  // The inactive model is offered above but adds no window.
  EXPECT_EQ(meta.context_windows.size(), 1u);
  EXPECT_EQ(meta.context_windows.at("claude-opus-4-7"), 200000u);

  auto one_m = build_model_session_meta({model("s", 1000000, true, "auto", true), model("z", 0)});
  // A 1M model is offered twice, plain and marked, and the marked id maps back to the plain one.
  EXPECT_EQ(one_m.available_models, (std::vector<std::string>{"s", "s[1m]", "z"}));
  EXPECT_EQ(one_m.model_overrides.at("s[1m]"), "s");
  EXPECT_EQ(one_m.context_windows.at("s[1m]"), 1000000u);
  // z is active; its zero window is what leaves it out.
  EXPECT_EQ(one_m.context_windows.count("z"), 0u);
}

TEST(BuiltinModels, ThreeInOrder) {
  auto list = builtin_models_json();
  ASSERT_EQ(list.size(), 3u);
  // Comparing the dumped text fixes the key order too. id, name, description is not alphabetical,
  // so the list must keep insertion order, which plain nlohmann::json does not.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"claude-sonnet-4-6","name":"Claude Sonnet 4.6","description":"Best balance of speed and intelligence"})");
  EXPECT_EQ(list[2]["id"], "claude-haiku-4-5-20251001");
}

}  // namespace model_catalog_test
}  // namespace corvane::services::endpoints
