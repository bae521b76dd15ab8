// The feature switches: which values turn a feature off, and that the process reads them once.
#include "commands/context/feature_flags.h"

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
    EXPECT_EQ(commands::feature_switched_off(c.value), c.off) << (c.value ? c.value : "(unset)");
}

TEST(FeatureFlags, EachVariableTurnsOffItsOwnFeature) {
  std::map<std::string, std::string> env{{commands::kDisableQueueVariable, " TRUE "},
                                         {commands::kDisableSteeringVariable, "yes"}};
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  commands::FeatureFlags f = commands::read_feature_flags(lookup);
  EXPECT_FALSE(f.queue);
  EXPECT_TRUE(f.manual_compaction);
  EXPECT_TRUE(f.steering);
  env[commands::kDisableManualCompactionVariable] = "1";
  EXPECT_FALSE(commands::read_feature_flags(lookup).manual_compaction);
}

TEST(FeatureFlags, TheProcessReadsTheSwitchesOnce) {
  const commands::FeatureFlags first = commands::FeatureFlags::get();
  corvane::test::ScopedEnv flipped(commands::kDisableQueueVariable, first.queue ? "1" : "0");
  EXPECT_EQ(commands::FeatureFlags::get(), first);
  EXPECT_NE(commands::read_feature_flags().queue, first.queue) << "a fresh read sees the change";
}

}  // namespace
}  // namespace corvane::app
