// The feature switches: which values turn a feature off, and that the process reads them once.
#include "app/feature_flags.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/test_util.h"

namespace corvane::app {
namespace {

TEST(FeatureFlags, SwitchValues) {
  struct Case {
    const char* value;
    bool off;
  };
  const Case cases[] = {
      {"1", true},        {"true", true},     {"TRUE", true},   {"True", true},
      {"  TRUE \t", true}, {"\u3000 1\n", true}, {nullptr, false}, {"", false},
      {"0", false},       {"yes", false},     {"11", false},    {"false", false},
      {" 2 ", false},     {"truee", false},   {"\xff" "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feature_switched_off(c.value), c.off) << (c.value ? c.value : "(unset)");
}

TEST(FeatureFlags, EachVariableTurnsOffItsOwnFeature) {
  std::map<std::string, std::string> env{{kDisableQueueVariable, " TRUE "},
                                         {kDisableSteeringVariable, "yes"}};
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  FeatureFlags f = read_feature_flags(lookup);
  EXPECT_FALSE(f.queue);
  EXPECT_TRUE(f.manual_compaction);
  EXPECT_TRUE(f.steering);
  env[kDisableManualCompactionVariable] = "1";
  EXPECT_FALSE(read_feature_flags(lookup).manual_compaction);
}

TEST(FeatureFlags, TheProcessReadsTheSwitchesOnce) {
  const FeatureFlags first = FeatureFlags::get();
  corvane::test::ScopedEnv flipped(kDisableQueueVariable, first.queue ? "1" : "0");
  EXPECT_EQ(FeatureFlags::get(), first);
  EXPECT_NE(read_feature_flags().queue, first.queue) << "a fresh read sees the change";
}

}  // namespace
}  // namespace corvane::app
