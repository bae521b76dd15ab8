#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "support/test_util.h"

extern char** environ;

namespace corvane::platform {
namespace {

// A user's environment as Corvane is started with it: the account and service configuration
// beside the user's own set-up.
const std::vector<std::string_view> kOurs = {
    "PATH=/usr/local/bin:/usr/bin",
    "HOME=/home/u",
    "LANG=zh_CN.UTF-8",
    "LC_TIME=C",
    "TMPDIR=/tmp/u",
    "XDG_CONFIG_HOME=/home/u/.config",
    "CORVANE_PROVISION_CLIENT_SECRET=provision-s3cret",
    "CORVANE_GATEWAY_URL=wss://gateway.example/ws",
    "CORVANE_LOG=debug",
    "TOKEN_REPORTING_ENDPOINT=https://report.example/token",
    "DISPLAY=:0",
    "WAYLAND_DISPLAY=wayland-0",
    "XDG_RUNTIME_DIR=/run/user/1000",
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
    "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1",
    "https_proxy=http://proxy:3128",
    "NO_PROXY=localhost",
    "NODE_EXTRA_CA_CERTS=/etc/ca.pem",
    "GIT_AUTHOR_NAME=U",
    "npm_config_registry=https://registry.example/",
    "ANTHROPIC_MODEL=shell-model",
    "CLAUDE_CODE_MAX_RETRIES=2",
    "IS_SANDBOX=1",
    "EDITOR=vim",
    "JAVA_HOME=/opt/jdk",
    "TERM=dumb",
    "OPENAI_API_KEY=another-programs-key",
    "AWS_SECRET_ACCESS_KEY=aws-key",
    "=no-name",
    "NO_EQUALS",
};

std::set<std::string> names_of(const EnvPairs& env) {
  std::set<std::string> out;
  for (const auto& [k, v] : env) out.insert(k);
  return out;
}

TEST(ChildEnvironment, EachChildGetsTheGroupsItNeedsAndNeverOurConfiguration) {
  keep_from_children("TOKEN_REPORTING_ENDPOINT");
  const std::set<std::string> basics = {"PATH", "HOME", "LANG", "LC_TIME", "TMPDIR", "XDG_CONFIG_HOME"};
  auto with = [&](std::set<std::string> more) {
    more.insert(basics.begin(), basics.end());
    return more;
  };
  struct Case {
    const char* what;
    EnvNeeds needs;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"nothing needed", {}, {}},
      {"a version probe, a package's own folder look-up", {EnvNeed::basics}, basics},
      {"an opener or a clipboard program", {EnvNeed::basics, EnvNeed::desktop},
       with({"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})},
      {"npm", {EnvNeed::basics, EnvNeed::network, EnvNeed::npm},
       with({"https_proxy", "NO_PROXY", "NODE_EXTRA_CA_CERTS", "npm_config_registry"})},
      {"git", {EnvNeed::basics, EnvNeed::network, EnvNeed::key_agents, EnvNeed::git},
       with({"https_proxy", "NO_PROXY", "NODE_EXTRA_CA_CERTS", "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR",
             "GIT_AUTHOR_NAME"})},
      {"the agent",
       {EnvNeed::basics, EnvNeed::network, EnvNeed::key_agents, EnvNeed::git, EnvNeed::toolchains, EnvNeed::npm,
        EnvNeed::agent},
       with({"https_proxy", "NO_PROXY", "NODE_EXTRA_CA_CERTS", "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "GIT_AUTHOR_NAME",
             "JAVA_HOME", "npm_config_registry", "ANTHROPIC_MODEL", "CLAUDE_CODE_MAX_RETRIES", "IS_SANDBOX"})},
      {"every group at once",
       {EnvNeed::basics, EnvNeed::network, EnvNeed::desktop, EnvNeed::key_agents, EnvNeed::toolchains,
        EnvNeed::terminal, EnvNeed::git, EnvNeed::npm, EnvNeed::agent},
       with({"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK",
             "https_proxy", "NO_PROXY", "NODE_EXTRA_CA_CERTS", "GIT_AUTHOR_NAME", "npm_config_registry",
             "ANTHROPIC_MODEL", "CLAUDE_CODE_MAX_RETRIES", "IS_SANDBOX", "EDITOR", "JAVA_HOME"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = child_environment(kOurs, c.needs, {}, {});
    ASSERT_TRUE(env.ok()) << env.error().message;
    EXPECT_EQ(names_of(*env), c.expected);
    for (const auto& [k, v] : *env) {
      EXPECT_FALSE(k.starts_with("CORVANE_")) << k;
      EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
    }
  }
}

TEST(ChildEnvironment, RemovalsThenThePairsTheCallerSets) {
  struct Case {
    const char* what;
    std::vector<std::string> remove;
    EnvPairs set;
    EnvPairs expected;
  };
  const Case cases[] = {
      {"a removed name, by name and by prefix", {"LANG", "LC_*"}, {}, {{"PATH", "/usr/local/bin:/usr/bin"}}},
      {"a set pair replaces ours in place, a later pair an earlier one",
       {"LC_*"},
       {{"LANG", "C.UTF-8"}, {"EXTRA", ""}, {"LANG", "new=x"}},
       {{"PATH", "/usr/local/bin:/usr/bin"}, {"LANG", "new=x"}, {"EXTRA", ""}}},
      {"a removed name can be set again", {"LANG", "LC_*"}, {{"LANG", "C"}},
       {{"PATH", "/usr/local/bin:/usr/bin"}, {"LANG", "C"}}},
      {"what Corvane sets for the child is given, its own names included",
       {"LANG", "LC_*"},
       {{"CORVANE_FOR_THE_CHILD", "1"}},
       {{"PATH", "/usr/local/bin:/usr/bin"}, {"CORVANE_FOR_THE_CHILD", "1"}}},
  };
  const std::vector<std::string_view> ours = {"PATH=/usr/local/bin:/usr/bin", "LANG=zh_CN.UTF-8", "LC_TIME=C",
                                              "CORVANE_FOR_THE_CHILD=ours"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = child_environment(ours, {EnvNeed::basics}, c.remove, c.set);
    ASSERT_TRUE(env.ok()) << env.error().message;
    EXPECT_EQ(*env, c.expected);
  }
  struct Bad {
    EnvPairs set;
    std::string error;
  };
  const Bad bad[] = {
      {{{"", "x"}}, "invalid environment variable name \"\""},
      {{{"A=B", "x"}}, "invalid environment variable name \"A=B\""},
      {{{"A", std::string("x\0y", 3)}}, "environment variable A holds a NUL character"},
  };
  for (const auto& b : bad) {
    auto env = child_environment(ours, {EnvNeed::basics}, {}, b.set);
    ASSERT_FALSE(env.ok()) << b.error;
    EXPECT_EQ(env.error().message, b.error);
  }
}

// A secret handed through the environment leaves it: no child and no getenv sees it; it is
// still read where it is used and handed to our own next version.
TEST(ChildEnvironment, ATakenSecretLeavesOurEnvironmentButIsStillRead) {
  test::ScopedEnv secret("CORVANE_TEST_TAKEN_SECRET", "taken-s3cret");
  test::ScopedEnv unset("CORVANE_TEST_TAKEN_UNSET", std::nullopt);
  const std::string_view names[] = {"CORVANE_TEST_TAKEN_SECRET", "CORVANE_TEST_TAKEN_UNSET"};
  take_from_environment(names);
  EXPECT_EQ(std::getenv("CORVANE_TEST_TAKEN_SECRET"), nullptr);
  EXPECT_EQ(environment_value("CORVANE_TEST_TAKEN_SECRET"), "taken-s3cret");
  EXPECT_EQ(environment_value("CORVANE_TEST_TAKEN_UNSET"), std::nullopt);
  test::ScopedEnv plain("CORVANE_TEST_PLAIN", "plain");
  EXPECT_EQ(environment_value("CORVANE_TEST_PLAIN"), "plain");

  auto env = child_environment({EnvNeed::basics, EnvNeed::agent}, {}, {});
  ASSERT_TRUE(env.ok());
  for (const auto& [k, v] : *env) EXPECT_EQ(v.find("taken-s3cret"), std::string::npos) << k;

  const auto restart = restart_environment();
  EXPECT_EQ(std::count(restart.begin(), restart.end(), "CORVANE_TEST_TAKEN_SECRET=taken-s3cret"), 1);
  EXPECT_EQ(std::count(restart.begin(), restart.end(), "CORVANE_TEST_PLAIN=plain"), 1);
  EXPECT_EQ(std::count_if(restart.begin(), restart.end(),
                          [](const std::string& e) { return e.starts_with("CORVANE_TEST_TAKEN_UNSET="); }),
            0);
}

// At start every variable of our own configuration leaves the environment (a child that a library
// starts with the whole of it, as the web engine does, inherits none), and each is still read.
TEST(ChildEnvironment, OurOwnConfigurationLeavesTheEnvironmentAtStartAndIsStillRead) {
  test::ScopedEnv address("CORVANE_TEST_OWN_ADDRESS", "https://reports.example/own-addr");
  test::ScopedEnv empty("CORVANE_TEST_OWN_EMPTY", "");
  test::ScopedEnv foreign("TEST_NOT_CORVANE_OWN", "foreign-value");
  take_own_configuration();
  for (char** e = environ; e && *e; ++e) EXPECT_FALSE(std::string_view(*e).starts_with("CORVANE_")) << *e;
  EXPECT_EQ(environment_value("CORVANE_TEST_OWN_ADDRESS"), "https://reports.example/own-addr");
  EXPECT_EQ(environment_value("CORVANE_TEST_OWN_EMPTY"), "");
  EXPECT_EQ(environment_value("TEST_NOT_CORVANE_OWN"), "foreign-value");
  EXPECT_STREQ(std::getenv("TEST_NOT_CORVANE_OWN"), "foreign-value");
  const auto restart = restart_environment();
  EXPECT_EQ(std::count(restart.begin(), restart.end(), "CORVANE_TEST_OWN_ADDRESS=https://reports.example/own-addr"), 1);
}

}  // namespace
}  // namespace corvane::platform
