// The fatal start-up messages, produced by the real program exactly when their step fails:
// each case runs `corvane --headless` as a child in a throw-away home and checks its standard
// error, its exit status and what it left in the data folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/process_group.h"
#include "services/db/db_test_util.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using services::test::TempDir;

fs::path corvane_binary() {
  if (const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR")) return fs::path(dir) / "corvane";
  // The test program lives in <build>/tests.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvane";
}

struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs the program until it exits (it must, within `wait`) and collects its output.
Outcome run_child(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& env,
                  std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = {"--headless"};
  o.env_set = env;
  auto child = platform::spawn_in_new_group(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  Outcome result;
  if (!child) return result;
  const auto until = std::chrono::steady_clock::now() + wait;
  pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) {
    ADD_FAILURE() << "corvane did not exit within " << wait.count() << " ms; stdout: "
                  << result.out << " stderr: " << result.err;
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(500));
  }
  auto status = platform::wait_exit(child->pid);
  if (status) result.code = status->code;
  return result;
}

class FatalStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = corvane_binary();
    ASSERT_TRUE(fs::exists(binary)) << binary << " is missing: build the corvane target first";
    for (auto sub : {"home", "data", "runtime"}) fs::create_directories(root.path() / sub);
    env = {{"HOME", (root.path() / "home").string()},
           {"XDG_DATA_HOME", (root.path() / "data").string()},
           {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
           {"PATH", "/usr/bin:/bin"},
           {"CORVANE_LOG", "off"}};
  }
  fs::path app_data() const { return root.path() / "data" / "com.corvane.app"; }

  void expect_fatal(const Outcome& o, const std::string& prefix) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out.find("CORVANE_URL="), std::string::npos) << "started anyway";
    EXPECT_TRUE(o.err.starts_with(prefix)) << "stderr: " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "stderr: " << o.err;
  }

  TempDir root;
  fs::path binary;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(FatalStartup, BrokenManifestBesideTheProgram) {
  // A copy of the program with a manifest beside it: that folder becomes the resource root.
  fs::create_directories(root.path() / "bin");
  fs::copy_file(binary, root.path() / "bin" / "corvane");
  std::ofstream(root.path() / "bin" / "sidecar-manifest.json") << R"({"version": "1", )";
  Outcome o = run_child(root.path() / "bin" / "corvane", env);
  expect_fatal(o, "Failed to initialize SidecarService: Failed to parse sidecar-manifest.json: ");
  EXPECT_TRUE(fs::is_directory(app_data())) << "the data folder comes first";
  EXPECT_FALSE(fs::exists(app_data() / "corvane.db")) << "nothing after the failed step runs";
}

TEST_F(FatalStartup, BrokenEnvironmentsFile) {
  std::ofstream(root.path() / "lumidex.json") << "{";
  env.emplace_back("CORVANE_LUMIDEX_CONFIG_FILE", (root.path() / "lumidex.json").string());
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to initialize Lumidex environment configuration: ");
  EXPECT_FALSE(fs::exists(app_data() / "corvane.db"));
}

TEST_F(FatalStartup, DataFolderThatCannotBeCreated) {
  // A file where the folder belongs (refused even for root, unlike a read-only parent).
  std::ofstream(app_data()) << "not a folder";
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to create app data dir: ");
}

TEST_F(FatalStartup, DatabaseThatCannotBeOpened) {
  fs::create_directories(app_data() / "corvane.db");
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to initialize database: ");
}

}  // namespace
}  // namespace corvane::app
