// The real program headless maps none of the window's libraries: GTK, WebKitGTK and what they
// bring stay in the window module, which a headless run never loads, even with a display named.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/headless_corvane.h"
#include "support/test_util.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The file names of everything the process maps.
std::set<std::string> mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos) names.insert(fs::path(line.substr(slash)).filename().string());
  }
  return names;
}

TEST(HeadlessLibraries, AHeadlessRunMapsNoWindowLibraries) {
  ASSERT_TRUE(fs::exists(corvane::test::corvane_binary())) << "build the corvane target first";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> display;
  };
  const Case cases[] = {
      // --headless alone decides: a named display must not bring the window in.
      {"--headless with a display named", {"--headless"},
       {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}},
      {"no display", {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
  };
  const char* kWindowStack[] = {
      "corvane-window", "libgtk", "libgdk", "libwebkit2gtk", "libwebkitgtk",
      "libjavascriptcoregtk", "libsoup", "libnotify", "libatk", "libwpe", "libepoxy",
      "libgstreamer", "libpango", "libcairo", "libX11", "libwayland", "libEGL", "libGL",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::test::TempDir root;
    auto env = corvane::test::headless_home_env(root.path());
    env.insert(env.end(), c.display.begin(), c.display.end());
    corvane::test::HeadlessCorvane corvane(env, std::chrono::seconds(15), c.args);
    ASSERT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";

    const std::set<std::string> files = mapped_files(corvane.pid());
    // The reading works: the program and the C library are there.
    ASSERT_TRUE(files.contains("corvane")) << "the maps were not read";
    ASSERT_TRUE(std::any_of(files.begin(), files.end(),
                            [](const std::string& f) { return f.starts_with("libc.so"); }));
    std::ostringstream found;
    for (const auto& file : files)
      for (const char* prefix : kWindowStack)
        if (file.starts_with(prefix)) found << " " << file;
    EXPECT_EQ(found.str(), "") << "window libraries mapped headless";
  }
}

}  // namespace
}  // namespace corvane::app
